#pragma once

#include <functional>

namespace murmelo {

/// The computer going to sleep and waking, and its screens going dark and coming back. Events arrive on the main
/// thread, one call each.
class PowerEvents {
public:
    enum class Event { willSleep, didWake, screensDidSleep, screensDidWake };
    using Handler = std::function<void(Event)>;

    virtual ~PowerEvents() = default;

    /// Starts reporting to `handler`, replacing an earlier one. Events before this call are not kept.
    virtual void observe(Handler handler) = 0;

    /// Whether willSleep and didWake can ever be reported on this system. When false they never are.
    virtual bool sleepEventsAvailable() const = 0;
    /// Whether screensDidSleep and screensDidWake can ever be reported on this system. When false they never are.
    virtual bool screenEventsAvailable() const = 0;
};

} // namespace murmelo
