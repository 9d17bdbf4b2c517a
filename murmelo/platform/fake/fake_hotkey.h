#pragma once

#include "platform/hotkey.h"

#include <utility>

namespace murmelo::fake {

/// The shortcut, taken or free as `available` says; `press()` runs the action when it is registered.
class FakeHotkey : public Hotkey {
public:
    bool available = true;
    bool registered = false;
    int registrations = 0;

    bool registerHotkey(Action action) override {
        ++registrations;
        registered = available;
        action_ = available ? std::move(action) : Action();
        return available;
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
