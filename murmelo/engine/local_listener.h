#pragma once

// The desktop's end of a direct delivery: a TCP listener on port 8765 that admits at most 16 connections (4 from
// any one address), reads one request from each within 10 seconds, answers it once with a sealed receipt (or a
// short plain refusal) and closes. Runs on the thread that owns it (the main thread), like everything else in the
// engine.

#include "activity/activity_log.h"
#include "engine/local_state.h"
#include "engine/request_connections.h"
#include "harbor/bytes.h"
#include "harbor/delivery_outcome.h"
#include "harbor/dictation.h"
#include "harbor/errors.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <QUuid>
#include <chrono>
#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace murmelo {

struct LocalListenerConfig {
    quint16 port = 8765; ///< 0 picks a free port (tests)
    int maxConnections = 16;
    /// A peer that holds this many connections open gets no more: one address cannot take every place.
    int maxConnectionsPerAddress = 4;
    std::chrono::milliseconds deadline{10000};
    qint64 readSize = 16384;
    /// Each address gets this many "Rejected a local request" events per window, and all addresses together this
    /// many; further rejections are counted and reported in one event when the window ends, so that a flood, also
    /// from many addresses, cannot push the history out of the log. The window starts with its first rejection.
    int rejectionEventsPerWindow = 5;
    int rejectionEventsInAll = 10;
    std::chrono::milliseconds rejectionWindow{60000};
    /// After a failed accept (no descriptors left, say), accepting is tried again after this long, doubling up
    /// to the longest.
    std::chrono::milliseconds acceptRetry{250};
    std::chrono::milliseconds acceptRetryLongest{8000};
};

class LocalListener : public QObject {
    Q_OBJECT

public:
    using Config = LocalListenerConfig;

    /// The pairing key, read afresh for every read so that a reset applies to open connections; nothing when
    /// there is no pairing.
    using KeyFunction = std::function<std::optional<harbor::Bytes>()>;
    /// False while the machine sleeps: complete requests are then answered 503.
    using AwakeFunction = std::function<bool()>;
    /// The delivery step; its own failures come back as the outcome "uncertain".
    using DeliverFunction = std::function<harbor::DeliveryOutcome(const harbor::Dictation&, const QString& route)>;
    using ClockFunction = std::function<harbor::Clock::time_point()>;

    /// The route label this path passes to the delivery step.
    static QString routeLabel();

    LocalListener(ActivityLog& log, KeyFunction key, AwakeFunction awake, DeliverFunction deliver,
                  Config config = Config(), ClockFunction clock = harbor::Clock::now, QObject* parent = nullptr);
    ~LocalListener() override;

    /// Creates and starts the listener, once. Reports through stateReported and the activity log; nothing is
    /// retried.
    void start();

    /// True once the listener exists and accepts connections, and not while accepting has failed.
    bool isReady() const;
    /// Why the listener is not accepting connections: it could not be created, or accepting failed and has not
    /// resumed yet. Nothing while it works.
    const std::optional<QString>& failure() const { return failure_; }
    /// The port actually listened on (useful with Config::port 0); 0 before a successful start.
    quint16 port() const;
    /// Connections admitted and not yet closed.
    int connectionCount() const { return connections_.count(); }

    /// The full reply message as written on the wire: status line, the fixed headers and the body.
    static QByteArray responseMessage(int status, const QByteArray& body);

Q_SIGNALS:
    /// `listening` on ready, `failed(text)` when the listener cannot be created or stops later.
    void stateReported(const murmelo::LocalState& state);
    void connectionsChanged();

private:
    /// Wrong-key rejections from one address in the current window.
    struct Rejections {
        int logged = 0;
        int unlogged = 0;
    };

    void acceptFailed();
    void retryAccepting();
    void reportListening();
    void noteWrongKey(const QString& address);
    void endRejectionWindow();
    void read(const QUuid& id, const QByteArray& received);
    void handle(const QUuid& id, const harbor::Request& request, const harbor::Bytes& key);
    void reject(const QUuid& id, const harbor::CodecError& error);
    void respond(const QUuid& id, int status, const QByteArray& body);

    ActivityLog& log_;
    KeyFunction key_;
    AwakeFunction awake_;
    DeliverFunction deliver_;
    Config config_;
    ClockFunction clock_;
    QTcpServer* server_ = nullptr;
    RequestConnections connections_;
    QHash<QString, Rejections> rejections_; // the current window's, by address
    int rejectionsLogged_ = 0;
    QTimer rejectionWindowTimer_;
    std::optional<QString> failure_;
    // Accept failures come in episodes: one event when accepting first fails, one when it resumes; the episode
    // ends once accepting has gone on without failing for twice the longest retry delay.
    bool acceptTrouble_ = false;
    bool resumeReported_ = false;
    std::chrono::milliseconds acceptRetryDelay_{0};
    QTimer acceptRetryTimer_;
    QTimer acceptCalmTimer_;
};

} // namespace murmelo
