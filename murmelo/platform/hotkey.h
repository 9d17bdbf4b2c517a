#pragma once

#include <functional>

namespace murmelo {

/// The global shortcut that asks the Watch to dictate (Control+Alt+Super+D). Pressed anywhere on the desktop, it
/// runs the action.
class Hotkey {
public:
    using Action = std::function<void()>;

    virtual ~Hotkey() = default;

    /// Takes the shortcut for this application; each press then runs `action` as a task on the main thread. True
    /// when the shortcut is ours; false when another application holds it or there is no desktop to take it from,
    /// and `action` then never runs. Registering again replaces the earlier registration.
    virtual bool registerHotkey(Action action) = 0;

    /// Gives the shortcut back. Nothing happens when it is not registered.
    virtual void unregisterHotkey() = 0;
};

} // namespace murmelo
