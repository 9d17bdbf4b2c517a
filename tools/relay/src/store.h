#pragma once

// The relay's state behind one asynchronous interface: kept messages, receipts, requests to dictate,
// registered devices and receiver presence. The in-memory store serves one process; a shared store (Redis)
// can serve several, so every call answers through a Reply posted to the caller's executor, and every value
// is copied out: nothing the caller holds points into the store.

#include "wire.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace relay {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

/// Milliseconds since 1970, the wire's time unit.
inline std::int64_t millisecondsSince1970(WallTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

/// A store's answer, or none when the store could not be reached (a shared store that is down).
template <class T> class Outcome {
public:
    Outcome(T value) : value_(std::move(value)) {}
    static Outcome unavailable() { return Outcome(); }

    bool ok() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

private:
    Outcome() = default;
    std::optional<T> value_;
};

/// Where an answer goes: a function run on the caller's executor, never inside the store's own call. A
/// default-made Reply drops the answer (for calls nobody waits for).
template <class T> class Reply {
public:
    Reply() = default;
    Reply(boost::asio::any_io_executor executor, std::function<void(T)> handler)
        : executor_(std::move(executor)), handler_(std::move(handler)) {}

    /// Hands the answer over; only the first call counts.
    void operator()(T value) {
        if (!handler_)
            return;
        boost::asio::post(executor_, [handler = std::move(handler_), value = std::move(value)]() mutable {
            handler(std::move(value));
        });
        handler_ = nullptr;
    }

private:
    boost::asio::any_io_executor executor_;
    std::function<void(T)> handler_;
};

/// A message held for the receiver. Sequence numbers rise per pairing in the order messages were kept.
struct KeptMessage {
    std::uint64_t sequence = 0;
    std::string id; ///< as posted
    std::string payload;

    bool operator==(const KeptMessage&) const = default;
};

/// Held messages read for a receiver; `more` when the limits left some out.
struct HeldMessages {
    std::vector<KeptMessage> messages;
    bool more = false;
};

struct KeepResult {
    enum class Kind {
        kept,         ///< new, now held for the receiver
        alreadyKept,  ///< the same id is held already and not acknowledged yet; nothing changed
        acknowledged, ///< the same id was acknowledged already; `receipt` holds the receipt
        queueFull,    ///< the pairing holds the most messages it may; nothing kept
        pairingFull,  ///< the pairing's messages hold the most bytes they may; nothing kept
        storeFull,    ///< the store holds the most bytes it may; nothing kept
        newPairingRefused, ///< the store held nothing for the pairing and was told to make no new one
    };
    Kind kind = Kind::kept;
    bool createdPairing = false; ///< the store held nothing for the pairing before
    std::string receipt;
    bool receiverConnected = false; ///< a receiver held the pairing when the message was looked at
    /// For kept: the message's sequence number, and the largest one of the pairing's messages still held before
    /// it (0 for none). A reader that has everything up to `previous` can send this message without reading.
    std::uint64_t sequence = 0;
    std::uint64_t previous = 0;
    /// The store told the other relay processes itself (a shared store does so in the same step as it keeps).
    bool announced = false;
};

/// Whether a call that adds something (a request, a device) stored it.
struct Stored {
    enum class Kind { stored, storeFull, newPairingRefused };
    Kind kind = Kind::stored;
    bool createdPairing = false; ///< the store held nothing for the pairing before
};

/// For the calls that may make the store hold a pairing it held nothing for: whether they may.
enum class NewPairing { allowed, refused };

struct ReceiptLookup {
    enum class Kind { unknown, pending, ready };
    Kind kind = Kind::unknown;
    std::string receipt;
};

struct PairingStatus {
    bool receiverConnected = false;
    std::optional<std::int64_t> lastSeen; ///< milliseconds since 1970
    std::size_t queued = 0;
};

struct CurrentRequest {
    std::optional<RemoteRequest> request; ///< the newest request still "requested" and not expired
};

struct ClaimResult {
    enum class Kind { claimed, unknown, alreadyClaimed };
    Kind kind = Kind::unknown;
    RemoteRequest request; ///< for claimed: the request, now "accepted"
};

struct Device {
    std::string platform;
    std::string environment;
    std::string token;

    bool operator==(const Device&) const = default;
};

/// Whether an acknowledgement found a held message and kept its receipt.
struct Acknowledged {
    bool kept = false;
    /// The message was held, but the store had no room for its receipt, so the message stays held: the
    /// receipt can still answer a post waiting for it, and the receiver acknowledges again on its next
    /// connection.
    bool noRoom = false;
    /// The store told the other relay processes of the receipt itself.
    bool announced = false;
};

/// Numbers a receiver connection of one pairing; a later connection has a larger number. 0 when the store
/// refused the connection (a pairing it held nothing for, with NewPairing::refused).
struct Generation {
    std::uint64_t value = 0;
    bool createdPairing = false; ///< the store held nothing for the pairing before
};

/// Requests that expired while still "requested", each with its pairing, now in state "expired".
struct ExpiredRequests {
    std::vector<std::pair<std::string, RemoteRequest>> requests;
};

struct StoreCounts {
    std::size_t pairings = 0;
    std::size_t keptMessages = 0;
    std::size_t receipts = 0;
    std::size_t requests = 0;
    std::size_t devices = 0;
    std::size_t bytes = 0; ///< what everything held costs, as the store reckons it (see StoreLimits::maxBytes)
};

struct Done {};

/// Limits every store enforces.
struct StoreLimits {
    std::size_t maxQueue = 100;             ///< kept messages per pairing
    std::chrono::seconds retention{604800}; ///< messages, receipts, devices, last-seen times
    /// What everything held may cost: the bytes of messages, receipts, devices and requests, each with an
    /// allowance for its bookkeeping, and an allowance per pairing held (a last-seen time alone holds one).
    /// The last quarter of it is kept for pairings whose receiver is connected or was within the retention:
    /// made-up pairings, whose receivers never are, cannot take it.
    std::size_t maxBytes = 512ull * 1024 * 1024;
    /// What one pairing's kept messages may cost, counted as above, while its receiver is connected or was
    /// within the retention; a pairing whose receiver never was gets an eighth. A pairing that holds no message
    /// may always keep one, so that a body of the largest size still goes through.
    std::size_t maxPairingBytes = 1024 * 1024;
    std::size_t maxReceiptsPerPairing = 1000; ///< the oldest receipt goes first
    std::size_t maxRequestsPerPairing = 8;    ///< the oldest request goes first
    std::size_t maxDevicesPerPairing = 16;    ///< the least recently registered goes first
};

/// Every call takes the pairing's installation id; ids of messages and requests are compared in lower case.
/// A call that cannot reach the store answers Outcome::unavailable() and changes nothing.
class Store {
public:
    virtual ~Store() = default;

    /// Holds a posted message for the receiver, unless its id is held or acknowledged already.
    virtual void keepMessage(std::string pairing, std::string id, std::string payload, WallTime now,
                             NewPairing newPairing, Reply<Outcome<KeepResult>> reply) = 0;
    /// Held messages with a sequence number above `after`, oldest first: at most `maxCount`, and no more than
    /// `maxBytes` of payload unless the first alone is larger.
    virtual void messagesAfter(std::string pairing, std::uint64_t after, std::size_t maxCount, std::size_t maxBytes,
                               Reply<Outcome<HeldMessages>> reply) = 0;
    /// The receiver's receipt for a held message: the message is no longer held and the receipt is kept for
    /// the retention time. An id that is not held changes nothing.
    virtual void acknowledge(std::string pairing, std::string id, std::string receipt, WallTime now,
                             Reply<Outcome<Acknowledged>> reply) = 0;
    virtual void receipt(std::string pairing, std::string id, Reply<Outcome<ReceiptLookup>> reply) = 0;
    virtual void status(std::string pairing, WallTime now, Reply<Outcome<PairingStatus>> reply) = 0;

    virtual void createRequest(std::string pairing, RemoteRequest request, NewPairing newPairing,
                               Reply<Outcome<Stored>> reply) = 0;
    virtual void currentRequest(std::string pairing, WallTime now, Reply<Outcome<CurrentRequest>> reply) = 0;
    /// Moves a "requested", unexpired request to "accepted".
    virtual void claimRequest(std::string pairing, std::string id, WallTime now, Reply<Outcome<ClaimResult>> reply) = 0;

    /// Records a device by its token (again: refreshed).
    virtual void registerDevice(std::string pairing, Device device, WallTime now, NewPairing newPairing,
                                Reply<Outcome<Stored>> reply) = 0;

    /// A receiver connected; it now holds the pairing, and earlier connections do not.
    virtual void receiverConnected(std::string pairing, WallTime now, NewPairing newPairing,
                                   Reply<Outcome<Generation>> reply) = 0;
    /// The receiver of `generation` was heard from. Answers whether that connection still holds the pairing:
    /// a newer one may have taken it over without this process hearing of it.
    virtual void receiverSeen(std::string pairing, Generation generation, WallTime now, Reply<Outcome<bool>> reply) = 0;
    /// The receiver of `generation` is gone; the pairing shows no receiver unless a later one holds it.
    virtual void receiverDisconnected(std::string pairing, Generation generation, WallTime now,
                                      Reply<Outcome<Done>> reply) = 0;

    /// Drops what outlived its time; requests that expired unclaimed are reported once.
    virtual void expire(WallTime now, Reply<Outcome<ExpiredRequests>> reply) = 0;
    virtual void counts(Reply<Outcome<StoreCounts>> reply) = 0;
};

} // namespace relay
