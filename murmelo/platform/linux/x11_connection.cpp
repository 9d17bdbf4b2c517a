/*
 * Wraps one Xlib Display and lets callers run requests under a temporary error handler that
 * records the first error code. The three file-scope variables are the state that trap() and
 * recordError() share, so only one trap can run at a time.
 */
#include "platform/linux/x11_connection.h"

#include <X11/Xlib.h>

namespace murmelo::linux_platform {
namespace {

Display* trappedDisplay = nullptr;
int firstError = 0;
XErrorHandler previousHandler = nullptr;

int recordError(Display* display, XErrorEvent* error) {
    if (display != trappedDisplay)
        return previousHandler ? previousHandler(display, error) : 0;
    if (firstError == 0)
        firstError = error->error_code;
    return 0;
}

} // namespace

std::unique_ptr<X11Connection> X11Connection::open(const QByteArray& displayName) {
    Display* display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display)
        return nullptr;
    return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() {
    XCloseDisplay(display_);
}

int X11Connection::trap(const std::function<void()>& requests) {
    trappedDisplay = display_;
    previousHandler = XSetErrorHandler(recordError);
    // An error left over from before is dropped rather than blamed on these requests.
    XSync(display_, False);
    firstError = 0;
    requests();
    // This second XSync makes the server's errors for requests() arrive while recordError is still
    // installed.
    XSync(display_, False);
    XSetErrorHandler(previousHandler);
    trappedDisplay = nullptr;
    return firstError;
}

} // namespace murmelo::linux_platform
