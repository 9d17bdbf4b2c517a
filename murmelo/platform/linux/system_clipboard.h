#pragma once

#include "platform/clipboard.h"

#include <QString>
#include <chrono>

namespace murmelo::linux_platform {

/// How text reaches the desktop's clipboard.
enum class ClipboardRoute {
    qt,     ///< the Qt application's own clipboard, served by its platform plugin (X11 or Wayland)
    wlCopy, ///< the wl-copy program of a Wayland session, when Qt has no Wayland clipboard of its own
    none,   ///< no clipboard the user could paste from: writes fail
};

/// The route for a process whose Qt GUI platform is `platformName` (empty without a QGuiApplication), in a session
/// that has a Wayland display or not, with the wl-copy program found or not. Qt's offscreen and minimal platforms
/// keep a clipboard no other application can read, so they count as none.
ClipboardRoute chooseClipboardRoute(const QString& platformName, bool waylandSession, bool wlCopyFound);

/// The desktop's clipboard. On X11 the application must stay in its event loop after a write: the X clipboard
/// is served by the process that holds it, on request of the pasting application.
class SystemClipboard : public Clipboard {
public:
    /// Chooses the route from the running application and the environment ($WAYLAND_DISPLAY, wl-copy on $PATH).
    SystemClipboard();
    /// Writes through the given wl-copy program, waiting at most `timeout` for it.
    SystemClipboard(ClipboardRoute route, QString wlCopyProgram, std::chrono::milliseconds timeout);

    ClipboardRoute route() const { return route_; }

    /// Never blocks longer than the wl-copy timeout (2 s by default). The text is never logged.
    bool writeText(const QString& text) override;

private:
    bool writeWithQt(const QString& text);
    bool writeWithWlCopy(const QString& text);

    ClipboardRoute route_;
    QString wlCopyProgram_;
    std::chrono::milliseconds timeout_;
};

} // namespace murmelo::linux_platform
