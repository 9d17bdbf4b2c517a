#pragma once

// One running Murmelo per user: the running one listens on a local socket in the user's runtime folder, and a
// second launch hands it what it was asked to open (voxrelay://request) instead of starting another receiver.
// The exchange is one line each way: the request, then the running instance's answer.

#include "harbor/result.h"

#include <QHash>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QLocalSocket;

namespace murmelo {

/// True for voxrelay://request: scheme "voxrelay" and host "request", in any case. Every other URL is ignored.
bool isAskWatchURL(const QString& url);

/// The socket's path, $XDG_RUNTIME_DIR/murmelo.instance; nothing when that folder is unset or not absolute.
std::optional<QString> instanceSocketPath();

/// The running instance's side. Only processes of this user are served; each sends one line of at most
/// `maxLine` bytes within `deadlineMs` and gets the handler's answer back, after which the connection closes.
class InstanceServer : public QObject {
    Q_OBJECT

public:
    static constexpr int maxLine = 4096;
    static constexpr int maxConnections = 8;

    using Handler = std::function<QString(const QString& line)>;

    InstanceServer(QString path, Handler handler, int deadlineMs = 5000, QObject* parent = nullptr);
    ~InstanceServer() override;

    /// Listens, replacing a socket file left by an instance that ended. Only the holder of the receiver lock may
    /// call this: anyone else would cut the running instance off. Errors: why the socket cannot be made.
    harbor::Result<void, QString> listen();

private:
    void accept();
    void read(QLocalSocket* socket);

    QString path_;
    Handler handler_;
    int deadlineMs_;
    QLocalServer server_;
    QHash<QLocalSocket*, QByteArray> buffers_;
};

/// What became of handing a line to the running instance.
struct HandOver {
    enum class Kind {
        answered,   ///< `answer` holds its reply
        noInstance, ///< nobody listens on the socket
        failed,     ///< an instance was reached but did not answer; `answer` says why
    };
    Kind kind = Kind::noInstance;
    QString answer;
};

/// Sends `line` to the instance listening on `path` and waits up to `timeoutMs` for its answer. Blocking; needs no
/// event loop.
HandOver handToRunningInstance(const QString& path, const QString& line, int timeoutMs = 10000);

} // namespace murmelo
