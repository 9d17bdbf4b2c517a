#pragma once

// The receiver's view of its connection to the relay: the states the window shows, and the seam through which
// the receiver drives the connection and hears back from it.

#include "ferry/cloud_client.h"
#include "ferry/pairing.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

namespace murmelo {

/// Where the connection to the relay stands. Compared by value.
struct CloudState {
    enum class Kind {
        waiting,    ///< failed; a retry is scheduled and `text` says when
        off,        ///< not connected and not trying
        connecting, ///< an attempt is under way
        connected,  ///< the relay accepted the connection
        replaced,   ///< another receiver with the same pairing took over; no retry
    };
    Kind kind = Kind::off;
    QString text; ///< only for `waiting`: "Reconnecting in N s"

    static CloudState off() { return {Kind::off, {}}; }
    static CloudState connecting() { return {Kind::connecting, {}}; }
    static CloudState connected() { return {Kind::connected, {}}; }
    static CloudState replaced() { return {Kind::replaced, {}}; }
    static CloudState waiting(QString text) { return {Kind::waiting, std::move(text)}; }

    bool operator==(const CloudState&) const = default;
};

/// How the receiver reaches the relay. Absent, the cloud stays off. Main thread only.
class CloudLink {
public:
    /// What the connection reports; each may be left empty.
    struct Handlers {
        /// Every change of state.
        std::function<void(const CloudState& state)> onState;
        /// One relayed message (its id as the relay sent it, the sealed dictation); the sealed receipt to
        /// acknowledge it with, or nothing to leave it unacknowledged.
        std::function<std::optional<QByteArray>(const QString& id, const QByteArray& payload)> onMessage;
        /// The relay's word on an ask-the-Watch request.
        std::function<void(const ferry::RemoteRequest& request)> onRequest;
    };

    virtual ~CloudLink() = default;
    virtual void setHandlers(Handlers handlers) = 0;
    /// Keeps the pairing for later reconnects and opens a connection unless one exists or is being made.
    virtual void connect(const ferry::Pairing& pairing) = 0;
    /// Closes the connection and stops retrying.
    virtual void stop() = 0;
    /// The network path changed: a connection that is still being tried is tried again at once.
    virtual void networkChanged() = 0;
};

} // namespace murmelo
