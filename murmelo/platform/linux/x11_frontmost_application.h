#pragma once

#include "platform/frontmost_application.h"

#include <QByteArray>
#include <array>
#include <memory>

namespace murmelo::linux_platform {

class X11Connection;

/// The window the window manager calls active (_NET_ACTIVE_WINDOW on the root window), and the application
/// behind it: the process from _NET_WM_PID, the name from WM_CLASS, else from the window's title. Without a
/// window manager that publishes the active window (or without X at all) there is nothing to report.
class X11FrontmostApplication : public FrontmostApplication {
public:
    /// Connects to `displayName` ($DISPLAY when empty) on first use. `localHostName` is this machine's host name:
    /// a window whose WM_CLIENT_MACHINE names another machine has a process identifier that means nothing here.
    explicit X11FrontmostApplication(QByteArray displayName = {}, QByteArray localHostName = {});
    ~X11FrontmostApplication() override;

    std::optional<RunningApplication> frontmostApplication() override;

private:
    QByteArray displayName_;
    QByteArray localHostName_;
    std::unique_ptr<X11Connection> connection_;
    bool tried_ = false;
    std::array<unsigned long, 4> atoms_{}; // the X atoms the lookup reads, interned with the connection
};

} // namespace murmelo::linux_platform
