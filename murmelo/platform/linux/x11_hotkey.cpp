#include "platform/linux/x11_hotkey.h"

#include "platform/linux/x11_connection.h"

#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>
#include <array>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace murmelo::linux_platform {
namespace {

Q_LOGGING_CATEGORY(x11HotkeyLog, "murmelo.hotkey")

/// The modifier bit that `keysym` sets in this server's modifier map (Alt, Super and Num Lock move between
/// Mod1..Mod5 with the keymap), else `fallback`, the usual bit.
unsigned modifierMask(Display* display, KeySym keysym, unsigned fallback) {
    KeyCode keycode = XKeysymToKeycode(display, keysym);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return fallback;
    unsigned mask = 0;
    for (int modifier = 0; modifier < 8 && keycode != 0; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (map->modifiermap[modifier * map->max_keypermod + i] == keycode)
                mask = 1u << modifier;
        }
    }
    XFreeModifiermap(map);
    return mask != 0 ? mask : fallback;
}

} // namespace

X11Hotkey::X11Hotkey(QByteArray displayName) : displayName_(std::move(displayName)) {}

X11Hotkey::~X11Hotkey() {
    unregisterHotkey();
}

Hotkey::Registration X11Hotkey::registerHotkey(Action action) {
    unregisterHotkey();
    if (!connection_)
        connection_ = X11Connection::open(displayName_);
    unavailable_ = !connection_ || XKeysymToKeycode(connection_->display(), XK_d) == 0;
    if (unavailable_)
        return Registration::unavailable;
    if (!grab())
        return Registration::taken;

    Display* display = connection_->display();
    // Holding the chord repeats KeyPress without KeyRelease in between when detectable auto-repeat is on; one
    // hold then asks once.
    connection_->trap([&] { XkbSetDetectableAutoRepeat(display, True, nullptr); });
    action_ = std::move(action);
    held_ = false;
    notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readEvents(); });
    // The trap's round trips may already have read events into Xlib's queue, where the notifier cannot see them.
    readEvents();
    return Registration::registered;
}

bool X11Hotkey::grab() {
    Display* display = connection_->display();
    Window root = DefaultRootWindow(display);
    keycode_ = XKeysymToKeycode(display, XK_d);
    if (keycode_ == 0)
        return false;
    modifiers_ = ControlMask | modifierMask(display, XK_Alt_L, Mod1Mask) | modifierMask(display, XK_Super_L, Mod4Mask);
    unsigned numLock = modifierMask(display, XK_Num_Lock, Mod2Mask);
    lockModifiers_ = LockMask | numLock;
    const std::array<unsigned, 4> variants{0u, LockMask, numLock, LockMask | numLock};

    int error = connection_->trap([&] {
        for (unsigned variant : variants)
            XGrabKey(display, static_cast<int>(keycode_), modifiers_ | variant, root, False, GrabModeAsync,
                     GrabModeAsync);
    });
    grabbed_ = true;
    if (error != 0) {
        // BadAccess for any variant: someone else holds that one. Half a chord is no use; give back the rest.
        ungrab();
        return false;
    }
    return true;
}

void X11Hotkey::followKeyboard() {
    Display* display = connection_->display();
    unsigned modifiers =
        ControlMask | modifierMask(display, XK_Alt_L, Mod1Mask) | modifierMask(display, XK_Super_L, Mod4Mask);
    unsigned locks = LockMask | modifierMask(display, XK_Num_Lock, Mod2Mask);
    if (XKeysymToKeycode(display, XK_d) == keycode_ && modifiers == modifiers_ && locks == lockModifiers_)
        return;
    ungrab();
    held_ = false;
    if (!grab())
        qCWarning(x11HotkeyLog, "Ctrl+Alt+Super+D is held by another application since the keyboard layout changed");
}

QString X11Hotkey::unavailableReason() {
    if (!unavailable_)
        return {};
    return QStringLiteral("Global shortcuts need an X11 session, or a desktop portal that offers them (KDE Plasma, "
                          "GNOME 48 or later); ask from Murmelo's window or menu instead.");
}

void X11Hotkey::unregisterHotkey() {
    notifier_.reset();
    action_ = {};
    if (grabbed_)
        ungrab();
}

void X11Hotkey::ungrab() {
    grabbed_ = false;
    Display* display = connection_->display();
    Window root = DefaultRootWindow(display);
    // Ungrabbing a combination held by another client does nothing to theirs, so every variant can go.
    connection_->trap([&] {
        for (unsigned variant : {0u, static_cast<unsigned>(LockMask), lockModifiers_ & ~LockMask, lockModifiers_})
            XUngrabKey(display, static_cast<int>(keycode_), modifiers_ | variant, root);
    });
}

void X11Hotkey::readEvents() {
    Display* display = connection_->display();
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            // A new layout may put D on another key, or Alt and Super on other modifier bits.
            if (grabbed_ && event.xmapping.request != MappingPointer)
                followKeyboard();
            continue;
        }
        if (event.type != KeyPress && event.type != KeyRelease)
            continue;
        if (event.xkey.keycode != keycode_)
            continue;
        // The grab holds the keyboard until D comes up, so its release reaches us whatever modifiers are left.
        if (event.type == KeyRelease) {
            held_ = false;
            continue;
        }
        // Only the eight modifier bits count: pointer buttons and the layout group may ride along in the state.
        constexpr unsigned modifierBits =
            ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
        if ((event.xkey.state & modifierBits & ~lockModifiers_) != modifiers_ || held_)
            continue;
        held_ = true;
        if (action_) {
            // A task of its own, so that the action may unregister or register again without pulling the
            // ground from under this loop.
            QTimer::singleShot(0, notifier_.get(), action_);
        }
    }
}

} // namespace murmelo::linux_platform
