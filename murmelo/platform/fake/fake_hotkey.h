#pragma once

#include "platform/hotkey.h"

#include <utility>

namespace murmelo::fake {

/// The shortcut, free or not as `answer` says; `press()` runs the action when it is registered.
class FakeHotkey : public Hotkey {
public:
    Registration answer = Registration::registered;
    bool registered = false;
    int registrations = 0;

    Registration registerHotkey(Action action) override {
        ++registrations;
        registered = answer == Registration::registered;
        action_ = registered ? std::move(action) : Action();
        return answer;
    }

    void unregisterHotkey() override {
        registered = false;
        action_ = {};
    }

    /// What a press by the user does. Runs the action directly, where the real one queues it to the event loop.
    void press() {
        if (registered && action_)
            action_();
    }

private:
    Action action_;
};

} // namespace murmelo::fake
