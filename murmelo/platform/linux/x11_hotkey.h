#pragma once

#include "platform/hotkey.h"

#include <QByteArray>
#include <memory>

class QSocketNotifier;

namespace murmelo::linux_platform {

class X11Connection;

/// Control+Alt+Super+D grabbed on the root window with XGrabKey, so that it reaches us whichever window has the
/// focus. The grab is also taken with Caps Lock and Num Lock on, since X counts them as modifiers and the chord
/// would otherwise stop working while either is lit. X allows one grab per key and modifiers: a BadAccess answer
/// means another application holds the chord. The grab follows D when the keyboard layout moves it to another key.
/// Without an X server (a Wayland session without X) there is nothing to grab: the shortcut is unavailable.
class X11Hotkey : public Hotkey {
public:
    /// Connects to `displayName` ($DISPLAY when empty) when registering, not here.
    explicit X11Hotkey(QByteArray displayName = {});
    ~X11Hotkey() override;

    Registration registerHotkey(Action action) override;
    void unregisterHotkey() override;
    QString unavailableReason() override;

private:
    bool grab();
    void ungrab();
    void followKeyboard();
    void readEvents();

    QByteArray displayName_;
    std::unique_ptr<X11Connection> connection_;
    std::unique_ptr<QSocketNotifier> notifier_;
    Action action_;
    unsigned keycode_ = 0;
    unsigned modifiers_ = 0;
    unsigned lockModifiers_ = 0;
    bool grabbed_ = false;
    bool held_ = false;
    bool unavailable_ = false; ///< the last registration found no X server to grab on
};

} // namespace murmelo::linux_platform
