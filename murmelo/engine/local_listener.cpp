#include "engine/local_listener.h"

#include "harbor/direct_codec.h"

#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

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
const QString wrongKeyDetail = QStringLiteral("Wrong pairing code \u00b7 re-scan on the device");

// Rejections are counted per address up to this many addresses at once; the rest share one count, so that a
// peer cycling through addresses can neither grow the table nor flood the log.
constexpr qsizetype maxTrackedAddresses = 64;
const QString otherAddresses = QStringLiteral("other addresses");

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

QString LocalListener::routeLabel() {
    return QStringLiteral("Local Wi\u2011Fi");
}

LocalListener::LocalListener(ActivityLog& log, KeyFunction key, AwakeFunction awake, DeliverFunction deliver,
                             Config config, ClockFunction clock, QObject* parent)
    : QObject(parent), log_(log), key_(std::move(key)), awake_(std::move(awake)), deliver_(std::move(deliver)),
      config_(config), clock_(std::move(clock)) {
    acceptRetryTimer_.setSingleShot(true);
    connect(&acceptRetryTimer_, &QTimer::timeout, this, &LocalListener::retryAccepting);
    rejectionWindowTimer_.setSingleShot(true);
    connect(&rejectionWindowTimer_, &QTimer::timeout, this, &LocalListener::endRejectionWindow);
    acceptCalmTimer_.setSingleShot(true);
    connect(&acceptCalmTimer_, &QTimer::timeout, this, [this] {
        acceptTrouble_ = false;
        resumeReported_ = false;
        acceptRetryDelay_ = std::chrono::milliseconds(0);
    });
}

LocalListener::~LocalListener() {
    // Taken out first: an aborted socket reports its end, which would come back here and edit the map mid-loop.
    auto connections = std::exchange(connections_, {});
    for (auto& connection : connections) {
        connection.socket->disconnect(this);
        connection.socket->abort();
    }
    // Counted rejections are reported even when the window is cut short.
    endRejectionWindow();
}

bool LocalListener::isReady() const {
    return server_ && server_->isListening() && !failure_;
}

quint16 LocalListener::port() const {
    return server_ && server_->isListening() ? server_->serverPort() : 0;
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
        failure_ = description;
        Q_EMIT stateReported(LocalState::failed(description));
        log_.add(ActivityEvent::Level::failure, QStringLiteral("Can't listen on local Wi\u2011Fi"),
                 QStringLiteral("Is another copy of Murmelo running?"));
        return;
    }
    server_ = server;
    connect(server_, &QTcpServer::newConnection, this, &LocalListener::accept);
    connect(server_, &QTcpServer::acceptError, this, &LocalListener::acceptFailed);
    reportListening();
}

void LocalListener::reportListening() {
    failure_.reset();
    Q_EMIT stateReported(LocalState::listening());
    log_.add(ActivityEvent::Level::success, QStringLiteral("Listening on local Wi\u2011Fi"),
             QStringLiteral("Port ") + QString::number(server_->serverPort()));
}

// Qt stops accepting after any accept error that is not momentary (out of descriptors or buffers, above all) and
// never starts again by itself: without a retry the listener would stay deaf until the program restarts.
void LocalListener::acceptFailed() {
    QString description = server_->errorString();
    failure_ = description;
    Q_EMIT stateReported(LocalState::failed(description));
    acceptCalmTimer_.stop();
    if (!acceptTrouble_) {
        acceptTrouble_ = true;
        log_.add(ActivityEvent::Level::failure, QStringLiteral("Local listener stopped"), description);
    }
    acceptRetryDelay_ = acceptRetryDelay_.count() == 0 ? config_.acceptRetry
                                                       : std::min(acceptRetryDelay_ * 2, config_.acceptRetryLongest);
    acceptRetryTimer_.start(acceptRetryDelay_);
}

void LocalListener::retryAccepting() {
    // A spare descriptor is what the next accept needs; while there is none, resuming would only fail again.
    int probe = ::fcntl(static_cast<int>(server_->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (probe < 0) {
        acceptRetryDelay_ = std::min(acceptRetryDelay_ * 2, config_.acceptRetryLongest);
        acceptRetryTimer_.start(acceptRetryDelay_);
        return;
    }
    ::close(probe);
    server_->resumeAccepting();
    // Linux takes the descriptor before it looks for a waiting connection, so while descriptors stay scarce
    // accepting fails again right after a success. Such flapping is one episode: one event each way, until
    // accepting has worked for a while.
    if (resumeReported_) {
        failure_.reset();
        Q_EMIT stateReported(LocalState::listening());
    } else {
        resumeReported_ = true;
        reportListening();
    }
    acceptCalmTimer_.start(2 * config_.acceptRetryLongest);
}

void LocalListener::accept() {
    while (server_->hasPendingConnections()) {
        QTcpSocket* socket = server_->nextPendingConnection();
        QString address = addressKey(socket->peerAddress());
        int fromAddress = connectionsPerAddress_.value(address);
        if (connections_.size() >= config_.maxConnections || fromAddress >= config_.maxConnectionsPerAddress) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connectionsPerAddress_.insert(address, fromAddress + 1);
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
    if (wrongKey) {
        if (auto found = connections_.find(id); found != connections_.end())
            noteWrongKey(found->address);
    }
    respond(id, status, rejectedBody);
}

void LocalListener::noteWrongKey(const QString& address) {
    QString key = address;
    if (!rejections_.contains(key) && rejections_.size() >= maxTrackedAddresses)
        key = otherAddresses;
    // Fixed from the first rejection: a steady flood still reports once a window.
    if (!rejectionWindowTimer_.isActive())
        rejectionWindowTimer_.start(config_.rejectionWindow);
    Rejections& rejections = rejections_[key];
    if (rejections.logged < config_.rejectionEventsPerWindow && rejectionsLogged_ < config_.rejectionEventsInAll) {
        ++rejections.logged;
        ++rejectionsLogged_;
        log_.add(ActivityEvent::Level::warning, QStringLiteral("Rejected a local request"), wrongKeyDetail);
        return;
    }
    ++rejections.unlogged;
}

void LocalListener::endRejectionWindow() {
    rejectionWindowTimer_.stop();
    std::vector<std::pair<QString, int>> unlogged;
    int total = 0;
    for (auto it = rejections_.cbegin(); it != rejections_.cend(); ++it) {
        if (it->unlogged > 0) {
            unlogged.emplace_back(it.key(), it->unlogged);
            total += it->unlogged;
        }
    }
    rejections_.clear();
    rejectionsLogged_ = 0;
    if (total == 0)
        return;
    // The busiest addresses by name, the rest by number.
    std::sort(unlogged.begin(), unlogged.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    constexpr std::size_t named = 3;
    QStringList names;
    for (std::size_t i = 0; i < std::min(named, unlogged.size()); ++i)
        names.append(unlogged[i].first);
    QString from;
    if (unlogged.size() > named)
        from = names.join(QStringLiteral(", ")) + QStringLiteral(" and ") + QString::number(unlogged.size() - named) +
               QStringLiteral(" more addresses");
    else if (names.size() > 1)
        from = names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + names.last();
    else
        from = names.front();
    log_.add(ActivityEvent::Level::warning, QStringLiteral("Rejected a local request"),
             QStringLiteral("Wrong pairing code \u00b7 ") + QString::number(total) + QStringLiteral(" more from ") +
                 from + QStringLiteral(" within a minute"));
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
    if (auto count = connectionsPerAddress_.find(connection.address); count != connectionsPerAddress_.end()) {
        if (--*count <= 0)
            connectionsPerAddress_.erase(count);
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
    Q_EMIT connectionsChanged();
}

} // namespace murmelo
