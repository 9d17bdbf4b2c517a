#pragma once

// What the relay does with each call and each receiver frame, apart from sockets: the HTTP sessions and the
// WebSocket sessions hand over plain values and get plain answers back. Runs on one executor.

#include "bus.h"
#include "metrics.h"
#include "routes.h"
#include "source_limits.h"
#include "store.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace relay {

struct HTTPCall {
    std::string method;
    std::string target;
    std::string authorization;
    std::string body;
    /// Who sent it, for the per-source limits (see sourceKey); empty for none, as in tests of the logic alone.
    std::string source;
};

struct HTTPAnswer {
    unsigned status = 200;
    std::string body;
    std::string contentType = "application/json"; ///< empty for no body
    std::vector<std::pair<std::string, std::string>> headers;
};

/// Why the relay closes a receiver's connection; the reason text reaches the desktop.
enum class CloseCause { replaced, draining, unavailable, tooManyNewPairings };

/// One receiver's WebSocket as the relay sees it. The session implements the three calls; the fields below
/// them belong to the relay.
class ReceiverLink {
public:
    virtual ~ReceiverLink() = default;
    /// Queues a text frame. A link whose queue overflows closes itself.
    virtual void send(std::string frame) = 0;
    virtual void close(CloseCause cause) = 0;
    /// Bytes and frames queued and not yet written.
    virtual std::size_t queuedBytes() const = 0;
    virtual std::size_t queuedFrames() const = 0;

    std::string pairing;
    std::string source; ///< as HTTPCall::source
    std::optional<Generation> generation; ///< set once the store has counted the connection
    std::uint64_t lastSent = 0;           ///< sequence number of the last message frame queued
    bool pulling = false;                 ///< a read of held messages is under way
    bool pullAgain = false;               ///< more messages may be held than the last read brought
    bool closed = false;                  ///< the relay was told the link is gone
    /// When the store last heard that the receiver is there: it is told at most once a second, and on every
    /// ping, rather than on every frame.
    std::chrono::steady_clock::time_point seenTold{};
};

struct RelayOptions {
    std::chrono::milliseconds ackWait{2000};
    std::chrono::seconds requestLifetime{30};
    std::chrono::milliseconds sweepInterval{250};
    /// Message frames are read from the store only while a link holds less than this.
    std::size_t linkWindow = 1024 * 1024;
    /// ... and fewer frames than this, well below what a link holds before it counts as not reading.
    std::size_t frameWindow = 128;
    SourceLimits::Options sources;
};

class Relay {
public:
    using Answer = std::function<void(HTTPAnswer)>;
    using WallClockFunction = std::function<WallTime()>;

    Relay(
        boost::asio::any_io_executor executor, Store& store, Bus& bus, Metrics& metrics, RelayOptions options,
        WallClockFunction clock = [] { return WallClock::now(); });
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    /// Starts the periodic expiry sweep.
    void start();

    /// Answers one HTTP call, now or later; `answer` is called exactly once unless the relay is destroyed first.
    void handle(HTTPCall call, Answer answer);

    /// For a WebSocket upgrade: the pairing it may connect as, or the answer refusing it.
    std::variant<std::string, HTTPAnswer> admitReceiver(const HTTPCall& call) const;
    void receiverOpened(std::shared_ptr<ReceiverLink> link);
    /// A frame from the receiver. `resume` runs once the store has done what the frame asked (at once when it
    /// asked nothing): the session reads the link's next frame only then, so that one connection never has
    /// more than one store call under way however fast it sends.
    void receiverText(const std::shared_ptr<ReceiverLink>& link, std::string_view text, std::function<void()> resume);
    /// The link's queue has room again.
    void receiverDrained(const std::shared_ptr<ReceiverLink>& link);
    void receiverClosed(const std::shared_ptr<ReceiverLink>& link);

    /// From now on calls are answered 503; posts waiting for a receipt are answered, receivers are closed.
    void drain();
    bool draining() const { return draining_; }
    std::size_t receivers() const { return receivers_.size(); }

private:
    struct Waiter;

    void onEvent(const BusEvent& event);
    void postMessage(const Route& route, HTTPCall& call, Answer answer);
    void answerPost(const Answer& answer, HTTPAnswer reply);
    void pull(const std::shared_ptr<ReceiverLink>& link);
    /// Sends a message just kept straight to the link when the link has sent everything before it; false when
    /// the store must be read instead.
    bool sendKept(const std::shared_ptr<ReceiverLink>& link, const KeptNow& message);
    void finishWaiter(const std::shared_ptr<Waiter>& waiter, HTTPAnswer reply);
    std::shared_ptr<ReceiverLink> linkOf(const std::string& pairing) const;
    void sweep();
    /// Whether `source` may make the store hold a pairing anew; the wait, when not.
    std::pair<NewPairing, std::chrono::seconds> newPairingFor(const std::string& source);
    void notePairingMade(const std::string& source, bool made);
    template <class T> Reply<Outcome<T>> reply(std::function<void(Outcome<T>)> handler);

    boost::asio::any_io_executor executor_;
    Store& store_;
    Bus& bus_;
    Metrics& metrics_;
    RelayOptions options_;
    WallClockFunction clock_;
    boost::asio::steady_timer sweepTimer_;
    SourceLimits sources_;
    std::chrono::steady_clock::time_point pruned_ = std::chrono::steady_clock::now();
    bool draining_ = false;
    /// Set to false when the relay goes, so late store answers do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unordered_map<std::string, std::weak_ptr<ReceiverLink>> receivers_; ///< by pairing
    std::unordered_multimap<std::string, std::shared_ptr<Waiter>> waiters_;  ///< by pairing + "/" + id
};

} // namespace relay
