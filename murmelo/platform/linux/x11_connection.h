#pragma once

// A private Xlib connection for the backends that talk to the X server directly (paste keys, the hotkey, the
// window in front). Xlib's default error handler ends the process on any error, and an error is an ordinary
// answer here (a window that vanished, a key another application grabbed), so every request goes through trap().

#include <QByteArray>
#include <functional>
#include <memory>

struct _XDisplay;

namespace murmelo::linux_platform {

class X11Connection {
public:
    /// Connects to `displayName`, or to $DISPLAY when it is empty. Nothing when there is no X server to reach.
    static std::unique_ptr<X11Connection> open(const QByteArray& displayName = {});

    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    _XDisplay* display() const { return display_; }

    /// Runs `requests`, waits until the server has handled them, and returns the code of the first error they
    /// caused (BadAccess, BadWindow, ...), or 0. Errors of other connections still reach the handler that was
    /// installed before. Main thread only: Xlib's error handler is one per process.
    int trap(const std::function<void()>& requests);

private:
    explicit X11Connection(_XDisplay* display) : display_(display) {}

    _XDisplay* display_;
};

} // namespace murmelo::linux_platform
