/*
 * Checks DBusPowerEvents against a private dbus-daemon. Helper connections claim the login manager
 * and screensaver service names and send their signals, and a separate receiver connection owns
 * the object under test. Every connection is made through connect(), which records its name so
 * that TearDown can drop it before the daemon stops. observed() installs a callback that appends
 * to events, and next() spins Qt's event loop until one more event arrives, so each expectation
 * checks the events in the order the signals were sent. On machines without dbus-daemon, every
 * fixture test is skipped.
 */
#include "platform/linux/dbus_power_events.h"

#include "private_bus.h"

#include "text_literal.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace murmelo::linux_platform {
namespace {

using Event = PowerEvents::Event;

using test_text::q;

// Gives next() a readable text for each event, so a failed EXPECT_EQ prints a name; a value
// outside the four cases gives "?".
const char* name(Event event) {
    switch (event) {
    case Event::willSleep:
        return "willSleep";
    case Event::didWake:
        return "didWake";
    case Event::screensDidSleep:
        return "screensDidSleep";
    case Event::screensDidWake:
        return "screensDidWake";
    }
    return "?";
}

/// A private message bus of our own, standing in for both the system and the session bus; the test's other
/// connections play the login manager and the screensavers.
class DBusPowerEventsTest : public ::testing::Test {
protected:
    testbus::PrivateBus bus;
    QString address;
    QStringList connectionNames;
    // Every event the observer delivered, in arrival order; next() reads new entries from it by
    // index.
    std::vector<Event> events;

    // GTEST_SKIP in SetUp stops the test body from running, so machines without dbus-daemon report
    // a skip rather than a failure.
    void SetUp() override {
        if (!testbus::PrivateBus::installed())
            GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
        ASSERT_TRUE(bus.start()) << bus.error().toStdString();
        address = bus.address();
    }

    // Qt keeps a named connection registered until disconnectFromBus, and connectToBus with an
    // existing name returns the old connection, so each name is dropped here before the daemon
    // goes away.
    void TearDown() override {
        for (const QString& connection : connectionNames)
            QDBusConnection::disconnectFromBus(connection);
        bus.stop();
    }

    // The connection name is built from the role alone, so two calls with the same role in one
    // test would get the same connection back.
    QDBusConnection connect(const char* role) {
        QString connectionName = q("power-test-") + q(role);
        connectionNames.append(connectionName);
        QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName);
        EXPECT_TRUE(bus.isConnected()) << role << ": " << bus.lastError().message().toStdString();
        return bus;
    }

    /// A connection that owns `service` on the bus.
    QDBusConnection service(const char* role, const char* service) {
        QDBusConnection bus = connect(role);
        EXPECT_TRUE(bus.registerService(q(service))) << service;
        return bus;
    }

    // The one receiver connection is passed for both buses, and the observer is installed before
    // the object is returned, so no later signal can slip past events.
    std::unique_ptr<DBusPowerEvents> observed() {
        QDBusConnection bus = connect("receiver");
        auto power = std::make_unique<DBusPowerEvents>(bus, bus);
        power->observe([this](Event event) { events.push_back(event); });
        return power;
    }

    // Sends one boolean as the signal's argument; the sending connection's unique name is what the
    // receiver sees as the sender, and that is how a name owner is told apart from any other
    // connection.
    static void emitSignal(QDBusConnection& bus, const char* path, const char* interface, const char* member,
                           bool value) {
        QDBusMessage signal = QDBusMessage::createSignal(q(path), q(interface), q(member));
        signal << value;
        ASSERT_TRUE(bus.send(signal));
    }

    /// Waits for the next event and returns its name.
    std::string next() {
        // Only an event past the current count ends the wait; on a timeout, the returned text
        // matches no event name, so the caller's EXPECT_EQ fails and prints it.
        std::size_t seen = events.size();
        if (!QTest::qWaitFor([&] { return events.size() > seen; }, 20000))
            return "nothing within 20 s";
        return name(events[seen]);
    }
};

// The impostor sends the same PrepareForSleep on the login manager's path before the owner does;
// accepting it would leave three events instead of two. True maps to willSleep and false to
// didWake.
TEST_F(DBusPowerEventsTest, SleepAndWakeComeFromTheLoginManagerOnly) {
    QDBusConnection login = service("logind", "org.freedesktop.login1");
    QDBusConnection impostor = connect("impostor");
    auto power = observed();
    // Also a round trip on the receiver's connection, so that its subscriptions are in place.
    EXPECT_TRUE(power->sleepEventsAvailable());

    emitSignal(impostor, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", true);
    emitSignal(login, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", true);
    EXPECT_EQ(next(), "willSleep");
    emitSignal(login, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", false);
    EXPECT_EQ(next(), "didWake");
    EXPECT_EQ(events.size(), 2u) << "the impostor's signal was taken for the login manager's";
}

// The sequence is sleep, wake, sleep. The GNOME false after the freedesktop false repeats a state
// already reported and must add nothing, while the following true is a change, so exactly three
// events remain.
TEST_F(DBusPowerEventsTest, ScreensaverUnderEitherNameReportsEachChangeOnce) {
    QDBusConnection freedesktop = service("freedesktop", "org.freedesktop.ScreenSaver");
    QDBusConnection gnome = service("gnome", "org.gnome.ScreenSaver");
    auto power = observed();
    EXPECT_TRUE(power->screenEventsAvailable());

    // GNOME announces one change under both names.
    emitSignal(gnome, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", true);
    emitSignal(freedesktop, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", true);
    EXPECT_EQ(next(), "screensDidSleep");
    emitSignal(freedesktop, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", false);
    EXPECT_EQ(next(), "screensDidWake");
    emitSignal(gnome, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", false);
    emitSignal(gnome, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", true);
    EXPECT_EQ(next(), "screensDidSleep");
    ASSERT_EQ(events.size(), 3u);
}

// Availability is asked again after org.gnome.ScreenSaver appears, without rebuilding the object,
// and the screen query turns true while the sleep query stays false.
TEST_F(DBusPowerEventsTest, ServicesThatAreNotRunningAreUnavailable) {
    auto power = observed();
    EXPECT_FALSE(power->sleepEventsAvailable());
    EXPECT_FALSE(power->screenEventsAvailable());

    // A screensaver that starts after us is heard all the same.
    QDBusConnection gnome = service("gnome", "org.gnome.ScreenSaver");
    EXPECT_TRUE(power->screenEventsAvailable());
    EXPECT_FALSE(power->sleepEventsAvailable());
    emitSignal(gnome, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", true);
    EXPECT_EQ(next(), "screensDidSleep");
}

// A socket path that cannot exist makes the connection fail. The object must still build, report
// neither kind of event as available and never call the observer.
TEST(DBusPowerEventsWithoutBus, SaysItCannotReport) {
    QDBusConnection missing = QDBusConnection::connectToBus(q("unix:path=/nonexistent/bus"), q("power-test-missing"));
    ASSERT_FALSE(missing.isConnected());
    DBusPowerEvents power(missing, missing);
    int events = 0;
    power.observe([&](PowerEvents::Event) { ++events; });
    EXPECT_FALSE(power.sleepEventsAvailable());
    EXPECT_FALSE(power.screenEventsAvailable());
    QDBusConnection::disconnectFromBus(q("power-test-missing"));
    EXPECT_EQ(events, 0);
}

} // namespace
} // namespace murmelo::linux_platform
