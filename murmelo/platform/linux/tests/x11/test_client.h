#pragma once

// Another X client in the test: it makes windows, grabs keys and types through XTEST, the way other applications
// on the desktop would. Include after gtest and Qt: Xlib's macros (Bool, None, Status) break their headers.

#include "platform/linux/x11_connection.h"

#include <QByteArray>
#include <chrono>
#include <functional>
#include <memory>

#include <X11/Xlib.h>

namespace x11test {

class TestClient {
public:
    /// Connects to `display`; check `ok()`.
    explicit TestClient(const QByteArray& display);

    bool ok() const { return connection_ != nullptr; }
    Display* display() const;
    Window root() const;
    murmelo::linux_platform::X11Connection& connection() { return *connection_; }

    /// A mapped 100x100 window that receives key and structure events, once the server has mapped it.
    Window createWindow();
    void setTextProperty(Window window, const char* property, const char* type, const QByteArray& value);
    void setCardinal(Window window, const char* property, unsigned long value);
    void setActiveWindow(Window window);
    void removeActiveWindow();

    /// Reads events until `wanted` accepts one or `timeout` passes. Events it does not accept are dropped.
    bool waitForEvent(const std::function<bool(const XEvent&)>& wanted,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

    /// Presses the keys in order, then releases them in reverse order, through XTEST.
    void typeChord(const std::vector<KeySym>& keys);
    /// Presses and releases one key, through XTEST.
    void tap(KeySym key);

    unsigned lockedModifiers();

private:
    Atom atom(const char* name);

    std::unique_ptr<murmelo::linux_platform::X11Connection> connection_;
};

} // namespace x11test
