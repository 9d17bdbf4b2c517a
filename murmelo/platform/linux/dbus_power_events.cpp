/*
 * Turns D-Bus signals into power events. The constructor subscribes to the login manager's
 * PrepareForSleep on the system bus and to ActiveChanged under both screensaver names on the
 * session bus, and records whether each subscription took. The slots translate the signal's
 * boolean into an Event and pass it to report(), which forwards it to the handler set by
 * observe(). The availability queries combine those subscription flags with a live check that the
 * service is running or can be started.
 */
#include "platform/linux/dbus_power_events.h"

#include <QDBusConnectionInterface>

namespace murmelo::linux_platform {
namespace {

const QString loginManager = QStringLiteral("org.freedesktop.login1");
const QString freedesktopScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString gnomeScreenSaver = QStringLiteral("org.gnome.ScreenSaver");

// A service counts when it already has an owner or the bus daemon can start it on demand; a failed
// query yields false or an empty list, so it counts as unreachable.
bool reachable(const QDBusConnection& bus, const QString& service) {
    QDBusConnectionInterface* daemon = bus.interface();
    if (!daemon)
        return false;
    if (daemon->isServiceRegistered(service).value())
        return true;
    return daemon->activatableServiceNames().value().contains(service);
}

} // namespace

DBusPowerEvents::DBusPowerEvents(QDBusConnection systemBus, QDBusConnection sessionBus, QObject* parent)
    : QObject(parent), systemBus_(std::move(systemBus)), sessionBus_(std::move(sessionBus)) {
    // Subscriptions follow the service's owner, so a screensaver that starts after us is still heard.
    if (systemBus_.isConnected()) {
        sleepSubscribed_ = systemBus_.connect(loginManager, QStringLiteral("/org/freedesktop/login1"),
                                              QStringLiteral("org.freedesktop.login1.Manager"),
                                              QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    }
    if (sessionBus_.isConnected()) {
        bool freedesktop = sessionBus_.connect(freedesktopScreenSaver, QStringLiteral("/org/freedesktop/ScreenSaver"),
                                               freedesktopScreenSaver, QStringLiteral("ActiveChanged"), this,
                                               SLOT(screenSaverActiveChanged(bool)));
        bool gnome = sessionBus_.connect(gnomeScreenSaver, QStringLiteral("/org/gnome/ScreenSaver"), gnomeScreenSaver,
                                         QStringLiteral("ActiveChanged"), this, SLOT(screenSaverActiveChanged(bool)));
        // Screen events count as subscribed when either name's subscription succeeded, since both
        // feed the same slot.
        screensSubscribed_ = freedesktop || gnome;
    }
}

void DBusPowerEvents::observe(Handler handler) {
    handler_ = std::move(handler);
}

bool DBusPowerEvents::sleepEventsAvailable() const {
    return sleepSubscribed_ && reachable(systemBus_, loginManager);
}

bool DBusPowerEvents::screenEventsAvailable() const {
    return screensSubscribed_ &&
           (reachable(sessionBus_, freedesktopScreenSaver) || reachable(sessionBus_, gnomeScreenSaver));
}

// No state is kept here, so a repeated PrepareForSleep with the same value is reported again.
void DBusPowerEvents::prepareForSleep(bool sleeping) {
    report(sleeping ? Event::willSleep : Event::didWake);
}

void DBusPowerEvents::screenSaverActiveChanged(bool active) {
    // GNOME announces the change under both names; the second announcement is not news.
    if (screensDark_ == active)
        return;
    // screensDark_ starts empty, so the first ActiveChanged is always reported, whichever value it
    // carries.
    screensDark_ = active;
    report(active ? Event::screensDidSleep : Event::screensDidWake);
}

// Events that arrive before observe() has set a handler are dropped, not queued.
void DBusPowerEvents::report(Event event) {
    if (handler_)
        handler_(event);
}

} // namespace murmelo::linux_platform
