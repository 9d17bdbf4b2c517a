#pragma once

#include <QList>
#include <functional>
#include <optional>

namespace murmelo {

/// How the computer can reach the network right now.
struct NetworkPath {
    enum class Status {
        satisfied,          ///< a usable network is up
        unsatisfied,        ///< no network can be used
        requiresConnection, ///< a network is available once a connection is brought up
    };
    enum class InterfaceType { wifi, wiredEthernet, cellular, loopback, other };

    Status status = Status::unsatisfied;
    /// The kinds of interface the path uses, the preferred first; empty when unsatisfied or unknown.
    QList<InterfaceType> interfaceTypes;
    /// Traffic costs money or is capped (a metered connection, a phone's hotspot).
    bool isExpensive = false;
    /// The user asked to save data on this network.
    bool isConstrained = false;

    bool usesInterfaceType(InterfaceType type) const { return interfaceTypes.contains(type); }

    bool operator==(const NetworkPath&) const = default;
};

/// Watches the network path. Changes arrive on the main thread.
class NetworkPathMonitor {
public:
    using Handler = std::function<void(const NetworkPath&)>;

    virtual ~NetworkPathMonitor() = default;

    /// Starts watching and reports to `handler`: the first reading before it returns, then each change. Calling it
    /// again replaces the handler and reports the current reading again.
    virtual void start(Handler handler) = 0;

    /// The latest reading; nothing before the first.
    virtual std::optional<NetworkPath> currentPath() const = 0;
};

} // namespace murmelo
