#pragma once

// The connections of a small server that reads one request on each, answers it once and closes: admission under
// a cap (in all, and per peer address), one deadline from admission to the end of the reply, and a close that
// lets the reply reach the peer. Both of the desktop's listeners (direct deliveries and the local API) are built
// on it; what a request is and what answers it stays theirs.

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUuid>
#include <chrono>
#include <functional>

class QTcpServer;
class QTcpSocket;

namespace murmelo {

class RequestConnections : public QObject {
    Q_OBJECT

public:
    struct Limits {
        int maxConnections = 16;
        /// A peer address that holds this many connections open gets no more; 0 sets no such cap.
        int maxPerAddress = 0;
        /// From admission to the end of the reply; a connection still open then is cut.
        std::chrono::milliseconds deadline{10000};
        qint64 readSize = 16384;
    };

    /// Called with everything a connection has sent so far, each time more arrives (and once more when the peer
    /// stops sending). Once it holds a whole request the reader answers with respond() or drops it with close();
    /// until then it returns and waits. A connection whose peer finished without being answered is closed.
    using Reader = std::function<void(const QUuid& id, const QByteArray& received)>;

    RequestConnections(Limits limits, Reader reader, QObject* parent = nullptr);
    /// Cuts every open connection.
    ~RequestConnections() override;

    /// Admits the connections `server` accepts from now on.
    void serve(QTcpServer* server);
    /// Writes `message` and closes once it is written out. Nothing happens for a connection already closed.
    void respond(const QUuid& id, const QByteArray& message);
    void close(const QUuid& id);

    bool contains(const QUuid& id) const { return connections_.contains(id); }
    /// The peer's address (an IPv4 peer on a dual-stack socket as plain IPv4); empty for a closed connection.
    QString address(const QUuid& id) const;
    int count() const { return static_cast<int>(connections_.size()); }

Q_SIGNALS:
    void countChanged();

private:
    struct Connection {
        QTcpSocket* socket = nullptr;
        QString address;
        QByteArray buffer;
        bool replying = false;
        qint64 toWrite = 0;
    };

    void accept(QTcpServer* server);
    void receive(const QUuid& id);
    void peerFinished(const QUuid& id);

    Limits limits_;
    Reader reader_;
    QHash<QUuid, Connection> connections_;
    QHash<QString, int> perAddress_;
};

} // namespace murmelo
