#pragma once

#include "platform/host_names.h"

namespace murmelo::fake {

/// Names set by the test; both missing by default, so callers' fallbacks show. The name counts as announced until
/// the test says otherwise.
class FakeHostNames : public HostNames {
public:
    std::optional<QString> computer;
    std::optional<QString> localHost;
    bool announced = true;

    std::optional<QString> computerName() override { return computer; }
    std::optional<QString> localHostName() override { return localHost; }
    bool localNameAnnounced() override { return announced; }
};

} // namespace murmelo::fake
