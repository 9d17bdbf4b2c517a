#include "engine/local_listener.h"

#include "harbor/direct_codec.h"

#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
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

const QByteArray asleepBody = QByteArrayLiteral("Computer is asleep");
const QByteArray rejectedBody = QByteArrayLiteral("Rejected");
const QString wrongKeyDetail = QStringLiteral("Wrong pairing code \u00b7 re-scan on the device");

// Rejections are counted per address up to this many addresses at once; the rest share one count, so that a
// peer cycling through addresses can neither grow the table nor flood the log.
constexpr qsizetype maxTrackedAddresses = 64;
const QString otherAddresses = QStringLiteral("other addresses");

} // namespace

QString LocalListener::routeLabel() {
    return QStringLiteral("Local Wi\u2011Fi");
}

LocalListener::LocalListener(ActivityLog& log, KeyFunction key, AwakeFunction awake, DeliverFunction deliver,
                             Config config, ClockFunction clock, QObject* parent)
    : QObject(parent), log_(log), key_(std::move(key)), awake_(std::move(awake)), deliver_(std::move(deliver)),
      config_(config), clock_(std::move(clock)),
      connections_(RequestConnections::Limits{config.maxConnections, config.maxConnectionsPerAddress, config.deadline,
                                              config.readSize},
                   [this](const QUuid& id, const QByteArray& received) { read(id, received); }) {
    connect(&connections_, &RequestConnections::countChanged, this, &LocalListener::connectionsChanged);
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
    connections_.serve(server_);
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

void LocalListener::read(const QUuid& id, const QByteArray& received) {
    std::optional<harbor::Bytes> key = key_();
    std::optional<harbor::ByteView> keyView;
    if (key)
        keyView = harbor::ByteView(*key);
    auto parsed = harbor::Request::parse(bytesOf(received), keyView, clock_());
    if (!parsed) {
        reject(id, parsed.error());
        return;
    }
    if (*parsed)
        handle(id, **parsed, *key);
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
    if (wrongKey && connections_.contains(id))
        noteWrongKey(connections_.address(id));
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
    connections_.respond(id, responseMessage(status, body));
}

} // namespace murmelo
