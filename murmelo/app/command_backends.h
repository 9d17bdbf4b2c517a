#pragma once

#include "app/user_folders.h"
#include "platform/host_names.h"

#include <functional>
#include <memory>

namespace murmelo::app {

/// The real backends the commands need, picked by the composition root.
struct CommandBackends {
    SettingsOpener openSettings;
    std::function<std::unique_ptr<HostNames>()> hostNames;
};

} // namespace murmelo::app
