/*
 * Reports this process, with its pid and display name, when a QGuiApplication exists and one of
 * its windows has focus. Otherwise it returns an empty RunningApplication rather than nullopt.
 */
#include "platform/linux/wayland_frontmost_application.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <unistd.h>

namespace murmelo::linux_platform {

std::optional<RunningApplication> WaylandFrontmostApplication::frontmostApplication() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && QGuiApplication::focusWindow()) {
        RunningApplication self;
        self.processIdentifier = static_cast<qint64>(::getpid());
        self.localizedName = QGuiApplication::applicationDisplayName();
        return self;
    }
    return RunningApplication{};
}

} // namespace murmelo::linux_platform
