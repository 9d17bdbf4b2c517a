#include "engine/cloud_socket.h"

#include "harbor/bytes.h"
#include "harbor/json.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>
#include <QWebSocket>
#include <algorithm>

namespace murmelo {

namespace {

/// A text frame from the relay, as far as this side reads it. Keys it does not know are ignored; a known key
/// of the wrong type makes the whole frame unreadable.
struct Frame {
    std::string type;
    std::optional<std::string> id;
    std::optional<std::string> payload;
    std::optional<ferry::RemoteRequest> request;
};

std::optional<Frame> readFrame(const QString& text) {
    auto parsed = harbor::json::parse(text.toStdString());
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto member = [&](const char* key) -> const harbor::JSON* {
        auto found = parsed->find(key);
        if (found == parsed->end() || found->is_null())
            return nullptr;
        return &*found;
    };
    Frame frame;
    const harbor::JSON* type = member("type");
    if (!type || !type->is_string())
        return std::nullopt;
    frame.type = type->get<std::string>();
    for (auto [key, field] : {std::pair{"id", &frame.id}, std::pair{"payload", &frame.payload}}) {
        if (const harbor::JSON* value = member(key)) {
            if (!value->is_string())
                return std::nullopt;
            *field = value->get<std::string>();
        }
    }
    if (const harbor::JSON* request = member("request")) {
        auto decoded = ferry::RemoteRequest::fromJSON(*request);
        if (!decoded)
            return std::nullopt;
        frame.request = std::move(decoded).value();
    }
    return frame;
}

QByteArray acknowledgement(const QString& id, const QByteArray& receipt) {
    QJsonObject ack{{QStringLiteral("type"), QStringLiteral("ack")},
                    {QStringLiteral("id"), id},
                    {QStringLiteral("receipt"), QString::fromLatin1(receipt.toBase64())}};
    return QJsonDocument(ack).toJson(QJsonDocument::Compact);
}

} // namespace

CloudSocket::CloudSocket(CloudSocketConfig config, QObject* parent) : QObject(parent), config_(std::move(config)) {
    pinger_.setInterval(config_.pingInterval);
    QObject::connect(&pinger_, &QTimer::timeout, this, [this] {
        // A failed send shows up as a broken connection on its own.
        if (pingTask_)
            pingTask_->sendTextMessage(QStringLiteral("ping"));
    });
    retry_.setSingleShot(true);
    QObject::connect(&retry_, &QTimer::timeout, this, [this] {
        if (pairing_)
            connect(*pairing_);
    });
    handshakeTimer_.setSingleShot(true);
    handshakeTimer_.setInterval(config_.handshakeTimeout);
    QObject::connect(&handshakeTimer_, &QTimer::timeout, this, [this] {
        if (task_ && !taskOpened_)
            failed(task_);
    });
}

CloudSocket::~CloudSocket() {
    // The connections go with this object; what they report while they close must not reach it half-destroyed.
    for (QWebSocket* task : findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly))
        task->disconnect(this);
}

int CloudSocket::backOffSeconds(int failures) {
    failures = std::clamp(failures, 1, maximumFailures);
    return std::min(1 << failures, longestWaitSeconds);
}

QString CloudSocket::waitingText(int seconds) {
    return QStringLiteral("Reconnecting in ") + QString::number(seconds) + QStringLiteral(" s");
}

void CloudSocket::setState(CloudState state) {
    if (state == state_)
        return;
    state_ = std::move(state);
    if (handlers_.onState)
        handlers_.onState(state_);
}

void CloudSocket::connect(const ferry::Pairing& pairing) {
    pairing_ = pairing;
    // An open connection, or one being made, goes on with the pairing it was opened with; later reconnects
    // use the new one.
    if (task_)
        return;
    retry_.stop();
    setState(CloudState::connecting());

    auto request = ferry::CloudClient(pairing, {}).socketRequest();
    if (!request) {
        // Never for a valid pairing; retried like any other failed attempt, should the URL become usable.
        scheduleRetry();
        return;
    }
    auto* task = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    if (!config_.extraCertificateAuthorities.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(config_.extraCertificateAuthorities);
        task->setSslConfiguration(tls);
    }
    QObject::connect(task, &QWebSocket::connected, this, [this, task] { opened(task); });
    QObject::connect(task, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, task](QAbstractSocket::SocketError) { errored(task); });
    QObject::connect(task, &QWebSocket::disconnected, this, [this, task] { closed(task); });
    QObject::connect(task, &QWebSocket::textMessageReceived, this,
                     [this, task](const QString& text) { received(task, text); });
    task_ = task;
    taskOpened_ = false;

    QNetworkRequest handshake{QUrl(QString::fromStdString(request->url))};
    for (const auto& [name, value] : request->headers)
        handshake.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    handshakeTimer_.start();
    task->open(handshake);
}

void CloudSocket::stop() {
    retry_.stop();
    pinger_.stop();
    pingTask_.clear();
    handshakeTimer_.stop();
    if (QWebSocket* task = std::exchange(task_, nullptr)) {
        task->close(QWebSocketProtocol::CloseCodeNormal);
        retire(task, false);
    }
    setState(CloudState::off());
}

void CloudSocket::networkChanged() {
    if (!pairing_ || (state_.kind != CloudState::Kind::connecting && state_.kind != CloudState::Kind::waiting))
        return;
    retry_.stop();
    handshakeTimer_.stop();
    if (QWebSocket* task = std::exchange(task_, nullptr))
        retire(task, true);
    failures_ = 0;
    connect(*pairing_);
}

void CloudSocket::opened(QWebSocket* task) {
    if (task != task_)
        return;
    handshakeTimer_.stop();
    taskOpened_ = true;
    failures_ = 0;
    setState(CloudState::connected());
    pinger_.stop();
    pingTask_ = task;
    pinger_.start();
}

void CloudSocket::errored(QWebSocket* task) {
    // Once open, the close that follows an error carries what matters (a takeover, say); before that, an error
    // (refused, unreachable, an untrusted certificate, a handshake the relay turned down) ends the attempt.
    if (task != task_ || taskOpened_)
        return;
    failed(task);
}

void CloudSocket::closed(QWebSocket* task) {
    if (task != task_)
        return;
    if (task->closeReason().contains(QStringLiteral("Replaced"))) {
        task_ = nullptr;
        pinger_.stop();
        pingTask_.clear();
        handshakeTimer_.stop();
        retire(task, false);
        setState(CloudState::replaced());
        return;
    }
    failed(task);
}

void CloudSocket::failed(QWebSocket* task) {
    if (task != task_)
        return;
    task_ = nullptr;
    pinger_.stop();
    pingTask_.clear();
    handshakeTimer_.stop();
    retire(task, true);
    scheduleRetry();
}

void CloudSocket::scheduleRetry() {
    failures_ = std::min(failures_ + 1, maximumFailures);
    int seconds = backOffSeconds(failures_);
    setState(CloudState::waiting(waitingText(seconds)));
    retry_.start(config_.backOffSecond * seconds);
}

void CloudSocket::received(QWebSocket* task, const QString& text) {
    if (task != task_ || text == QStringLiteral("pong"))
        return;
    auto frame = readFrame(text);
    if (!frame)
        return;
    if (frame->type == "request-state" && frame->request) {
        if (handlers_.onRequest)
            handlers_.onRequest(*frame->request);
        return;
    }
    if (frame->type != "message" || !frame->id || !frame->payload)
        return;
    auto payload = harbor::base64Decode(*frame->payload);
    if (!payload)
        return;
    // Handled once the frames already read are; the receipt goes back on the connection that brought the
    // message, even if another has replaced it meanwhile (the relay then sends the message again).
    QString id = QString::fromStdString(*frame->id);
    QByteArray bytes(reinterpret_cast<const char*>(payload->data()), static_cast<qsizetype>(payload->size()));
    QTimer::singleShot(0, this, [this, carrier = QPointer<QWebSocket>(task), id, bytes] {
        if (!handlers_.onMessage)
            return;
        std::optional<QByteArray> receipt = handlers_.onMessage(id, bytes);
        if (receipt && carrier && carrier->state() == QAbstractSocket::ConnectedState)
            carrier->sendTextMessage(QString::fromUtf8(acknowledgement(id, *receipt)));
    });
}

void CloudSocket::retire(QWebSocket* task, bool abort) {
    if (abort)
        task->abort();
    if (task->state() == QAbstractSocket::UnconnectedState)
        task->deleteLater();
    else {
        QObject::connect(task, &QWebSocket::disconnected, task, &QObject::deleteLater);
        // A relay that never answers the close does not keep the connection around.
        QTimer::singleShot(std::chrono::seconds(5), task, [task] { task->abort(); });
    }
}

} // namespace murmelo
