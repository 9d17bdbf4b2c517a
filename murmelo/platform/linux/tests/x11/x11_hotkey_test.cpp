/*
 * Tests X11Hotkey on a shared Xvfb server, with a second client, `other`, that both types keys and
 * plays a competing application. Each test registers an action that counts presses. It then either
 * types Control+Alt+Super+D through the second client and waits for the count, or grabs the same
 * chord itself and expects BadAccess. TearDown destroys the hotkey first, then turns off Caps Lock
 * and Num Lock and drops every grab the second client holds, since later tests share the server.
 * Tests that change the keymap with setxkbmap put it back before they end.
 */
#include "platform/linux/x11_hotkey.h"

#include "xvfb.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

#include "test_client.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace murmelo::linux_platform {
namespace {

// Xvfb's keymap puts Alt on Mod1, Num Lock on Mod2 and Super on Mod4.
constexpr unsigned chord = ControlMask | Mod1Mask | Mod4Mask;
// Num Lock adds Mod2 to an event's state, so the chord has four variants to grab: plain, with
// Lock, with Mod2, and with both, as the loop in the first test checks.
constexpr unsigned numLock = Mod2Mask;

class X11HotkeyTest : public ::testing::Test {
protected:
    std::unique_ptr<x11test::TestClient> other;
    std::unique_ptr<X11Hotkey> hotkey;
    int presses = 0;

    void SetUp() override {
        REQUIRE_X_SERVER();
        other = std::make_unique<x11test::TestClient>(x11test::sharedServer().display());
        ASSERT_TRUE(other->ok());
        hotkey = std::make_unique<X11Hotkey>(x11test::sharedServer().display());
    }

    void TearDown() override {
        hotkey.reset();
        if (other && other->ok()) {
            // Leave every lock off and every grab released for the next test on this server.
            if (other->lockedModifiers() & LockMask)
                other->tap(XK_Caps_Lock);
            if (other->lockedModifiers() & numLock)
                other->tap(XK_Num_Lock);
            // AnyKey with AnyModifier on the root drops every grab this client holds there,
            // including those taken through grabByOther.
            XUngrabKey(other->display(), AnyKey, AnyModifier, other->root());
            XSync(other->display(), False);
        }
    }

    Hotkey::Registration registerCountingPresses() {
        return hotkey->registerHotkey([this] { ++presses; });
    }

    /// The BadAccess (or 0) another application meets when it grabs Control+Alt+Super+D with `locks` on.
    int grabByOther(unsigned locks) {
        KeyCode d = XKeysymToKeycode(other->display(), XK_d);
        // Per the comment above, the trap yields BadAccess when some client already holds this
        // exact key and modifier combination, and 0 when the grab succeeded.
        return other->connection().trap(
            [&] { XGrabKey(other->display(), d, chord | locks, other->root(), False, GrabModeAsync, GrabModeAsync); });
    }

    void pressChord() { other->typeChord({XK_Control_L, XK_Alt_L, XK_Super_L, XK_d}); }

    /// Changes the server's keyboard layout as the desktop's settings would.
    void setLayout(const QStringList& arguments) {
        QProcess setxkbmap;
        setxkbmap.start(QStandardPaths::findExecutable(QStringLiteral("setxkbmap")),
                        QStringList{QStringLiteral("-display"), QString::fromUtf8(x11test::sharedServer().display())} +
                            arguments);
        // Waits at most 20 s; a missing executable, a timeout or a nonzero exit fails the test and
        // prints setxkbmap's stderr.
        ASSERT_TRUE(setxkbmap.waitForFinished(20000) && setxkbmap.exitCode() == 0)
            << "setxkbmap (package x11-xkb-utils, which Xvfb needs) failed: "
            << setxkbmap.readAllStandardError().toStdString();
    }

    bool waitForPresses(int count) {
        // Polls for up to 20 s and returns false if the count never reaches `count`.
        return QTest::qWaitFor([&] { return presses >= count; }, 20000);
    }
};

TEST_F(X11HotkeyTest, TheChordIsOursWithEveryLockVariant) {
    ASSERT_EQ(registerCountingPresses(), Hotkey::Registration::registered);
    for (unsigned locks : {0u, static_cast<unsigned>(LockMask), numLock, LockMask | numLock})
        EXPECT_EQ(grabByOther(locks), BadAccess) << "another client could take the chord with locks " << locks;
}

TEST_F(X11HotkeyTest, AChordHeldByAnotherApplicationIsReportedTaken) {
    // The other application takes only the Num Lock variant, so the hotkey gets three variants and
    // fails on the fourth.
    ASSERT_EQ(grabByOther(numLock), 0);
    EXPECT_EQ(registerCountingPresses(), Hotkey::Registration::taken);
    // The variants we did get were given back: the other application can take them too.
    EXPECT_EQ(grabByOther(0), 0);
    EXPECT_EQ(grabByOther(LockMask), 0);

    // Once the other client lets go, the Num Lock variant is free and a second registration gets
    // all four.
    XUngrabKey(other->display(), AnyKey, AnyModifier, other->root());
    XSync(other->display(), False);
    EXPECT_EQ(registerCountingPresses(), Hotkey::Registration::registered)
        << "free again once the other application lets go";
}

TEST_F(X11HotkeyTest, APressRunsTheActionWhateverTheLocks) {
    ASSERT_EQ(registerCountingPresses(), Hotkey::Registration::registered);
    pressChord();
    ASSERT_TRUE(waitForPresses(1));

    other->tap(XK_Caps_Lock);
    ASSERT_TRUE(other->lockedModifiers() & LockMask) << "Caps Lock did not lock; the test would prove nothing";
    pressChord();
    ASSERT_TRUE(waitForPresses(2)) << "with Caps Lock";

    other->tap(XK_Num_Lock);
    ASSERT_TRUE(other->lockedModifiers() & numLock);
    pressChord();
    ASSERT_TRUE(waitForPresses(3)) << "with Caps Lock and Num Lock";

    // Unlocking Caps leaves Num Lock alone, the last of the four lock combinations.
    other->tap(XK_Caps_Lock);
    pressChord();
    ASSERT_TRUE(waitForPresses(4)) << "with Num Lock";
}

TEST_F(X11HotkeyTest, WorksInASecondKeyboardLayout) {
    // With a second layout active, X reports the layout group in the event's state beside the modifiers.
    setLayout({QStringLiteral("-layout"), QStringLiteral("us,ru")});
    // Group 1 is the second layout in "us,ru"; the group bits then sit in the event state beside
    // the modifiers.
    ASSERT_TRUE(XkbLockGroup(other->display(), XkbUseCoreKbd, 1));
    XSync(other->display(), False);
    XkbStateRec state{};
    XkbGetState(other->display(), XkbUseCoreKbd, &state);
    ASSERT_EQ(state.group, 1) << "the second layout is not active; the test would prove nothing";

    ASSERT_EQ(registerCountingPresses(), Hotkey::Registration::registered);
    pressChord();
    EXPECT_TRUE(waitForPresses(1));

    // Returns to group 0 so later tests type in the first layout.
    XkbLockGroup(other->display(), XkbUseCoreKbd, 0);
    XSync(other->display(), False);
}

TEST_F(X11HotkeyTest, FollowsDWhenTheLayoutMovesIt) {
    ASSERT_EQ(registerCountingPresses(), Hotkey::Registration::registered);
    KeyCode before = XKeysymToKeycode(other->display(), XK_d);
    setLayout({QStringLiteral("-layout"), QStringLiteral("us"), QStringLiteral("-variant"), QStringLiteral("dvorak")});
    // A fresh client, so that its idea of the keymap is the new one.
    other = std::make_unique<x11test::TestClient>(x11test::sharedServer().display());
    ASSERT_NE(XKeysymToKeycode(other->display(), XK_d), before) << "D did not move; the test would prove nothing";

    // The backend hears of the new layout in its own time; presses before that reach nobody.
    bool asked = false;
    // Up to 20 presses, one second apart, give the backend about 20 s to move its grab to D's new
    // keycode.
    for (int attempt = 0; attempt < 20 && !asked; ++attempt) {
        pressChord();
        asked = QTest::qWaitFor([&] { return presses > 0; }, 1000);
    }
    EXPECT_TRUE(asked) << "the chord stayed on the key where D used to be";
    // Back to the plain us layout so later tests find D where they expect it.
    setLayout({QStringLiteral("-layout"), QStringLiteral("us")});
}

TEST_F(X11HotkeyTest, OtherChordsDoNotAsk) {
    ASSERT_EQ(registerCountingPresses(), Hotkey::Registration::registered);
    // One chord lacks Super and the other adds Shift; neither is the exact chord, so neither may
    // count.
    other->typeChord({XK_Control_L, XK_Alt_L, XK_d});
    other->typeChord({XK_Control_L, XK_Alt_L, XK_Super_L, XK_Shift_L, XK_d});
    // Events arrive in order: once this last press is counted, everything before it has been judged.
    pressChord();
    ASSERT_TRUE(waitForPresses(1));
    // A further 100 ms gives a late, wrongly counted press time to show before the count is
    // checked.
    QTest::qWait(100);
    EXPECT_EQ(presses, 1);
}

TEST_F(X11HotkeyTest, HoldingTheChordAsksOnce) {
    ASSERT_EQ(registerCountingPresses(), Hotkey::Registration::registered);
    Display* display = other->display();
    auto code = [&](KeySym key) { return XKeysymToKeycode(display, key); };
    // Repeat is turned on so that holding D makes the server send repeated presses, which the
    // hotkey must not count again.
    XAutoRepeatOn(display);
    for (KeySym key : {XK_Control_L, XK_Alt_L, XK_Super_L, XK_d})
        XTestFakeKeyEvent(display, code(key), True, CurrentTime);
    XSync(display, False);
    // Long past the server's repeat delay (660 ms in Xvfb), so D repeats many times while held.
    QTest::qWait(2000);
    for (KeySym key : {XK_d, XK_Super_L, XK_Alt_L, XK_Control_L})
        XTestFakeKeyEvent(display, code(key), False, CurrentTime);
    XSync(display, False);
    pressChord();
    // Two counts: one for the held chord however often D repeated, and one for the fresh press.
    ASSERT_TRUE(waitForPresses(2));
    QTest::qWait(100);
    EXPECT_EQ(presses, 2) << "one for the held chord, one for the press after it";
}

TEST_F(X11HotkeyTest, UnregisteringGivesTheChordBack) {
    ASSERT_EQ(registerCountingPresses(), Hotkey::Registration::registered);
    hotkey->unregisterHotkey();
    // The plain variant is grabbable again, so unregistering gave it up.
    ASSERT_EQ(grabByOther(0), 0);
    Window root = other->root();
    pressChord();
    KeyCode d = XKeysymToKeycode(other->display(), XK_d);
    // The press has to reach the other client on its root window, showing that the grab now
    // belongs to it.
    EXPECT_TRUE(other->waitForEvent([&](const XEvent& event) {
        return event.type == KeyPress && event.xkey.keycode == d && event.xkey.root == root;
    })) << "the press went to the application that holds the chord now";
    QTest::qWait(100);
    EXPECT_EQ(presses, 0);
}

TEST_F(X11HotkeyTest, RegisteringAgainReplacesTheAction) {
    // The first action fails the test if it ever runs, so the second registration must replace it.
    ASSERT_EQ(hotkey->registerHotkey([] { ADD_FAILURE() << "the replaced action ran"; }),
              Hotkey::Registration::registered);
    ASSERT_EQ(registerCountingPresses(), Hotkey::Registration::registered);
    pressChord();
    ASSERT_TRUE(waitForPresses(1));
}

TEST(X11HotkeyWithoutServer, IsUnavailable) {
    REQUIRE_X_SERVER();
    // No server answers on ":9971", so connecting fails.
    X11Hotkey hotkey(":9971");
    EXPECT_EQ(hotkey.registerHotkey([] {}), Hotkey::Registration::unavailable);
    EXPECT_FALSE(hotkey.unavailableReason().isEmpty()) << "the user is told what would give a shortcut";
    // Unregistering a hotkey that never registered must just return.
    hotkey.unregisterHotkey();
}

} // namespace
} // namespace murmelo::linux_platform
