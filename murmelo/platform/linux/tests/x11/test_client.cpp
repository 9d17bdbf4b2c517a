/*
 * Wraps an X11Connection's Xlib display for tests that act as another client: it makes and maps
 * windows, sets window and root properties, waits for events by polling the connection, and fakes
 * keys through XTEST. Each property setter ends with XSync, so the server has applied the change
 * before a query made from another connection.
 */
#include "test_client.h"

#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace x11test {

using namespace std::chrono;

TestClient::TestClient(const QByteArray& display)
    : connection_(murmelo::linux_platform::X11Connection::open(display)) {}

Display* TestClient::display() const {
    return connection_->display();
}

Window TestClient::root() const {
    return DefaultRootWindow(display());
}

Atom TestClient::atom(const char* name) {
    return XInternAtom(display(), name, False);
}

// StructureNotifyMask, selected before mapping, is what delivers MapNotify; waiting for it makes
// the window viewable before a caller gives it the focus. Other events read meanwhile are dropped.
Window TestClient::createWindow() {
    Window window = XCreateSimpleWindow(display(), root(), 10, 10, 100, 100, 0, 0, 0);
    XSelectInput(display(), window, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
    XMapWindow(display(), window);
    waitForEvent([&](const XEvent& event) { return event.type == MapNotify && event.xmap.window == window; });
    return window;
}

void TestClient::setTextProperty(Window window, const char* property, const char* type, const QByteArray& value) {
    XChangeProperty(display(), window, atom(property), atom(type), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.constData()), static_cast<int>(value.size()));
    XSync(display(), False);
}

// Xlib takes format-32 data as an array of long, so an unsigned long is passed as it is.
void TestClient::setCardinal(Window window, const char* property, unsigned long value) {
    XChangeProperty(display(), window, atom(property), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(display(), False);
}

void TestClient::setActiveWindow(Window window) {
    XChangeProperty(display(), root(), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&window), 1);
    XSync(display(), False);
}

void TestClient::removeActiveWindow() {
    XDeleteProperty(display(), root(), atom("_NET_ACTIVE_WINDOW"));
    XSync(display(), False);
}

// Queued events are drained first, then the thread sleeps in poll on the connection's descriptor
// for the time left. With a zero timeout only events XPending can already read are looked at.
bool TestClient::waitForEvent(const std::function<bool(const XEvent&)>& wanted, milliseconds timeout) {
    auto deadline = steady_clock::now() + timeout;
    XFlush(display());
    while (true) {
        while (XPending(display()) > 0) {
            XEvent event;
            XNextEvent(display(), &event);
            if (wanted(event))
                return true;
        }
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd readable{ConnectionNumber(display()), POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(left.count()));
    }
}

// For Control_L and v this presses Control then v and releases v then Control; XSync returns only
// once the server has processed the fakes.
void TestClient::typeChord(const std::vector<KeySym>& keys) {
    for (KeySym key : keys)
        XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), key), True, CurrentTime);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key)
        XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), *key), False, CurrentTime);
    XSync(display(), False);
}

void TestClient::tap(KeySym key) {
    typeChord({key});
}

// Locked modifier bits of the core keyboard, such as Caps Lock after a tap.
unsigned TestClient::lockedModifiers() {
    XkbStateRec state{};
    XkbGetState(display(), XkbUseCoreKbd, &state);
    return state.locked_mods;
}

} // namespace x11test
