#include "engine/request_connections.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <utility>

namespace murmelo {
namespace {

// One peer, however it connected: an IPv4 peer on the dual-stack socket shows as ::ffff:a.b.c.d.
QString addressKey(const QHostAddress& address) {
    bool isIPv4 = false;
    quint32 ipv4 = address.toIPv4Address(&isIPv4);
    if (isIPv4)
        return QHostAddress(ipv4).toString();
    QHostAddress plain(address);
    plain.setScopeId(QString());
    return plain.toString();
}

} // namespace

RequestConnections::RequestConnections(Limits limits, Reader reader, QObject* parent)
    : QObject(parent), limits_(limits), reader_(std::move(reader)) {}

RequestConnections::~RequestConnections() {
    // Taken out first: an aborted socket reports its end, which would come back here and edit the map mid-loop.
    auto connections = std::exchange(connections_, {});
    for (auto& connection : connections) {
        connection.socket->disconnect(this);
        connection.socket->abort();
        connection.socket->deleteLater();
    }
}

void RequestConnections::serve(QTcpServer* server) {
    connect(server, &QTcpServer::newConnection, this, [this, server] { accept(server); });
}

QString RequestConnections::address(const QUuid& id) const {
    auto found = connections_.find(id);
    return found == connections_.end() ? QString() : found->address;
}

void RequestConnections::accept(QTcpServer* server) {
    while (server->hasPendingConnections()) {
        QTcpSocket* socket = server->nextPendingConnection();
        QString address = addressKey(socket->peerAddress());
        int fromAddress = perAddress_.value(address);
        // Refused by closing: the backlog then only has to hold a burst.
        if (connections_.size() >= limits_.maxConnections ||
            (limits_.maxPerAddress > 0 && fromAddress >= limits_.maxPerAddress)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        perAddress_.insert(address, fromAddress + 1);
        QUuid id = QUuid::createUuid();
        connections_.insert(id, Connection{socket, address, {}, false, 0});
        connect(socket, &QTcpSocket::readyRead, this, [this, id] { receive(id); });
        connect(socket, &QTcpSocket::readChannelFinished, this, [this, id] { peerFinished(id); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, id](QAbstractSocket::SocketError) {
            // Before a reply: the peer went away. During one: the send is over, however it ended.
            peerFinished(id);
        });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, id](qint64 written) {
            auto found = connections_.find(id);
            if (found == connections_.end())
                return;
            found->toWrite -= written;
            if (found->toWrite <= 0)
                close(id);
        });
        // Never cancelled: firing after a normal close finds nothing to do.
        QTimer::singleShot(limits_.deadline, this, [this, id] { close(id); });
        Q_EMIT countChanged();
        receive(id);
    }
}

void RequestConnections::receive(const QUuid& id) {
    auto found = connections_.find(id);
    if (found == connections_.end() || found->replying)
        return;
    QTcpSocket* socket = found->socket;
    while (socket->bytesAvailable() > 0) {
        found->buffer += socket->read(limits_.readSize);
        // A copy (shared, not duplicated): the reader may close the connection, and its buffer with it.
        QByteArray received = found->buffer;
        reader_(id, received);
        found = connections_.find(id);
        if (found == connections_.end() || found->replying)
            return;
    }
}

void RequestConnections::peerFinished(const QUuid& id) {
    receive(id); // what arrived with the end of the stream still counts
    auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    // Without a whole request there is nothing to answer.
    if (!found->replying || found->socket->state() != QAbstractSocket::ConnectedState)
        close(id);
}

void RequestConnections::respond(const QUuid& id, const QByteArray& message) {
    auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    found->replying = true;
    found->toWrite = message.size();
    if (found->socket->write(message) != message.size()) {
        close(id);
        return;
    }
    // Out to the peer now, before whatever else the event loop has queued (a note's save, the settings file).
    found->socket->flush();
}

void RequestConnections::close(const QUuid& id) {
    auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    Connection connection = *found;
    connections_.erase(found);
    if (auto count = perAddress_.find(connection.address); count != perAddress_.end()) {
        if (--*count <= 0)
            perAddress_.erase(count);
    }
    QTcpSocket* socket = connection.socket;
    socket->disconnect(this);
    // Unread bytes would make the close a reset, which can destroy the reply before the peer reads it.
    if (socket->isOpen())
        socket->readAll();
    if (connection.replying && connection.toWrite <= 0)
        socket->disconnectFromHost();
    else
        socket->abort();
    socket->deleteLater();
    Q_EMIT countChanged();
}

} // namespace murmelo
