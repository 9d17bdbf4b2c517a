/*
 * Gives one Murmelo per user a local socket. The running instance's InstanceServer accepts
 * connections from the same user, gathers one newline-ended line per connection in buffers_,
 * passes it to the handler and writes back a single line before disconnecting.
 * handToRunningInstance is the blocking client that a second launch uses. instanceSocketPath
 * places the socket in $XDG_RUNTIME_DIR, and isAskWatchURL tells whether a launch argument is the
 * URL to hand over.
 */
#include "app/instance_channel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTimer>
#include <QUrl>
#include <sys/socket.h>
#include <unistd.h>

namespace murmelo {

bool isAskWatchURL(const QString& url) {
    QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() && parsed.scheme() == QStringLiteral("voxrelay") &&
           parsed.host() == QStringLiteral("request");
}

std::optional<QString> instanceSocketPath() {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Unset or relative yields nothing, so the socket is never placed relative to the working
    // folder.
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
        return std::nullopt;
    return QDir(folder).filePath(QStringLiteral("murmelo.instance"));
}

InstanceServer::InstanceServer(QString path, Handler handler, int deadlineMs, QObject* parent)
    : QObject(parent), path_(std::move(path)), handler_(std::move(handler)), deadlineMs_(deadlineMs) {
    // UserAccessOption restricts the socket file to its owner.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.setMaxPendingConnections(maxConnections);
    connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

InstanceServer::~InstanceServer() {
    server_.close();
}

harbor::Result<void, QString> InstanceServer::listen() {
    QLocalServer::removeServer(path_);
    if (!server_.listen(path_))
        return harbor::fail(QStringLiteral("cannot listen on ") + path_ + QStringLiteral(": ") + server_.errorString());
    return {};
}

void InstanceServer::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        // The runtime folder is the user's own, but the socket's mode is only as good as the folder: the peer's
        // user is checked too.
        struct ucred peer {};
        socklen_t length = sizeof peer;
        bool ours =
            ::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
            peer.uid == ::getuid();
        // Refused when the peer runs as another user or when maxConnections sockets already have
        // buffers.
        if (!ours || buffers_.size() >= maxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        buffers_.insert(socket, QByteArray());
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            buffers_.remove(socket);
            socket->deleteLater();
        });
        // A peer that never finishes its line does not keep its place.
        QTimer::singleShot(deadlineMs_, socket, [socket] { socket->abort(); });
        // Bytes may already be waiting before readyRead was connected, so they are read at once.
        read(socket);
    }
}

void InstanceServer::read(QLocalSocket* socket) {
    auto found = buffers_.find(socket);
    if (found == buffers_.end())
        return;
    QByteArray& buffer = found.value();
    // Reads only what can bring the buffer to maxLine + 1. With 4000 bytes held it reads at most
    // 97, so a buffer past maxLine without a newline means the line is too long.
    buffer += socket->read(maxLine + 1 - buffer.size());
    qsizetype end = buffer.indexOf('\n');
    if (end < 0) {
        if (buffer.size() > maxLine)
            socket->abort();
        return;
    }
    QString line = QString::fromUtf8(buffer.left(end)).trimmed();
    // With the buffer gone, any later readyRead returns at the lookup above, so bytes after the
    // first line are ignored.
    buffers_.erase(found);
    QString answer = handler_(line);
    // Newlines in the handler's answer become spaces, keeping the reply one line.
    socket->write(answer.toUtf8().replace('\n', ' ') + '\n');
    socket->disconnectFromServer();
}

HandOver handToRunningInstance(const QString& path, const QString& line, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    // The remaining part of the timeout, never below zero, shared by the connect and every wait.
    auto left = [&] { return std::max(0, timeoutMs - static_cast<int>(clock.elapsed())); };
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(left()))
        return {HandOver::Kind::noInstance, {}};
    socket.write(line.toUtf8() + '\n');
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0)
            return {HandOver::Kind::failed,
                    QStringLiteral("the running Murmelo closed the connection without an answer")};
        // A wait can end early, for example on a disconnect; the loop then repeats and the state
        // check above reports it. Only a spent budget counts as no answer.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(left())) {
            if (left() == 0)
                return {HandOver::Kind::failed, QStringLiteral("the running Murmelo did not answer in time")};
            continue;
        }
        answer += socket.readAll();
    }
    // Whatever follows the first newline is dropped.
    return {HandOver::Kind::answered, QString::fromUtf8(answer.left(answer.indexOf('\n')))};
}

} // namespace murmelo
