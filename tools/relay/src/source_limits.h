#pragma once

// What one source (an address, or an IPv6 prefix) may make the relay do: a token bucket for the calls that
// store something, and a window of the pairings it made the store hold anew. A made-up token is a pairing, so
// without these one client could fill the store that every real pairing shares.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace relay {

class SourceLimits {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::size_t writesPerMinute = 60;
        std::size_t newPairingsPerHour = 20;
    };

    explicit SourceLimits(Options options) : options_(options) {}

    /// Counts one storing call of `source`; when its bucket is empty, nothing is counted and the answer is how
    /// long until it may call again (at least a second).
    std::chrono::seconds takeWrite(const std::string& source, Clock::time_point now);
    /// Whether `source` may make the store hold one more pairing; when not, how long until it may.
    std::chrono::seconds newPairingWait(const std::string& source, Clock::time_point now);
    void pairingCreated(const std::string& source, Clock::time_point now);
    /// Forgets sources whose bucket is full again and who made no pairing within the hour.
    void prune(Clock::time_point now);
    std::size_t sources() const { return sources_.size(); }

private:
    struct Source {
        double tokens = 0;
        Clock::time_point filled;
        std::deque<Clock::time_point> created; ///< pairings made within the last hour, oldest first
    };
    Source& sourceOf(const std::string& source, Clock::time_point now);
    void refill(Source& source, Clock::time_point now) const;

    Options options_;
    std::unordered_map<std::string, Source> sources_;
};

} // namespace relay
