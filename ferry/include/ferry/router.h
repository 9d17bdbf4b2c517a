#pragma once

// Delivers one dictation from a sending device by trying its routes in order (the paired phone or the local
// network, then the relay) and reports every try. Each call blocks its thread and stands alone; cancellation
// comes through the std::stop_token, and a cancelled call ends with TransportError{URLError::cancelled}.

#include "ferry/errors.h"
#include "ferry/http.h"
#include "ferry/pairing.h"
#include "ferry/route.h"
#include "harbor/bytes.h"
#include "harbor/delivery_outcome.h"
#include "harbor/dictation.h"
#include "harbor/result.h"
#include "harbor/time.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace ferry {

/// What a successful delivery achieved: the desktop's outcome, or the relay holding the dictation for it.
struct DeliveryResult {
    enum class Kind { delivered, queued };
    Kind kind = Kind::queued;
    harbor::DeliveryOutcome outcome = harbor::DeliveryOutcome::copied; ///< meaningful for Kind::delivered only

    static DeliveryResult delivered(harbor::DeliveryOutcome outcome) { return {Kind::delivered, outcome}; }
    static DeliveryResult queued() { return {Kind::queued, harbor::DeliveryOutcome::copied}; }

    bool operator==(const DeliveryResult& other) const {
        return kind == other.kind && (kind == Kind::queued || outcome == other.outcome);
    }
};

/// The answer of a successful deliver: the last attempt is the one that succeeded.
struct DeliveryReport {
    DeliveryResult result;
    Route route = Route::local;
    std::vector<Attempt> attempts;

    bool operator==(const DeliveryReport&) const = default;
};

class Router {
public:
    /// Hands sealed bytes to the companion phone, which forwards them with relayLocally and returns the
    /// desktop's reply body. Fails with RelayError when it has a text for the user. Callable from any thread.
    using Relay =
        std::function<harbor::Result<harbor::Bytes, Error>(harbor::ByteView sealed, bool ping, std::stop_token stop)>;
    using RelayReachable = std::function<bool()>;
    using OnAttempt = std::function<void(const Attempt& attempt)>;
    using WallClock = std::function<harbor::Clock::time_point()>;
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr double localDeadline = 1.2;
    static constexpr double pingDeadline = 2.0;
    static constexpr double relayedDictationDeadline = 2.5;
    static constexpr double cloudDeadline = 10.0;
    static constexpr double requestTimeout = 60.0;

    Router(Pairing pairing, std::optional<Relay> relay, RelayReachable relayReachable, Send send)
        : pairing(std::move(pairing)), send(std::move(send)), relay(std::move(relay)),
          relayReachable(std::move(relayReachable)) {}

    Pairing pairing;
    Send send;
    std::optional<Relay> relay;
    RelayReachable relayReachable;
    /// The time the dictation's freshness is judged against, and a probe's creation time.
    WallClock clock = [] { return harbor::Clock::now(); };
    /// Measures attempts and pings; never the wall clock, which may jump.
    MonotonicClock monotonicClock = [] { return std::chrono::steady_clock::now(); };

    /// Seals `dictation` once and tries the routes of `mode` in order until one brings back a receipt or the
    /// relay queues it. `onAttempt` (may be empty) sees each attempt on this thread as soon as it is recorded.
    /// Errors: DeliveryFailed (invalid pairing or dictation: no attempts; the dictation grew too old between
    /// routes: the attempts so far; every route failed: all attempts); TransportError{URLError::cancelled}
    /// when `stop` is requested before a route or during a failed one; RequestError::unauthorized or
    /// JSONError from sealing.
    harbor::Result<DeliveryReport, Error> deliver(const harbor::Dictation& dictation, RoutingMode mode,
                                                  const OnAttempt& onAttempt = {}, std::stop_token stop = {}) const;

    /// How long one probe over `route` took, in milliseconds. Errors: sealing's errors;
    /// TransportError{URLError::unsupportedURL} for the phone route without a relay (or a local URL that is not
    /// one); the relay's and Send's errors; CloudError::status(code) when the desktop answers other than 200;
    /// CloudError's and JSONError from the relay's status; CloudError::macOffline when the relay reports the
    /// desktop disconnected.
    harbor::Result<std::int64_t, Error> ping(Route route, std::stop_token stop = {}) const;

    /// The outcome of the receipt the relay holds for dictation `id`, or nothing yet. Errors: the relay
    /// client's (Send's, JSONError, CloudError::status); the codec's errors for a receipt that does not open;
    /// TransportError{URLError::badServerResponse} for a receipt of another dictation or an unknown outcome.
    harbor::Result<std::optional<harbor::DeliveryOutcome>, Error> receipt(const std::string& id,
                                                                          std::stop_token stop = {}) const;

    /// On the phone: forwards a watch's sealed request to the desktop and returns its reply body unopened.
    /// Errors: Send's; CloudError::status(code) for a status other than 200;
    /// TransportError{URLError::unsupportedURL} when the local URL is not a URL.
    harbor::Result<harbor::Bytes, Error> relayLocally(harbor::ByteView sealed, bool ping,
                                                      std::stop_token stop = {}) const;

    /// The short text users see for `error` met on `route`.
    static std::string describe(const Error& error, Route route);

    /// The short text users see for a successful attempt; `macConnected` matters only for a queued result.
    static std::string successText(const DeliveryResult& result, bool macConnected);

private:
    struct Success {
        DeliveryResult result;
        bool macConnected = false;
    };

    std::vector<Route> routes(RoutingMode mode) const;
    harbor::Result<Success, Error> tryRoute(Route route, const harbor::Dictation& dictation,
                                            const harbor::Bytes& sealed, std::stop_token stop) const;
    harbor::Result<harbor::DeliveryOutcome, Error> readReceipt(harbor::ByteView bytes, const std::string& id) const;
    harbor::Result<HTTPResponse, Error> postLocally(std::string_view path, harbor::ByteView sealed, double deadline,
                                                    std::stop_token stop) const;
};

} // namespace ferry
