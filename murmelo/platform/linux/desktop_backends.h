#pragma once

#include <QString>

namespace murmelo::linux_platform {

/// Where the paste keys, the frontmost application and the shortcut come from.
enum class InputRoute {
    x11,    ///< the X server: XTEST, the active window, XGrabKey (XWayland included)
    portal, ///< the desktop portal (RemoteDesktop, GlobalShortcuts), with the frontmost application as Wayland allows
};

struct InputRoutes {
    InputRoute paste = InputRoute::x11; ///< also decides the frontmost application: it must see what the keys reach
    InputRoute hotkey = InputRoute::x11;
    bool operator==(const InputRoutes&) const = default;
};

/// Whether the desktop session is Wayland: $XDG_SESSION_TYPE says so, or says nothing else while $WAYLAND_DISPLAY is
/// set (a compositor started from a text console leaves the type at "tty").
bool isWaylandSession(const QString& sessionType, bool waylandDisplaySet);

/// In an X11 session the X server does it all. In a Wayland session keys posted through XWayland reach only X11
/// windows and a key grab there only works while one has the focus, so the portal's interfaces are preferred
/// wherever it offers them, each on its own; where it does not, XWayland is what is left (and without it, the X11
/// backends report themselves unavailable).
InputRoutes chooseInputRoutes(bool waylandSession, bool remoteDesktopOffered, bool globalShortcutsOffered);

} // namespace murmelo::linux_platform
