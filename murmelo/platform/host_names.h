#pragma once

#include <QString>
#include <optional>

namespace murmelo {

/// The names this computer goes by. Either may be missing; callers pick their own fallbacks.
class HostNames {
public:
    virtual ~HostNames() = default;

    /// The name people gave the computer ("Anna's Laptop"), else its host name. Never empty when present.
    virtual std::optional<QString> computerName() = 0;

    /// The single-label name the computer answers to on the local network, without ".local" ("annas-laptop").
    /// Never empty when present.
    virtual std::optional<QString> localHostName() = 0;

    /// Whether a name responder on this computer (mDNS, such as Avahi) announces localHostName() on the local
    /// network. False when none runs: devices then cannot find this computer by name.
    virtual bool localNameAnnounced() = 0;
};

} // namespace murmelo
