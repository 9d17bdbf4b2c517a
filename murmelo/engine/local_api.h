#pragma once

// The local API: a small HTTP/1.1 server on the loopback interface (127.0.0.1, port 8766) through which launchers
// and scripts on this computer list and search the notes, fetch the latest dictation, delete a note and ask the
// Watch to dictate. Only callers that hold the token from the settings are served. It reads request heads only
// and answers every request with JSON, then closes. At most 16 connections are open at once, and each is closed
// 10 seconds after it was admitted, answered or not: a peer that never finishes its head cannot keep a place.
// Runs on the thread that owns it (the main thread).

#include "activity/activity_log.h"
#include "engine/receiver.h"
#include "engine/request_connections.h"
#include "notes/notes_context.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QUuid>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace murmelo {

struct LocalAPIConfig {
    quint16 port = 8766; ///< 0 picks a free port (tests)
    int maxConnections = 16;
    /// From admission to the end of the reply.
    std::chrono::milliseconds deadline{10000};
    qint64 readSize = 16384;
};

/// The settings key that holds the token.
inline constexpr const char* localAPITokenKey = "localAPIToken";

/// The local API's token: 64 lower-case hexadecimal characters from the system's secure random source, made and
/// stored in `settings` (written out at once) when the key holds no text, and never changed afterwards. Another
/// process may have made it since `settings` was read, so the file is read again before a token is made.
QString localAPIToken(QSettings& settings);

class LocalAPI : public QObject, public LocalAPILink {
    Q_OBJECT

public:
    using Config = LocalAPIConfig;
    /// Asks the Watch to dictate and returns the request status right after asking.
    using DictateFunction = std::function<QString()>;

    static constexpr int defaultListSize = 50;
    static constexpr int largestListSize = 500;

    /// Serves the notes of `notes` to callers holding the token kept in `settings`. All must outlive it.
    LocalAPI(ActivityLog& log, QSettings& settings, NotesContext& notes, Config config = Config(),
             QObject* parent = nullptr);
    ~LocalAPI() override;

    /// Listens, once. A port that cannot be had is reported in the activity log and not retried.
    void start() override;
    /// Until it is set, "dictate" answers 503: there is nothing to ask the Watch with.
    void setDictate(DictateFunction dictate) { dictate_ = std::move(dictate); }

    bool isRunning() const;
    /// The port listened on (useful with Config::port 0); 0 when not listening.
    quint16 port() const;
    int connectionCount() const { return connections_.count(); }
    QString token() { return localAPIToken(settings_); }

    struct Reply {
        int status = 0;
        QByteArray body;
    };
    /// The reply to a complete head (the bytes before its CR LF CR LF), as the socket would send it.
    Reply answer(std::string_view head);
    /// The whole reply message: the status line (its reason always "OK"), the fixed headers and the body.
    static QByteArray responseMessage(int status, const QByteArray& body);

Q_SIGNALS:
    void connectionsChanged();

private:
    void read(const QUuid& id, const QByteArray& received);

    Reply route(const std::string& method, const std::string& target);
    /// The notes that are not deleted, newest first, one per id (the newest).
    const std::vector<NotePtr>& listable();
    std::vector<NotePtr> list(const QString& search, int limit);

    ActivityLog& log_;
    QSettings& settings_;
    NotesContext& notes_;
    Config config_;
    DictateFunction dictate_;
    QTcpServer* server_ = nullptr;
    RequestConnections connections_;
    std::optional<std::vector<NotePtr>> listable_;
    quint64 listedGeneration_ = 0;
};

} // namespace murmelo
