// The X11 tests run against a private Xvfb that this program starts before anything connects: Qt's clipboard
// needs a QGuiApplication on the xcb platform, and that connects to its display when it is made.

#include "xvfb.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

namespace x11test {
namespace {

Xvfb server;
QString problem;

} // namespace

const Xvfb& sharedServer() {
    return server;
}
const QString& sharedServerProblem() {
    return problem;
}
bool xvfbMissing() {
    return !Xvfb::installed();
}

} // namespace x11test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS(); // test discovery needs no server

    if (!x11test::server.start())
        x11test::problem = x11test::server.error();
    if (!x11test::problem.isEmpty()) {
        QCoreApplication app(argc, argv);
        return RUN_ALL_TESTS();
    }
    ::setenv("DISPLAY", x11test::server.display().constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
