/*
 * Tests X11PasteKeys, which posts a Control+V keystroke for pasting. On the shared Xvfb, a test
 * client creates and focuses a window, then records the key events that window receives and checks
 * their exact order and that v carried Control. Two more tests use a private Xvfb started without
 * the XTEST extension, and a display with no server. In both, the keys are not trusted, postPaste
 * fails and, with no server, a reason is given.
 */
#include "platform/linux/x11_paste_keys.h"

#include "xvfb.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "test_client.h"

#include <X11/keysym.h>

namespace murmelo::linux_platform {
namespace {

/// A display nobody serves: connecting fails at once.
const QByteArray noServer = ":9971";

TEST(X11PasteKeys, PostsControlVToTheFocusedWindow) {
    REQUIRE_X_SERVER();
    x11test::TestClient client(x11test::sharedServer().display());
    ASSERT_TRUE(client.ok());
    Window window = client.createWindow();
    // Focus must be on the test window before posting, since the keys go to whichever window holds
    // focus.
    XSetInputFocus(client.display(), window, RevertToParent, CurrentTime);
    XSync(client.display(), False);

    X11PasteKeys keys(x11test::sharedServer().display());
    ASSERT_TRUE(keys.isTrusted());
    EXPECT_TRUE(keys.unavailableReason().isEmpty());
    ASSERT_TRUE(keys.postPaste());

    std::vector<std::string> seen;
    bool pastedV = false;
    bool done = client.waitForEvent([&](const XEvent& event) {
        if (event.type != KeyPress && event.type != KeyRelease)
            return false;
        XKeyEvent key = event.xkey;
        // Index 0 gives the unshifted keysym, so the press of v reads as XK_v whatever the
        // modifiers.
        KeySym symbol = XLookupKeysym(&key, 0);
        seen.push_back(std::string(event.type == KeyPress ? "press " : "release ") + XKeysymToString(symbol));
        if (event.type == KeyPress && symbol == XK_v && event.xkey.window == window)
            pastedV = (event.xkey.state & ControlMask) != 0;
        // Waiting ends on Control's release, the last of the four expected events.
        return event.type == KeyRelease && symbol == XK_Control_L;
    });
    ASSERT_TRUE(done) << "the chord never ended";
    EXPECT_TRUE(pastedV) << "v arrived without Control";
    // Order matters: Control must be down before v is pressed and released after v.
    EXPECT_EQ(seen, (std::vector<std::string>{"press Control_L", "press v", "release v", "release Control_L"}));
}

TEST(X11PasteKeys, AServerWithoutXtestIsNotTrusted) {
    REQUIRE_X_SERVER();
    x11test::Xvfb plain;
    // "-extension XTEST" starts this server with XTEST turned off.
    ASSERT_TRUE(plain.start({QStringLiteral("-extension"), QStringLiteral("XTEST")})) << plain.error().toStdString();
    X11PasteKeys keys(plain.display());
    EXPECT_FALSE(keys.isTrusted());
    EXPECT_FALSE(keys.postPaste());
    // Asking for trust cannot add the missing extension, so the keys stay untrusted.
    keys.requestTrust();
    EXPECT_FALSE(keys.isTrusted());
}

TEST(X11PasteKeys, WithoutADisplayNothingIsTrusted) {
    REQUIRE_X_SERVER();
    X11PasteKeys keys(noServer);
    EXPECT_FALSE(keys.isTrusted());
    EXPECT_FALSE(keys.postPaste());
    EXPECT_FALSE(keys.unavailableReason().isEmpty()) << "the user is told what would give a way to paste";
}

} // namespace
} // namespace murmelo::linux_platform
