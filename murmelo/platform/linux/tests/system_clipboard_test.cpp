/*
 * Tests chooseClipboardRoute's pick among x11, qt, wlCopy and none from a Qt platform name and
 * whether Wayland and wl-copy are present. Then the tests drive SystemClipboard's wlCopy route
 * against a shell script in a temporary directory that poses as wl-copy. The script records its
 * arguments and standard input to files that each test compares. Cases cover failing, killed,
 * missing and hanging programs, a background child outliving the script, default construction from
 * PATH and WAYLAND_DISPLAY, and the qt and none routes writing nothing without a GUI.
 */
#include "platform/linux/system_clipboard.h"

#include "testsupport/scoped_variable.h"
#include "testsupport/temp_dir.h"

#include "text_literal.h"

#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>

namespace murmelo::linux_platform {
namespace {

using namespace std::chrono_literals;

using test_text::q;

// name becomes the test's name; platform is the Qt platform name passed in; wayland and wlCopy say
// whether each is available.
struct RouteCase {
    const char* name;
    const char* platform;
    bool wayland;
    bool wlCopy;
    ClipboardRoute expected;
};

class ChooseClipboardRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ChooseClipboardRoute, PrefersRealClipboardsAndNeverAPrivateOne) {
    const RouteCase& c = GetParam();
    EXPECT_EQ(chooseClipboardRoute(q(c.platform), c.wayland, c.wlCopy), c.expected);
}

// The table expects "xcb" to give x11 even under Wayland, and "wayland" or "wayland-egl" to give
// qt. Empty, "offscreen" or "minimal" gives wlCopy only when both Wayland and wl-copy are present,
// else none.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseClipboardRoute,
    ::testing::Values(RouteCase{"x11", "xcb", false, false, ClipboardRoute::x11},
                      RouteCase{"x11UnderWayland", "xcb", true, true, ClipboardRoute::x11},
                      RouteCase{"qtWayland", "wayland", true, true, ClipboardRoute::qt},
                      RouteCase{"qtWaylandEgl", "wayland-egl", true, false, ClipboardRoute::qt},
                      RouteCase{"headlessUnderWayland", "", true, true, ClipboardRoute::wlCopy},
                      RouteCase{"waylandWithoutWlCopy", "", true, false, ClipboardRoute::none},
                      RouteCase{"offscreenIsPrivate", "offscreen", true, true, ClipboardRoute::wlCopy},
                      RouteCase{"offscreenWithoutWayland", "offscreen", false, true, ClipboardRoute::none},
                      RouteCase{"minimal", "minimal", false, false, ClipboardRoute::none},
                      RouteCase{"nothing", "", false, false, ClipboardRoute::none}),
    [](const auto& info) { return std::string(info.param.name); });

/// A stand-in for wl-copy: a shell script that records its arguments and standard input, then behaves as told.
class WlCopyTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // These initialisers call path(), which uses dir, declared first.
    QString program = path("wl-copy");
    QString received = path("received");
    QString arguments = path("arguments");

    QString path(const char* name) { return QString::fromStdString((dir / name).string()); }

    void writeProgram(const QByteArray& behaviour) {
        QFile file(program);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Each argument goes on its own line into the arguments file, standard input is copied
        // into received, and then the given behaviour runs. The paths sit in single quotes.
        file.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + arguments.toUtf8() + "'\ncat > '" + received.toUtf8() +
                   "'\n" + behaviour + "\n");
        file.close();
        // The owner's execute bit lets the script be run as a program.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QByteArray contents(const QString& name) {
        QFile file(name);
        // An empty array when the file is missing, e.g. when the script never ran.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(WlCopyTest, HandsTheTextOverAsUtf8PlainText) {
    writeProgram("exit 0");
    SystemClipboard clipboard(ClipboardRoute::wlCopy, program, 10s);
    QString text = q("Grüße · from the “Watch”\nline two ✓");
    EXPECT_TRUE(clipboard.writeText(text));
    EXPECT_EQ(contents(received), text.toUtf8());
    // Two arguments, "--type" and "text/plain;charset=utf-8", each followed by the newline printf
    // adds.
    EXPECT_EQ(contents(arguments), "--type\ntext/plain;charset=utf-8\n");
}

TEST_F(WlCopyTest, FailsWhenWlCopyFailsOrIsMissing) {
    writeProgram("echo 'Failed to connect to a Wayland server' >&2; exit 1");
    EXPECT_FALSE(SystemClipboard(ClipboardRoute::wlCopy, program, 10s).writeText(q("text")));
    // The script kills itself, so it ends by a signal rather than with an exit code.
    writeProgram("kill -9 $$");
    EXPECT_FALSE(SystemClipboard(ClipboardRoute::wlCopy, program, 10s).writeText(q("text")));
    EXPECT_FALSE(SystemClipboard(ClipboardRoute::wlCopy, path("no-such-program"), 10s).writeText(q("text")));
}

TEST_F(WlCopyTest, GivesUpOnAWlCopyThatHangs) {
    writeProgram("exec sleep 30");
    QElapsedTimer elapsed;
    elapsed.start();
    // A 300 ms timeout against a 30 s sleep; the 5 s bound leaves slack for a slow machine.
    EXPECT_FALSE(SystemClipboard(ClipboardRoute::wlCopy, program, 300ms).writeText(q("text")));
    EXPECT_LT(elapsed.elapsed(), 5000) << "waited " << elapsed.elapsed() << " ms";
}

TEST_F(WlCopyTest, ADaemonLeftBehindDoesNotHoldTheWriteUp) {
    // The real wl-copy forks a child that keeps serving the clipboard after the parent exits.
    writeProgram("(sleep 5 &) ; exit 0");
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(SystemClipboard(ClipboardRoute::wlCopy, program, 10s).writeText(q("text")));
    EXPECT_LT(elapsed.elapsed(), 5000) << "waited " << elapsed.elapsed() << " ms";
}

using testsupport::ScopedVariable;

TEST_F(WlCopyTest, AWaylandSessionWithoutAQtClipboardUsesTheWlCopyOnThePath) {
    writeProgram("exit 0");
    // The temporary directory goes first on PATH, so the script is found as wl-copy before any
    // installed one.
    const QByteArray searchPath =
        QFile::encodeName(QString::fromStdString(dir.path().string())) + ':' + qgetenv("PATH");
    ScopedVariable path("PATH", searchPath.constData());
    ScopedVariable wayland("WAYLAND_DISPLAY", "wayland-test");
    // This program has no Qt GUI, as murmelo --headless without an X display: wl-copy is the only way in.
    SystemClipboard clipboard;
    // The default constructor picks its route from the environment set above.
    ASSERT_EQ(clipboard.route(), ClipboardRoute::wlCopy);
    QString text = q("Dictated on the Watch \u00b7 \u2026");
    EXPECT_TRUE(clipboard.writeText(text));
    EXPECT_EQ(contents(received), text.toUtf8());
}

TEST(SystemClipboardWithoutGui, WritesNothingWithoutAClipboard) {
    // This program has a QCoreApplication only: there is no Qt clipboard, so the qt route cannot succeed.
    EXPECT_FALSE(SystemClipboard(ClipboardRoute::qt, {}, 1s).writeText(q("text")));
    EXPECT_FALSE(SystemClipboard(ClipboardRoute::none, {}, 1s).writeText(q("text")));
}

} // namespace
} // namespace murmelo::linux_platform
