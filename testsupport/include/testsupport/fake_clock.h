#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

/// A clock that moves only when the test moves it. `function()` is what production code takes as its clock.
class FakeClock {
public:
    using Clock = std::chrono::system_clock;

    explicit FakeClock(Clock::time_point start = Clock::time_point(std::chrono::milliseconds(1'700'000'000'000)))
        : now_(start) {}

    Clock::time_point now() const { return now_; }
    void set(Clock::time_point time) { now_ = time; }
    void advance(Clock::duration by) { now_ += by; }
    std::function<Clock::time_point()> function() {
        return [this] { return now_; };
    }

private:
    Clock::time_point now_;
};

} // namespace testsupport
