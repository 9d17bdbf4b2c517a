#include "app/user_folders.h"

#include "app/command_line.h"
#include "harbor/files.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace murmelo::app {

// Nothing may be made relative to the working folder, nor under "/" (where Qt puts a missing home): without a
// home folder Murmelo stops before it opens or creates anything.
UserFolders userFoldersOrExit() {
    std::string home = harbor::files::homeFolder().value_or(std::filesystem::path()).string();
    // Qt reads $HOME alone; it must find the same folder as everything else here.
    if (!home.empty())
        ::setenv("HOME", home.c_str(), 1);
    auto fromEnvironment = [](const char* name) -> std::optional<std::filesystem::path> {
        const char* value = std::getenv(name);
        if (value && value[0] == '/') // relative values count as unset
            return std::filesystem::path(value);
        return std::nullopt;
    };
    auto data = fromEnvironment("XDG_DATA_HOME");
    auto config = fromEnvironment("XDG_CONFIG_HOME");
    if (!data || !config) {
        struct stat status {};
        if (home.empty())
            fail(QStringLiteral("there is no home folder for this user ($HOME is not set and the user database "
                                "names none); Murmelo keeps its settings, notes and pairing there"));
        if (::stat(home.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            fail(QStringLiteral("the home folder ") + QString::fromStdString(home) +
                 QStringLiteral(" does not exist; Murmelo keeps its settings, notes and pairing there"));
        if (!data)
            data = std::filesystem::path(home) / ".local" / "share";
        if (!config)
            config = std::filesystem::path(home) / ".config";
        // Qt and the data helpers read the environment themselves; they must land in the same folders.
        ::setenv("XDG_DATA_HOME", data->c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config->c_str(), 1);
    }
    return UserFolders{*data, *config / "Murmelo" / "Murmelo.ini"};
}

void Settings::report(ActivityLog& log) const {
    if (keptAside)
        log.add(ActivityEvent::Level::warning, QStringLiteral("Settings file kept aside"), *keptAside);
}

} // namespace murmelo::app
