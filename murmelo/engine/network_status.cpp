/*
 * Turns each reading from a network path monitor into three properties: a short summary text, an
 * online flag, and a flag for Wi‑Fi or wired Ethernet. The constructor starts the monitor with
 * update() as its callback. update() emits pathUpdated for every reading, then emits each
 * property's change signal only when that value differs. It logs every summary change except the
 * first one away from checking().
 */
#include "engine/network_status.h"

namespace murmelo {

QString NetworkStatus::checking() {
    return QStringLiteral("Checking\u2026");
}

QString NetworkStatus::summaryOf(const NetworkPath& path) {
    using Type = NetworkPath::InterfaceType;
    // Offline wins before any interface is looked at; Wi‑Fi is tested ahead of Ethernet, so a path
    // that uses both reads as Wi‑Fi.
    if (path.status != NetworkPath::Status::satisfied)
        return QStringLiteral("Offline");
    if (path.usesInterfaceType(Type::wifi))
        return path.isExpensive ? QStringLiteral("Wi\u2011Fi \u00b7 personal hotspot") : QStringLiteral("Wi\u2011Fi");
    if (path.usesInterfaceType(Type::wiredEthernet))
        return QStringLiteral("Ethernet");
    if (path.usesInterfaceType(Type::cellular))
        return QStringLiteral("Cellular");
    return QStringLiteral("Other");
}

NetworkStatus::NetworkStatus(NetworkPathMonitor& monitor, ActivityLog& log, QObject* parent)
    : QObject(parent), log_(log) {
    monitor.start([this](const NetworkPath& path) { update(path); });
}

void NetworkStatus::update(const NetworkPath& path) {
    using Type = NetworkPath::InterfaceType;
    Q_EMIT pathUpdated();
    bool online = path.status == NetworkPath::Status::satisfied;
    if (online != isOnline_) {
        isOnline_ = online;
        Q_EMIT isOnlineChanged();
    }
    // Wired Ethernet counts as Wi‑Fi for this flag, though summaryOf names it Ethernet.
    bool wifi = path.usesInterfaceType(Type::wifi) || path.usesInterfaceType(Type::wiredEthernet);
    if (wifi != onWiFi_) {
        onWiFi_ = wifi;
        Q_EMIT onWiFiChanged();
    }
    QString previous = summary_;
    QString next = summaryOf(path);
    if (next == previous)
        return;
    summary_ = next;
    Q_EMIT summaryChanged();
    // The first real reading after launch is not a change anyone needs to hear about.
    if (previous != checking())
        log_.add(ActivityEvent::Level::info, QStringLiteral("Network changed"), next);
}

} // namespace murmelo
