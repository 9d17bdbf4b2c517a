#pragma once

#include "platform/clipboard.h"
#include "platform/linux/x11_selection_owner.h"

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <chrono>
#include <memory>
#include <optional>

namespace murmelo::linux_platform {

/// How text reaches the desktop's clipboard.
enum class ClipboardRoute {
    x11,    ///< an X11 selection owner of our own, beside the Qt application's connection
    qt,     ///< the Qt application's own clipboard, served by its platform plugin (Wayland)
    wlCopy, ///< the wl-copy program of a Wayland session, when Qt has no Wayland clipboard of its own
    none,   ///< no clipboard the user could paste from: writes fail
};

/// The route for a process whose Qt GUI platform is `platformName` (empty without a QGuiApplication), in a session
/// that has a Wayland display or not, with the wl-copy program found or not. Qt's offscreen and minimal platforms
/// keep a clipboard no other application can read, so they count as none. On X11 the selection is held by an
/// owner of our own rather than Qt's, whose every write waits for the X server to confirm it.
ClipboardRoute chooseClipboardRoute(const QString& platformName, bool waylandSession, bool wlCopyFound);

/// The desktop's clipboard. The X clipboard is served by the process that holds it, on request of the pasting
/// application: on the x11 route by a thread of its own, on the qt route by the application's event loop.
class SystemClipboard : public Clipboard {
public:
    /// Chooses the route from the running application and the environment ($WAYLAND_DISPLAY, wl-copy on $PATH).
    /// On X11, when the selection owner cannot connect to $DISPLAY, Qt's clipboard is used instead.
    SystemClipboard();
    /// Writes through the given wl-copy program, waiting at most `timeout` for it.
    SystemClipboard(ClipboardRoute route, QString wlCopyProgram, std::chrono::milliseconds timeout);
    /// The x11 route through the given owner (tests hand in one they can hold back).
    explicit SystemClipboard(std::unique_ptr<X11SelectionOwner> owner);
    ~SystemClipboard() override;

    ClipboardRoute route() const { return route_; }

    /// Never blocks longer than the wl-copy timeout (2 s by default), and a second more to stop a wl-copy that
    /// overran it. The text is never logged.
    bool writeText(const QString& text) override;

    /// On the x11 route the owner's thread takes the selection a trip to the server after the write: a thread of
    /// the pool waits for that, and `then` runs on this object's thread. The other routes' writes are done when
    /// they return.
    void whenPasteable(std::chrono::milliseconds bound, std::function<void(bool pasteable)> then) override;

    /// For the quit, on the x11 route: hands the text this process holds on the clipboard to a running clipboard
    /// manager, so that it stays pasteable once the process is gone; see X11SelectionOwner for the outcomes. Waits
    /// at most `timeout`, and not at all without a manager or without the clipboard. Nothing on the other routes:
    /// there is no X selection of ours to hand over.
    std::optional<X11SelectionOwner::HandOver>
    handOverAtQuit(std::chrono::milliseconds timeout = std::chrono::seconds(2));

private:
    bool writeWithQt(const QString& text);
    bool writeWithWlCopy(const QString& text);

    ClipboardRoute route_;
    std::shared_ptr<X11SelectionOwner> selectionOwner_;
    QString wlCopyProgram_;
    std::chrono::milliseconds timeout_;
    QObject answers_; // whenPasteable's answers are delivered through it, and die with it
    QThreadPool waits_; // destroyed first: it waits for the waits still running
};

} // namespace murmelo::linux_platform
