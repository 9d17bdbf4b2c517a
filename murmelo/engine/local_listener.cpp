#include "engine/local_listener.h"

#include "harbor/direct_codec.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <utility>
#include <variant>

namespace murmelo {

namespace {

harbor::ByteView bytesOf(const QByteArray& data) {
    return harbor::ByteView(reinterpret_cast<const std::uint8_t*>(data.constData()),
                            static_cast<std::size_t>(data.size()));
}

QByteArray toQByteArray(const harbor::Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

const QByteArray asleepBody = QByteArrayLiteral("Mac is asleep");
const QByteArray rejectedBody = QByteArrayLiteral("Rejected");

} // namespace

QString LocalListener::routeLabel() {
    return QStringLiteral("Local Wi\u2011Fi");
}

LocalListener::LocalListener(ActivityLog& log, KeyFunction key, AwakeFunction awake, DeliverFunction deliver,
                             Config config, ClockFunction clock, QObject* parent)
    : QObject(parent), log_(log), key_(std::move(key)), awake_(std::move(awake)), deliver_(std::move(deliver)),
      config_(config), clock_(std::move(clock)) {}

LocalListener::~LocalListener() {
    // Taken out first: an aborted socket reports its end, which would come back here and edit the map mid-loop.
    auto connections = std::exchange(connections_, {});
    for (auto& connection : connections) {
        connection.socket->disconnect(this);
        connection.socket->abort();
    }
}

bool LocalListener::isReady() const {
    return server_ && server_->isListening();
}

quint16 LocalListener::port() const {
    return isReady() ? server_->serverPort() : 0;
}

QByteArray LocalListener::responseMessage(int status, const QByteArray& body) {
    QByteArray message =
        "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Error") +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(body.size()) +
        "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
    message += body;
    return message;
}

void LocalListener::start() {
    if (server_)
        return;
    auto* server = new QTcpServer(this);
    // Every address, both families; Qt sets SO_REUSEADDR on its own, so a restart right after a quit binds.
    if (!server->listen(QHostAddress::Any, config_.port)) {
        QString description = server->errorString();
        delete server;
        Q_EMIT stateReported(LocalState::failed(description));
        log_.add(ActivityEvent::Level::failure, QStringLiteral("Can't listen on local Wi\u2011Fi"),
                 QStringLiteral("Is another copy of Murmelo running?"));
        return;
    }
    server_ = server;
    connect(server_, &QTcpServer::newConnection, this, &LocalListener::accept);
    connect(server_, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        // Running out of descriptors and the like: the listener keeps going, but users learn why nothing arrives.
        QString description = server_->errorString();
        Q_EMIT stateReported(LocalState::failed(description));
        log_.add(ActivityEvent::Level::failure, QStringLiteral("Local listener stopped"), description);
    });
    Q_EMIT stateReported(LocalState::listening());
    log_.add(ActivityEvent::Level::success, QStringLiteral("Listening on local Wi\u2011Fi"),
             QStringLiteral("Port ") + QString::number(server_->serverPort()));
}

void LocalListener::accept() {
    while (server_->hasPendingConnections()) {
        QTcpSocket* socket = server_->nextPendingConnection();
        if (connections_.size() >= config_.maxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        QUuid id = QUuid::createUuid();
        connections_.insert(id, Connection{socket, {}, false, 0});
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
        QTimer::singleShot(config_.deadline, this, [this, id] { close(id); });
        Q_EMIT connectionsChanged();
        receive(id);
    }
}

void LocalListener::receive(const QUuid& id) {
    auto found = connections_.find(id);
    if (found == connections_.end() || found->replying)
        return;
    QTcpSocket* socket = found->socket;
    while (socket->bytesAvailable() > 0) {
        found->buffer += socket->read(config_.readSize);
        std::optional<harbor::Bytes> key = key_();
        std::optional<harbor::ByteView> keyView;
        if (key)
            keyView = harbor::ByteView(*key);
        auto parsed = harbor::Request::parse(bytesOf(found->buffer), keyView, clock_());
        if (!parsed) {
            reject(id, parsed.error());
            return;
        }
        if (*parsed) {
            handle(id, **parsed, *key);
            return;
        }
    }
}

void LocalListener::peerFinished(const QUuid& id) {
    receive(id); // what arrived with the end of the stream still counts
    auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    if (!found->replying || found->socket->state() != QAbstractSocket::ConnectedState)
        close(id);
}

void LocalListener::handle(const QUuid& id, const harbor::Request& request, const harbor::Bytes& key) {
    if (!awake_()) {
        respond(id, 503, asleepBody);
        return;
    }
    std::string outcome;
    if (request.isPing) {
        outcome = "pong";
    } else {
        outcome = std::string(harbor::rawValue(deliver_(request.dictation, routeLabel())));
        // The delivery step may have run for a while; the connection may be gone by now.
        if (!connections_.contains(id))
            return;
    }
    auto sealed = harbor::DirectCodec::seal(harbor::DirectReceipt(request.dictation.id, outcome), key, true);
    if (!sealed) {
        reject(id, sealed.error());
        return;
    }
    respond(id, 200, toQByteArray(*sealed));
}

void LocalListener::reject(const QUuid& id, const harbor::CodecError& error) {
    int status = 400;
    bool wrongKey = false;
    if (auto requestError = std::get_if<harbor::RequestError>(&error)) {
        switch (*requestError) {
        case harbor::RequestError::invalid:
            status = 400;
            break;
        case harbor::RequestError::tooLarge:
            status = 413;
            break;
        case harbor::RequestError::unauthorized:
            status = 401;
            wrongKey = true;
            break;
        }
    } else if (std::holds_alternative<harbor::CipherError>(error)) {
        status = 401;
        wrongKey = true;
    }
    if (wrongKey)
        log_.add(ActivityEvent::Level::warning, QStringLiteral("Rejected a local request"),
                 QStringLiteral("Wrong pairing code \u00b7 re-scan on the device"));
    respond(id, status, rejectedBody);
}

void LocalListener::respond(const QUuid& id, int status, const QByteArray& body) {
    auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    QByteArray message = responseMessage(status, body);
    found->replying = true;
    found->toWrite = message.size();
    if (found->socket->write(message) != message.size()) {
        close(id);
        return;
    }
    // Out to the peer now, before whatever else the event loop has queued (the note's save, the settings file).
    found->socket->flush();
}

void LocalListener::close(const QUuid& id) {
    auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    Connection connection = *found;
    connections_.erase(found);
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
    Q_EMIT connectionsChanged();
}

} // namespace murmelo
