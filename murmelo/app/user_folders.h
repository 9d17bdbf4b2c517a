#pragma once
// Where this user's files live, and the settings file every mode of the program opens first.

#include "activity/activity_log.h"

#include <QSettings>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace murmelo::app {

/// Where this user's files live.
struct UserFolders {
    std::filesystem::path data;     ///< $XDG_DATA_HOME: journal, notes, pairing
    std::filesystem::path settings; ///< the settings file under $XDG_CONFIG_HOME
};

/// The folders from the environment, made absolute; exits when there is no home folder to put them in.
UserFolders userFoldersOrExit();

/// The settings file, private; one that could not be used was kept aside, and the log says so.
struct Settings {
    std::unique_ptr<QSettings> settings;
    std::optional<QString> keptAside;

    void report(ActivityLog& log) const;
};

/// Opens the settings file; exits when it can be neither used nor kept aside. The composition root picks how.
using SettingsOpener = std::function<Settings(const UserFolders& folders)>;

} // namespace murmelo::app
