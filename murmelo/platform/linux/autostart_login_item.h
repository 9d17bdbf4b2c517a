#pragma once

#include "platform/login_item.h"

#include <QStringList>

namespace murmelo::linux_platform {

/// The Exec value of a desktop entry that runs `command` (program first): arguments quoted where the desktop
/// entry format reserves a character, "%" doubled so that nothing reads as a field code, and the line escaped
/// as a string value.
QString desktopExecValue(const QStringList& command);

/// The whole autostart entry that starts `command` at login.
QByteArray autostartEntry(const QStringList& command);

/// Whether an autostart entry's text lets the session start it: a [Desktop Entry] group with an Exec key, and
/// neither Hidden=true nor X-GNOME-Autostart-enabled=false (how desktops record "don't start this").
bool autostartEntryEnabled(const QByteArray& entry);

/// "autostart/murmelo.desktop" in $XDG_CONFIG_HOME when that is an absolute path, else in `home`/.config.
QString autostartFile(const QString& xdgConfigHome, const QString& home);

/// Open at login through an XDG autostart entry of the user's, which every desktop that follows the freedesktop
/// autostart rules reads at login.
class AutostartLoginItem : public LoginItem {
public:
    /// Starts `command` (program first) from the entry in `file`.
    AutostartLoginItem(QStringList command, QString file);
    /// This program (the AppImage file when it runs from one), with no arguments, from the user's autostart folder
    /// in $XDG_CONFIG_HOME as it is now.
    AutostartLoginItem();

    const QString& file() const { return file_; }

    bool isEnabled() override;
    /// Writes the entry atomically and durably, making the autostart folder if needed. An entry the user disabled
    /// is replaced. Fails with "Cannot write <file>: <the system's reason>" when the folder cannot be made or the
    /// entry cannot be written.
    harbor::Result<void, QString> registerItem() override;
    /// Removes the entry. Fails with "Cannot remove <file>: <the system's reason>".
    harbor::Result<void, QString> unregisterItem() override;

private:
    QStringList command_;
    QString file_;
};

} // namespace murmelo::linux_platform
