#pragma once

#include "platform/frontmost_application.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <memory>

namespace murmelo::linux_platform {

class X11Connection;

/// The window the window manager calls active (_NET_ACTIVE_WINDOW on the root window), and the application
/// behind it: the process from _NET_WM_PID, the name from WM_CLASS, else from the window's title. Without a
/// window manager that publishes the active window (or without X at all) there is nothing to report.
///
/// A window of a program running on another machine (X forwarding: its WM_CLIENT_MACHINE, STRING or UTF8_STRING,
/// names another host, or a host in an encoding this lookup cannot read) is reported as nothing either: the paste
/// chord must never reach it, and its process identifier means nothing here. A window that names no machine
/// counts as this machine's: many local programs leave WM_CLIENT_MACHINE unset.
class X11FrontmostApplication : public FrontmostApplication {
public:
    /// Connects to `displayName` ($DISPLAY when empty) on first use. `localHostName` is this machine's host name
    /// in UTF-8, the kernel's when empty; host names are compared by their first label, ignoring case.
    explicit X11FrontmostApplication(QByteArray displayName = {}, QByteArray localHostName = {});
    ~X11FrontmostApplication() override;

    std::optional<RunningApplication> frontmostApplication() override;

private:
    QByteArray displayName_;
    QString localMachine_; ///< the first label of this machine's host name
    std::unique_ptr<X11Connection> connection_;
    bool tried_ = false;
    std::array<unsigned long, 4> atoms_{}; // the X atoms the lookup reads, interned with the connection
};

} // namespace murmelo::linux_platform
