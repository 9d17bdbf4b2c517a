#pragma once

// Events that must reach whichever relay process holds a pairing's receiver, or waits for one of its
// receipts. In one process they go straight to its own subscriber; a shared store's pub/sub channel can carry
// them between processes without any change to the relay.

#include "wire.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace relay {

/// A message that was just kept, for a receiver that can send it without reading the store.
struct KeptNow {
    std::uint64_t sequence = 0;
    std::uint64_t previous = 0; ///< see KeepResult
    std::string id;
    std::string payload;

    bool operator==(const KeptNow&) const = default;
};

/// New messages are held for the pairing.
struct MessagesWaiting {
    std::string pairing;
    std::optional<KeptNow> message;
    bool announced = false; ///< the store told the other processes already; only this one needs telling
};

/// The receiver acknowledged a message; `id` is in lower case.
struct ReceiptReady {
    std::string pairing;
    std::string id;
    std::string receipt;
    bool announced = false; ///< as for MessagesWaiting
};

/// A request asking a device to dictate was made, claimed or expired.
struct RequestChanged {
    std::string pairing;
    RemoteRequest request;
};

/// A receiver connection took the pairing over; connections of lower generations must close.
struct ReceiverTookOver {
    std::string pairing;
    std::uint64_t generation = 0;
};

/// Events from other processes may have been lost (a shared bus's connection broke and is back): whatever
/// they would have said must be looked up in the store again.
struct BusReconnected {};

using BusEvent = std::variant<MessagesWaiting, ReceiptReady, RequestChanged, ReceiverTookOver, BusReconnected>;

class Bus {
public:
    virtual ~Bus() = default;
    /// Hands the event to every subscriber, in the order published, never inside this call.
    virtual void publish(BusEvent event) = 0;
    /// Events are delivered on `executor`.
    virtual void subscribe(boost::asio::any_io_executor executor, std::function<void(const BusEvent&)> handler) = 0;
};

/// The bus of a relay that runs as one process.
class LocalBus final : public Bus {
public:
    void publish(BusEvent event) override;
    void subscribe(boost::asio::any_io_executor executor, std::function<void(const BusEvent&)> handler) override;

private:
    struct Subscriber {
        boost::asio::any_io_executor executor;
        std::function<void(const BusEvent&)> handler;
    };
    std::vector<Subscriber> subscribers_;
};

} // namespace relay
