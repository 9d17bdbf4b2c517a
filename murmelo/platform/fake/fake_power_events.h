#pragma once

#include "platform/power_events.h"

#include <utility>

namespace murmelo::fake {

/// Lets a test put the computer to sleep and wake it: `sleep()`, `wake()`, `screensSleep()`, `screensWake()` call
/// the observer at once. Nothing is delivered before observe(), as with a real system.
class FakePowerEvents : public PowerEvents {
public:
    bool sleepAvailable = true;
    bool screensAvailable = true;

    void observe(Handler handler) override { handler_ = std::move(handler); }
    bool sleepEventsAvailable() const override { return sleepAvailable; }
    bool screenEventsAvailable() const override { return screensAvailable; }

    bool observed() const { return static_cast<bool>(handler_); }

    void sleep() { fire(Event::willSleep, sleepAvailable); }
    void wake() { fire(Event::didWake, sleepAvailable); }
    void screensSleep() { fire(Event::screensDidSleep, screensAvailable); }
    void screensWake() { fire(Event::screensDidWake, screensAvailable); }

private:
    void fire(Event event, bool available) {
        // An unavailable source never reports, however the test pokes it.
        if (handler_ && available)
            handler_(event);
    }

    Handler handler_;
};

} // namespace murmelo::fake
