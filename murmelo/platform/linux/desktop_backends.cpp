/*
 * Two pure decision functions: one reads the session type from its environment inputs, and the
 * other chooses between the portal and X11 separately for paste and for the hotkey.
 */
#include "platform/linux/desktop_backends.h"

namespace murmelo::linux_platform {

bool isWaylandSession(const QString& sessionType, bool waylandDisplaySet) {
    if (sessionType == QLatin1String("wayland"))
        return true;
    if (sessionType == QLatin1String("x11"))
        return false;
    return waylandDisplaySet;
}

InputRoutes chooseInputRoutes(bool waylandSession, bool remoteDesktopOffered, bool globalShortcutsOffered) {
    // Outside Wayland, both routes keep their x11 defaults.
    if (!waylandSession)
        return {};
    return {remoteDesktopOffered ? InputRoute::portal : InputRoute::x11,
            globalShortcutsOffered ? InputRoute::portal : InputRoute::x11};
}

} // namespace murmelo::linux_platform
