#pragma once

#include "platform/host_names.h"

namespace murmelo::fake {

/// Names set by the test; both missing by default, so callers' fallbacks show.
class FakeHostNames : public HostNames {
public:
    std::optional<QString> computer;
    std::optional<QString> localHost;

    std::optional<QString> computerName() override { return computer; }
    std::optional<QString> localHostName() override { return localHost; }
};

} // namespace murmelo::fake
