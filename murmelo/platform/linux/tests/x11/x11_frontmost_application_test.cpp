/*
 * Tests X11FrontmostApplication against the shared Xvfb, with a TestClient acting as the window
 * manager. It names a window in _NET_ACTIVE_WINDOW on the root and describes it through WM_CLASS,
 * _NET_WM_PID, WM_CLIENT_MACHINE and title properties. describe() flattens each result into one
 * string, so a whole lookup is compared at once. The fixture hands the backend a fixed local host
 * name, so WM_CLIENT_MACHINE matching is checked without the real one. TearDown deletes the
 * active-window property, so no test starts with a window still named.
 */
#include "platform/linux/x11_frontmost_application.h"

#include "xvfb.h"

#include <QCoreApplication>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include "test_client.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace murmelo::linux_platform {
namespace {

// "nothing" for no application, otherwise pid, name and id with "-" for each unset part, e.g. only
// a pid of 4242 gives "pid 4242, name -, id -".
std::string describe(const std::optional<RunningApplication>& application) {
    if (!application)
        return "nothing";
    auto part = [](const auto& value) {
        if (!value)
            return std::string("-");
        // QString parts are shown as text and the numeric pid through std::to_string; the branch
        // not taken is not instantiated for that type.
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, QString>)
            return value->toStdString();
        else
            return std::to_string(*value);
    };
    return "pid " + part(application->processIdentifier) + ", name " + part(application->localizedName) + ", id " +
           part(application->bundleIdentifier);
}

/// The test plays the window manager: it makes windows and names one of them active on the root window.
class X11FrontmostApplicationTest : public ::testing::Test {
protected:
    std::unique_ptr<x11test::TestClient> wm;
    std::unique_ptr<X11FrontmostApplication> frontmost;

    void SetUp() override {
        REQUIRE_X_SERVER();
        wm = std::make_unique<x11test::TestClient>(x11test::sharedServer().display());
        ASSERT_TRUE(wm->ok());
        // A fixed local host name that the WM_CLIENT_MACHINE values below are matched against.
        frontmost = std::make_unique<X11FrontmostApplication>(x11test::sharedServer().display(), "desk-7");
    }

    void TearDown() override {
        // SetUp may have stopped before wm was made or connected.
        if (wm && wm->ok())
            wm->removeActiveWindow();
    }

    void setClass(Window window, const char* instance, const char* className) {
        // The first member is the instance and the second the class; the tests expect the name
        // from the class and the id from the instance.
        XClassHint hint{const_cast<char*>(instance), const_cast<char*>(className)};
        XSetClassHint(wm->display(), window, &hint);
        XSync(wm->display(), False);
    }
};

// Covers both no _NET_ACTIVE_WINDOW property at all and one that names None.
TEST_F(X11FrontmostApplicationTest, NothingWithoutAWindowManagerThatNamesTheActiveWindow) {
    EXPECT_EQ(describe(frontmost->frontmostApplication()), "nothing");
    wm->setActiveWindow(None);
    EXPECT_EQ(describe(frontmost->frontmostApplication()), "nothing") << "no window is active";
}

TEST_F(X11FrontmostApplicationTest, TheActiveWindowsProcessAndClass) {
    Window window = wm->createWindow();
    setClass(window, "murmelo-probe", "MurmeloProbe");
    wm->setCardinal(window, "_NET_WM_PID", 4242);
    wm->setTextProperty(window, "WM_CLIENT_MACHINE", "STRING", "desk-7.lab.example.org");
    wm->setTextProperty(window, "_NET_WM_NAME", "UTF8_STRING", "Probe – a title");
    wm->setActiveWindow(window);
    // The pid comes from _NET_WM_PID, the name from the class rather than the title, and a machine
    // name whose first label is the local host name counts as this machine.
    EXPECT_EQ(describe(frontmost->frontmostApplication()), "pid 4242, name MurmeloProbe, id murmelo-probe");
}

// Without WM_CLASS the name comes from _NET_WM_NAME, read as UTF-8 and preferred over WM_NAME.
TEST_F(X11FrontmostApplicationTest, FallsBackFromClassToTitles) {
    Window utf8Title = wm->createWindow();
    wm->setTextProperty(utf8Title, "_NET_WM_NAME", "UTF8_STRING", "Grüße ✓");
    wm->setTextProperty(utf8Title, "WM_NAME", "STRING", "ignored");
    wm->setActiveWindow(utf8Title);
    EXPECT_EQ(describe(frontmost->frontmostApplication()), "pid -, name Grüße ✓, id -");

    Window latin1Title = wm->createWindow();
    // WM_NAME of type STRING is read as Latin-1, so byte \xe9 is shown as é.
    wm->setTextProperty(latin1Title, "WM_NAME", "STRING", "Caf\xe9");
    wm->setActiveWindow(latin1Title);
    EXPECT_EQ(describe(frontmost->frontmostApplication()), "pid -, name Café, id -");

    // With no class, title or pid, every part is unset, but the window is still reported.
    Window bare = wm->createWindow();
    wm->setActiveWindow(bare);
    EXPECT_EQ(describe(frontmost->frontmostApplication()), "pid -, name -, id -")
        << "a window that says nothing about itself is still a window in front";
}

TEST_F(X11FrontmostApplicationTest, AWindowOfAnotherMachineIsNothingToPasteInto) {
    Window window = wm->createWindow();
    setClass(window, "xterm", "XTerm");
    wm->setCardinal(window, "_NET_WM_PID", 4242);
    wm->setActiveWindow(window);
    const std::string here = "pid 4242, name XTerm, id xterm";
    struct Case {
        const char* localHostName;
        const char* type; // of WM_CLIENT_MACHINE; nullptr: unset
        QByteArray machine;
        std::string expected;
    };
    // Going by these cases: an unset machine counts as local; the first label is compared
    // case-insensitively, also for non-ASCII letters and Latin-1 STRING bytes; a label that only
    // starts with the host name does not match; COMPOUND_TEXT is never taken as this machine.
    const Case cases[] = {
        {"desk-7", nullptr, {}, here}, // many local programs never set it
        {"desk-7", "STRING", "desk-7.lab.example.org", here},
        {"desk-7", "STRING", "build-server", "nothing"},
        {"desk-7", "UTF8_STRING", "DESK-7", here},
        {"desk-7", "UTF8_STRING", "build-server.example.org", "nothing"},
        {"desk-7", "UTF8_STRING", "büro-rechner", "nothing"},
        {"Büro-Rechner", "UTF8_STRING", "büro-rechner.fritz.box", here},
        {"büro-rechner", "UTF8_STRING", "büro-rechner-2", "nothing"},
        {"büro-rechner", "STRING", "B\xdcRO-RECHNER", here}, // Latin-1
        {"desk-7", "COMPOUND_TEXT", "desk-7", "nothing"},    // cannot be shown to be this machine
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.localHostName) + ", " + (c.type ? c.type : "unset") + " " + c.machine.toStdString());
        if (c.type)
            wm->setTextProperty(window, "WM_CLIENT_MACHINE", c.type, c.machine);
        else
            XDeleteProperty(wm->display(), window, XA_WM_CLIENT_MACHINE);
        XSync(wm->display(), False);
        // A fresh lookup per case, made with that case's local host name, after the XSync above
        // has applied the property.
        X11FrontmostApplication lookup(x11test::sharedServer().display(), c.localHostName);
        EXPECT_EQ(describe(lookup.frontmostApplication()), c.expected);
    }
}

TEST_F(X11FrontmostApplicationTest, AnActiveWindowThatIsGoneIsNothing) {
    Window window = wm->createWindow();
    setClass(window, "gone", "Gone");
    wm->setActiveWindow(window);
    // The root still names the destroyed window, so the lookup reads properties of a window the
    // server no longer has.
    XDestroyWindow(wm->display(), window);
    XSync(wm->display(), False);
    EXPECT_EQ(describe(frontmost->frontmostApplication()), "nothing");
    // The failed lookup left the connection usable.
    Window next = wm->createWindow();
    setClass(next, "next", "Next");
    wm->setActiveWindow(next);
    EXPECT_EQ(describe(frontmost->frontmostApplication()), "pid -, name Next, id next");
}

TEST_F(X11FrontmostApplicationTest, OurOwnQtWindowIsRecognisedByItsProcess) {
    // What the paste step relies on to leave Murmelo's own windows alone.
    QWindow window;
    window.resize(50, 50);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 20000));
    // On xcb, winId is the X window id, so the root can name Qt's window as active.
    wm->setActiveWindow(static_cast<Window>(window.winId()));
    // Qt names this machine in WM_CLIENT_MACHINE, so the backend must know this machine's real name.
    X11FrontmostApplication here(x11test::sharedServer().display());
    auto application = here.frontmostApplication();
    ASSERT_TRUE(application) << describe(application);
    EXPECT_EQ(application->processIdentifier, QCoreApplication::applicationPid()) << describe(application);
}

TEST(X11FrontmostApplicationWithoutServer, IsNothing) {
    REQUIRE_X_SERVER();
    // A display the test expects no server to answer, so the lookup gives nothing rather than
    // failing.
    X11FrontmostApplication frontmost(":9971");
    EXPECT_FALSE(frontmost.frontmostApplication());
}

} // namespace
} // namespace murmelo::linux_platform
