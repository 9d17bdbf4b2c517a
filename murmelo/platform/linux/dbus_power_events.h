#pragma once

#include "platform/power_events.h"

#include <QDBusConnection>
#include <QObject>

namespace murmelo::linux_platform {

/// Sleep and wake from the login manager's PrepareForSleep signal on the system bus (true before sleeping, false
/// after waking); screens going dark and back from the screensaver's ActiveChanged signal on the session bus,
/// under its freedesktop and its GNOME name. A bus that cannot be reached never reports, and says so.
class DBusPowerEvents : public QObject, public PowerEvents {
    Q_OBJECT

public:
    explicit DBusPowerEvents(QDBusConnection systemBus = QDBusConnection::systemBus(),
                             QDBusConnection sessionBus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    void observe(Handler handler) override;
    /// The system bus is connected and the login manager is running or can be started on it.
    bool sleepEventsAvailable() const override;
    /// The session bus is connected and a screensaver is running or can be started on it.
    bool screenEventsAvailable() const override;

private Q_SLOTS:
    void prepareForSleep(bool sleeping);
    void screenSaverActiveChanged(bool active);

private:
    void report(Event event);

    QDBusConnection systemBus_;
    QDBusConnection sessionBus_;
    bool sleepSubscribed_ = false;
    bool screensSubscribed_ = false;
    std::optional<bool> screensDark_;
    Handler handler_;
};

} // namespace murmelo::linux_platform
