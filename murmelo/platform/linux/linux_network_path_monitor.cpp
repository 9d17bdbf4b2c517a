/*
 * Works out the current network path from two sources and reports it to a handler.
 * defaultRouteInterfaces parses the /proc route tables for interfaces that carry a default route;
 * systemInterfaces joins those with Qt's interface list and sysfs type hints; pathFromInterfaces
 * reduces the facts to a status and interface types. When a QNetworkInformation backend with
 * reachability loads, pathFromNetworkInformation gives its view, and combinePaths prefers it while
 * borrowing any interface types it lacks. start() wires the backend's signals and a poll timer to
 * update(), which calls the handler only when the combined path differs from the last one.
 */
#include "platform/linux/linux_network_path_monitor.h"

#include <QFile>
#include <QFileInfo>

namespace murmelo::linux_platform {
namespace {

using InterfaceType = NetworkPath::InterfaceType;

// The kernel writes these flags in hex in the Flags column; a route counts only if it is up and
// not a reject route.
constexpr unsigned routeUp = 0x0001;     // RTF_UP
constexpr unsigned routeReject = 0x0200; // RTF_REJECT

bool parseHex(const QByteArray& text, unsigned& value) {
    bool ok = false;
    value = text.toUInt(&ok, 16);
    return ok;
}

// Order matters: a wwan device is cellular whatever Qt calls it, and the sysfs wireless hint is
// checked before Qt's Ethernet type, so a Wi-Fi card that Qt reports as Ethernet still comes out
// as wifi.
InterfaceType typeOf(const InterfaceFacts& facts) {
    if (facts.mobileBroadband)
        return InterfaceType::cellular;
    if (facts.wireless || facts.type == QNetworkInterface::Wifi)
        return InterfaceType::wifi;
    if (facts.type == QNetworkInterface::Ethernet)
        return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

QByteArray readSmallFile(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // /proc files report no size; read until the end.
    return file.readAll();
}

} // namespace

QSet<QString> defaultRouteInterfaces(const QByteArray& ipv4Routes, const QByteArray& ipv6Routes) {
    QSet<QString> names;
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the first line is a header.
    const QList<QByteArray> ipv4Lines = ipv4Routes.split('\n');
    // Starts at 1 to skip the header; simplified() collapses tabs and runs of spaces into single
    // spaces before the split.
    for (qsizetype i = 1; i < ipv4Lines.size(); ++i) {
        QList<QByteArray> fields = ipv4Lines[i].simplified().split(' ');
        unsigned flags = 0;
        // Lines with fewer than eight fields, including the empty one after the trailing newline,
        // or with unreadable flags are skipped.
        if (fields.size() < 8 || !parseHex(fields[3], flags))
            continue;
        // A default route has destination and mask both zero. Example: flags 0003 (up, gateway)
        // pass; 0201 has the reject bit and is skipped.
        if (fields[1] == "00000000" && fields[7] == "00000000" && (flags & routeUp) && !(flags & routeReject))
            names.insert(QString::fromUtf8(fields[0]));
    }
    // Destination PrefixLength Source PrefixLength NextHop Metric RefCount Use Flags Iface; no header. The
    // kernel keeps rejecting default routes on lo for unreachable destinations.
    for (const QByteArray& line : ipv6Routes.split('\n')) {
        QList<QByteArray> fields = line.simplified().split(' ');
        unsigned flags = 0;
        if (fields.size() < 10 || !parseHex(fields[8], flags))
            continue;
        // The destination is 32 hex zeros with prefix length 00, which is ::/0; the same up and
        // not-reject test applies.
        if (fields[0] == QByteArray(32, '0') && fields[1] == "00" && (flags & routeUp) && !(flags & routeReject) &&
            fields[9] != "lo")
            names.insert(QString::fromUtf8(fields[9]));
    }
    return names;
}

NetworkPath pathFromInterfaces(const QList<InterfaceFacts>& interfaces) {
    QList<const InterfaceFacts*> usable, routed;
    for (const InterfaceFacts& facts : interfaces) {
        // Only interfaces that are up, running, not loopback and holding at least one address
        // count; any one of them makes the path satisfied.
        if (!facts.up || !facts.running || facts.loopback || !facts.hasAddress)
            continue;
        usable.append(&facts);
        if (facts.defaultRoute)
            routed.append(&facts);
    }
    NetworkPath path;
    if (usable.isEmpty())
        return path;
    path.status = NetworkPath::Status::satisfied;
    // Types come from the default-route interfaces when there are any, else from every usable one,
    // each type listed once in first-seen order. Example: a routed eth0 plus a usable wlan0
    // without a default route gives [wiredEthernet] only.
    for (const InterfaceFacts* facts : routed.isEmpty() ? usable : routed) {
        InterfaceType type = typeOf(*facts);
        if (!path.interfaceTypes.contains(type))
            path.interfaceTypes.append(type);
    }
    // From interface facts alone, only cellular marks the path expensive.
    path.isExpensive = path.usesInterfaceType(InterfaceType::cellular);
    return path;
}

std::optional<NetworkPath> pathFromNetworkInformation(QNetworkInformation::Reachability reachability,
                                                      QNetworkInformation::TransportMedium medium, bool metered) {
    using Reachability = QNetworkInformation::Reachability;
    using Medium = QNetworkInformation::TransportMedium;
    NetworkPath path;
    switch (reachability) {
    // Unknown yields nothing, so combinePaths falls back entirely to the interface view;
    // Disconnected is trusted and returns a default-constructed path with no interface types.
    case Reachability::Unknown:
        return std::nullopt;
    case Reachability::Disconnected:
        return path;
    case Reachability::Local:
    // Local and Site reachability count as satisfied, just like Online.
    case Reachability::Site:
    case Reachability::Online:
        path.status = NetworkPath::Status::satisfied;
        break;
    }
    switch (medium) {
    case Medium::WiFi:
        path.interfaceTypes = {InterfaceType::wifi};
        break;
    case Medium::Ethernet:
        path.interfaceTypes = {InterfaceType::wiredEthernet};
        break;
    case Medium::Cellular:
        path.interfaceTypes = {InterfaceType::cellular};
        break;
    case Medium::Bluetooth:
        path.interfaceTypes = {InterfaceType::other};
        break;
    // An unknown medium leaves interfaceTypes empty, and combinePaths then fills it from the
    // interfaces.
    case Medium::Unknown:
        break;
    }
    path.isExpensive = metered;
    return path;
}

NetworkPath combinePaths(const std::optional<NetworkPath>& fromNetworkInformation, const NetworkPath& fromInterfaces) {
    if (!fromNetworkInformation)
        return fromInterfaces;
    NetworkPath path = *fromNetworkInformation;
    // The backend's status always wins; interface types and cellular cost are borrowed only when
    // it reports satisfied without naming a medium. Example: satisfied, Unknown medium and not
    // metered, combined with interfaces [cellular], gives [cellular] expensive.
    if (path.status == NetworkPath::Status::satisfied && path.interfaceTypes.isEmpty()) {
        path.interfaceTypes = fromInterfaces.interfaceTypes;
        path.isExpensive = path.isExpensive || fromInterfaces.isExpensive;
    }
    return path;
}

QList<InterfaceFacts> LinuxNetworkPathMonitor::systemInterfaces() {
    // Both route tables are read once per call, and each interface is then looked up by name.
    QSet<QString> routed = defaultRouteInterfaces(readSmallFile(QStringLiteral("/proc/net/route")),
                                                  readSmallFile(QStringLiteral("/proc/net/ipv6_route")));
    QList<InterfaceFacts> list;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& interface : all) {
        InterfaceFacts facts;
        facts.name = interface.name();
        facts.up = interface.flags().testFlag(QNetworkInterface::IsUp);
        facts.running = interface.flags().testFlag(QNetworkInterface::IsRunning);
        facts.loopback = interface.flags().testFlag(QNetworkInterface::IsLoopBack);
        facts.hasAddress = !interface.addressEntries().isEmpty();
        facts.type = interface.type();
        QString sys = QStringLiteral("/sys/class/net/") + interface.name();
        // sysfs marks wireless devices with a wireless or phy80211 entry; DEVTYPE=wwan in uevent
        // marks mobile broadband.
        facts.wireless = QFileInfo::exists(sys + QStringLiteral("/wireless")) ||
                         QFileInfo::exists(sys + QStringLiteral("/phy80211"));
        facts.mobileBroadband = readSmallFile(sys + QStringLiteral("/uevent")).contains("DEVTYPE=wwan");
        facts.defaultRoute = routed.contains(interface.name());
        list.append(facts);
    }
    return list;
}

LinuxNetworkPathMonitor::LinuxNetworkPathMonitor() : LinuxNetworkPathMonitor(Options{}) {}

LinuxNetworkPathMonitor::LinuxNetworkPathMonitor(Options options) : options_(std::move(options)) {
    // An injected interface source replaces the live one; either way, it is called on every
    // update.
    if (!options_.interfaces)
        options_.interfaces = systemInterfaces;
}

QString LinuxNetworkPathMonitor::networkInformationBackend() const {
    // Empty until start() has loaded a backend.
    return information_ ? information_->backendName() : QString();
}

void LinuxNetworkPathMonitor::start(Handler handler) {
    handler_ = std::move(handler);
    // Setup runs only while the poll timer is inactive, so later start() calls just replace the
    // handler and report afresh.
    if (!poll_.isActive()) {
        if (options_.useNetworkInformation &&
            QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
            information_ = QNetworkInformation::instance();
        if (information_) {
            // The connections use poll_ as their context, so they end when the timer is destroyed.
            QObject::connect(information_, &QNetworkInformation::reachabilityChanged, &poll_, [this] { update(); });
            QObject::connect(information_, &QNetworkInformation::transportMediumChanged, &poll_, [this] { update(); });
            QObject::connect(information_, &QNetworkInformation::isMeteredChanged, &poll_, [this] { update(); });
        }
        // Qt's backends may not notice every change (GLib's names no medium), so the interfaces are polled too.
        QObject::connect(&poll_, &QTimer::timeout, &poll_, [this] { update(); });
        poll_.start(options_.pollInterval);
    }
    // Clearing path_ makes the update() below report even an unchanged path, so each start() hands
    // the new handler a current path.
    path_.reset();
    update();
}

void LinuxNetworkPathMonitor::update() {
    std::optional<NetworkPath> fromInformation;
    if (information_)
        fromInformation = pathFromNetworkInformation(information_->reachability(), information_->transportMedium(),
                                                     information_->isMetered());
    NetworkPath path = combinePaths(fromInformation, pathFromInterfaces(options_.interfaces()));
    // The handler sees only changes; polls that find the same path stay silent.
    if (path_ == path)
        return;
    path_ = path;
    if (handler_)
        handler_(path);
}

} // namespace murmelo::linux_platform
