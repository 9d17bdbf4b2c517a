/*
 * Rate limits per source string, held in one map. takeWrite refills a token bucket by the time
 * elapsed since it was last filled and spends one token per storing call, or answers how long
 * until a whole token returns. newPairingWait counts the pairings recorded by pairingCreated
 * within the last hour and answers how long until the oldest leaves that hour. A source is made on
 * first use with a full bucket and no pairings, and prune erases sources that have returned to
 * exactly that state.
 */
#include "source_limits.h"

#include <algorithm>
#include <cmath>

namespace relay {

namespace {

constexpr auto window = std::chrono::hours(1);

// Rounds a wait up to whole seconds, never below one: 0.2 s gives 1 s and 2.3 s gives 3 s.
std::chrono::seconds wholeSecondsAtLeastOne(std::chrono::duration<double> wait) {
    return std::chrono::seconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait.count()))));
}

} // namespace

void SourceLimits::refill(Source& source, Clock::time_point now) const {
    double capacity = static_cast<double>(options_.writesPerMinute);
    std::chrono::duration<double> elapsed = now - source.filled;
    // Refills at writesPerMinute/60 tokens a second, capped at one minute's worth: at 60 per
    // minute, 0.5 tokens and 30 s elapsed give 30.5 tokens.
    source.tokens = std::min(capacity, source.tokens + elapsed.count() * capacity / 60.0);
    source.filled = now;
}

SourceLimits::Source& SourceLimits::sourceOf(const std::string& source, Clock::time_point now) {
    auto [entry, made] = sources_.try_emplace(source);
    if (made) {
        entry->second.tokens = static_cast<double>(options_.writesPerMinute);
        entry->second.filled = now;
    }
    return entry->second;
}

std::chrono::seconds SourceLimits::takeWrite(const std::string& source, Clock::time_point now) {
    Source& state = sourceOf(source, now);
    refill(state, now);
    if (state.tokens >= 1.0) {
        state.tokens -= 1.0;
        return std::chrono::seconds(0);
    }
    double perSecond = static_cast<double>(options_.writesPerMinute) / 60.0;
    // Time until the fraction left grows to one token: 0.25 tokens at 60 per minute needs 0.75 s,
    // answered as 1 s.
    return wholeSecondsAtLeastOne(std::chrono::duration<double>((1.0 - state.tokens) / perSecond));
}

std::chrono::seconds SourceLimits::newPairingWait(const std::string& source, Clock::time_point now) {
    auto found = sources_.find(source);
    // A source never seen has made no pairing, so it need not wait.
    if (found == sources_.end())
        return std::chrono::seconds(0);
    auto& created = found->second.created;
    while (!created.empty() && now - created.front() >= window)
        created.pop_front();
    if (created.size() < options_.newPairingsPerHour)
        return std::chrono::seconds(0);
    // With the limit reached, a source whose oldest pairing was made 40 minutes ago waits 20
    // minutes, 1200 s.
    return wholeSecondsAtLeastOne(created.front() + window - now);
}

void SourceLimits::pairingCreated(const std::string& source, Clock::time_point now) {
    sourceOf(source, now).created.push_back(now);
}

void SourceLimits::prune(Clock::time_point now) {
    for (auto entry = sources_.begin(); entry != sources_.end();) {
        Source& state = entry->second;
        refill(state, now);
        while (!state.created.empty() && now - state.created.front() >= window)
            state.created.pop_front();
        // An erased source would be made again by sourceOf exactly as it stands, with a full
        // bucket and no pairings, so forgetting it loses nothing.
        if (state.created.empty() && state.tokens >= static_cast<double>(options_.writesPerMinute))
            entry = sources_.erase(entry);
        else
            ++entry;
    }
}

} // namespace relay
