#pragma once

#include "platform/network_path.h"

#include <QNetworkInformation>
#include <QNetworkInterface>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>

namespace murmelo::linux_platform {

/// What the system says about one network interface, as far as the path depends on it.
struct InterfaceFacts {
    QString name;
    bool up = false;
    bool running = false; ///< the link has a carrier
    bool loopback = false;
    bool hasAddress = false;
    QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
    bool wireless = false; ///< the kernel has a wireless device behind it (Qt calls Wi-Fi "Ethernet" on Linux)
    bool mobileBroadband = false;
    bool defaultRoute = false; ///< a default route (IPv4 or IPv6) leaves through it

    bool operator==(const InterfaceFacts&) const = default;
};

/// The interfaces that a default route leaves through, from the text of /proc/net/route (IPv4) and of
/// /proc/net/ipv6_route; routes that are down or reject traffic do not count.
QSet<QString> defaultRouteInterfaces(const QByteArray& ipv4Routes, const QByteArray& ipv6Routes);

/// The path the interfaces give: satisfied when one is up, has a carrier and an address (loopback aside); it
/// uses the ones that carry a default route, or all usable ones when none does. Mobile broadband is expensive.
NetworkPath pathFromInterfaces(const QList<InterfaceFacts>& interfaces);

/// The path Qt's network information backend reports; nothing when it does not know whether there is a network.
/// Any reachability short of none is satisfied: a local network is enough to receive. Types stay empty when the
/// backend does not know the medium.
std::optional<NetworkPath> pathFromNetworkInformation(QNetworkInformation::Reachability reachability,
                                                      QNetworkInformation::TransportMedium medium, bool metered);

/// One reading from both sources: Qt's when it has one, with the interface types filled in from the interfaces
/// when Qt does not name a medium; else the interfaces' alone.
NetworkPath combinePaths(const std::optional<NetworkPath>& fromNetworkInformation, const NetworkPath& fromInterfaces);

/// The network path from Qt's network information (NetworkManager or GLib's monitor, whichever loads), checked
/// against the interfaces and routes, which it polls; with no backend loaded the interfaces alone decide. Paths
/// are never constrained (Linux has no "save data" setting to read) and never requiresConnection (nothing here
/// brings a connection up on demand).
class LinuxNetworkPathMonitor : public NetworkPathMonitor {
public:
    struct Options {
        bool useNetworkInformation = true;
        std::chrono::milliseconds pollInterval{3000};
        /// The interfaces as they are now; the system's by default.
        std::function<QList<InterfaceFacts>()> interfaces;
    };

    /// The system's interfaces, each with its sysfs facts and default routes.
    static QList<InterfaceFacts> systemInterfaces();

    LinuxNetworkPathMonitor();
    explicit LinuxNetworkPathMonitor(Options options);

    /// Reports the first reading before it returns.
    void start(Handler handler) override;
    std::optional<NetworkPath> currentPath() const override { return path_; }

    /// The name of Qt's backend in use, or empty when the interfaces alone decide.
    QString networkInformationBackend() const;

private:
    void update();

    Options options_;
    QTimer poll_;
    QNetworkInformation* information_ = nullptr;
    std::optional<NetworkPath> path_;
    Handler handler_;
};

} // namespace murmelo::linux_platform
