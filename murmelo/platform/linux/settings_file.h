#pragma once

// The user's settings file (INI, read and written through QSettings), kept private: device names and times are
// nobody else's business, and the local API's token will live here too.

#include "harbor/result.h"

#include <QSettings>
#include <QString>
#include <filesystem>
#include <memory>
#include <optional>

namespace murmelo::linux_platform {

struct SettingsFile {
    std::unique_ptr<QSettings> settings;
    /// Set when the file found there could not be used and was renamed out of the way: one sentence for the user
    /// that names both files.
    std::optional<QString> keptAside;
};

/// Opens the settings at `file`. Its folder is made 0700 (or tightened to it) and the file 0600, whatever the
/// umask, so that QSettings, which keeps a file's mode when it rewrites it, never widens them. A file that is
/// not a regular file (a symbolic link above all, which QSettings would write through), or that QSettings cannot
/// parse, is renamed to "<name>.unreadable-<UTC time>" and never overwritten; the settings then start empty.
/// Errors, each naming the path and the system's reason: the folder or the file cannot be made, tightened or
/// renamed.
harbor::Result<SettingsFile, QString> openSettingsFile(const std::filesystem::path& file);

} // namespace murmelo::linux_platform
