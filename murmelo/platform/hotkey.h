#pragma once

#include <QString>
#include <functional>

namespace murmelo {

/// The global shortcut that asks the Watch to dictate (Control+Alt+Super+D). Pressed anywhere on the desktop, it
/// runs the action.
class Hotkey {
public:
    using Action = std::function<void()>;

    virtual ~Hotkey() = default;

    enum class Registration {
        registered,  ///< the shortcut is ours
        taken,       ///< another application holds it
        unavailable, ///< there is no desktop to take it from (no X display, say)
    };

    /// Takes the shortcut for this application; each press then runs `action` as a task on the main thread. Unless
    /// the answer is `registered`, `action` never runs. Registering again replaces the earlier registration.
    virtual Registration registerHotkey(Action action) = 0;

    /// Gives the shortcut back. Nothing happens when it is not registered.
    virtual void unregisterHotkey() = 0;

    /// Where the desktop answers later than registerHotkey returns (a portal that may ask the user first), the
    /// answer given then, whenever it differs from the last one; on the main thread. Desktops that answer at once
    /// never call it. Set before registering.
    using RegistrationHandler = std::function<void(Registration)>;
    virtual void setRegistrationHandler(RegistrationHandler handler) { (void)handler; }

    /// While the answer is `unavailable`: why, in one line that tells the user what would give the shortcut.
    virtual QString unavailableReason() { return {}; }
};

} // namespace murmelo
