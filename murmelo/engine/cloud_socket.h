#pragma once

// The one long-lived WebSocket the desktop keeps open to the relay: it receives the dictations that senders
// could not bring here directly and the state of ask-the-Watch requests, answers each dictation with its sealed
// receipt on the connection that brought it, pings every 30 seconds, and reconnects after a failure with a
// back-off of 2, 4, 8, 16, 32, then 60 seconds. Main thread only.

#include "engine/cloud_link.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QTimer>
#include <chrono>
#include <optional>

class QWebSocket;

namespace murmelo {

struct CloudSocketConfig {
    std::chrono::milliseconds pingInterval{30000};
    /// What one second of back-off lasts; the waiting text always counts whole seconds.
    std::chrono::milliseconds backOffSecond{1000};
    /// An attempt that has neither opened nor failed by then counts as failed.
    std::chrono::milliseconds handshakeTimeout{60000};
    /// Trusted for the relay in addition to the system's certificate authorities (a self-hosted relay).
    QList<QSslCertificate> extraCertificateAuthorities;
};

class CloudSocket : public QObject, public CloudLink {
    Q_OBJECT

public:
    /// Consecutive failures are counted up to this; later ones wait as long as the last.
    static constexpr int maximumFailures = 6;
    static constexpr int longestWaitSeconds = 60;

    explicit CloudSocket(CloudSocketConfig config = {}, QObject* parent = nullptr);
    ~CloudSocket() override;

    void setHandlers(Handlers handlers) override { handlers_ = std::move(handlers); }
    void connect(const ferry::Pairing& pairing) override;
    void stop() override;
    void networkChanged() override;

    const CloudState& state() const { return state_; }
    int failures() const { return failures_; }

    /// Seconds to wait after `failures` consecutive failures (1 to 6).
    static int backOffSeconds(int failures);
    /// "Reconnecting in N s".
    static QString waitingText(int seconds);

private:
    void setState(CloudState state);
    void opened(QWebSocket* task);
    void errored(QWebSocket* task);
    void closed(QWebSocket* task);
    void failed(QWebSocket* task);
    void received(QWebSocket* task, const QString& text);
    void scheduleRetry();
    /// Lets go of a connection that is no longer the current one: events it still raises are ignored, and it
    /// is freed once closed.
    void retire(QWebSocket* task, bool abort);

    CloudSocketConfig config_;
    Handlers handlers_;
    CloudState state_ = CloudState::off();
    std::optional<ferry::Pairing> pairing_;
    QWebSocket* task_ = nullptr;
    bool taskOpened_ = false;
    int failures_ = 0;
    QTimer pinger_;
    QPointer<QWebSocket> pingTask_;
    QTimer retry_;
    QTimer handshakeTimer_;
};

} // namespace murmelo
