/*
 * Sends Control+V to the focused window through XTEST, opening the X connection lazily. connect()
 * records that an attempt was made and whether the server offers XTEST. isTrusted() calls it only
 * on first use, requestTrust() repeats it after a failure, and postPaste() pastes only once
 * isTrusted() reports XTEST.
 */
#include "platform/linux/x11_paste_keys.h"

#include "platform/linux/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace murmelo::linux_platform {

X11PasteKeys::X11PasteKeys(QByteArray displayName) : displayName_(std::move(displayName)) {}

X11PasteKeys::~X11PasteKeys() = default;

void X11PasteKeys::connect() {
    tried_ = true;
    connection_ = X11Connection::open(displayName_);
    // Cleared before the attempt so that a failed connection leaves pasting untrusted.
    xtest_ = false;
    if (!connection_)
        return;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(connection_->display(), &eventBase, &errorBase, &major, &minor);
}

bool X11PasteKeys::isTrusted() {
    // Connecting can take long when $DISPLAY names an unreachable host, so a failed attempt is not repeated on
    // every poll; requestTrust() tries again.
    if (!tried_)
        connect();
    return xtest_;
}

void X11PasteKeys::requestTrust() {
    if (!xtest_)
        connect();
}

QString X11PasteKeys::unavailableReason() {
    // Empty before any attempt and while XTEST is available.
    if (!tried_ || xtest_)
        return {};
    return QStringLiteral("Pasting needs an X11 session, or a desktop portal with remote desktop support (GNOME, KDE "
                          "Plasma); the text is still copied.");
}

bool X11PasteKeys::postPaste() {
    if (!isTrusted())
        return false;
    Display* display = connection_->display();
    KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    KeyCode v = XKeysymToKeycode(display, XK_v);
    // Zero means no key in the current keymap produces that keysym.
    if (control == 0 || v == 0)
        return false;
    int error = connection_->trap([&] {
        // Control goes down before V and comes up after it, so the window sees the chord
        // Control+V.
        XTestFakeKeyEvent(display, control, True, CurrentTime);
        XTestFakeKeyEvent(display, v, True, CurrentTime);
        XTestFakeKeyEvent(display, v, False, CurrentTime);
        XTestFakeKeyEvent(display, control, False, CurrentTime);
    });
    // A nonzero result from the trapped calls counts as a failed paste.
    return error == 0;
}

} // namespace murmelo::linux_platform
