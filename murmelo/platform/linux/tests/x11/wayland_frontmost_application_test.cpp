#include "platform/linux/wayland_frontmost_application.h"

#include "xvfb.h"

#include <QGuiApplication>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>
#include <unistd.h>

namespace murmelo::linux_platform {
namespace {

// Wayland only tells a client about its own windows' focus; Qt reports it the same way on xcb, where a test can give
// a window the focus without a compositor.
TEST(WaylandFrontmostApplication, IsThisProcessExactlyWhileOneOfItsWindowsHasTheFocus) {
    REQUIRE_X_SERVER();
    WaylandFrontmostApplication frontmost;
    auto before = frontmost.frontmostApplication();
    ASSERT_TRUE(before.has_value()) << "some other application, so that the paste goes ahead";
    EXPECT_FALSE(before->processIdentifier.has_value());

    QWindow window;
    window.resize(200, 100);
    window.show();
    window.requestActivate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == &window; }, 10000))
        << "the window did not get the focus";
    auto ours = frontmost.frontmostApplication();
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours->processIdentifier, static_cast<qint64>(::getpid())) << "the paste must not come back to us";

    window.hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == nullptr; }, 10000));
    EXPECT_FALSE(frontmost.frontmostApplication()->processIdentifier.has_value());
}

} // namespace
} // namespace murmelo::linux_platform
