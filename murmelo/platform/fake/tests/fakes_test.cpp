// The fakes promise what the real backends promise, where engine tests lean on it: the first network reading on
// start, nothing from an unavailable source, no action for a taken shortcut, typed settings, refusals that change
// nothing.

#include "platform/fake/fake_frontmost_application.h"
#include "platform/fake/fake_host_names.h"
#include "platform/fake/fake_hotkey.h"
#include "platform/fake/fake_login_item.h"
#include "platform/fake/fake_network_path_monitor.h"
#include "platform/fake/fake_paste_keys.h"
#include "platform/fake/fake_power_events.h"

#include <gtest/gtest.h>
#include <vector>

namespace murmelo::fake {
namespace {

// Turns a UTF-8 literal into a QString so the expected failure text compares directly with the
// fake's QString error.
QString q(const char* text) {
    return QString::fromUtf8(text);
}

TEST(FakeNetworkPathMonitor, StartReportsTheKnownPathThenEveryChange) {
    FakeNetworkPathMonitor monitor;
    NetworkPath wifi;
    wifi.status = NetworkPath::Status::satisfied;
    wifi.interfaceTypes = {NetworkPath::InterfaceType::wifi};
    // No handler exists yet, so this path is only stored; start() must deliver it once, which is
    // why exactly one report follows.
    monitor.setPath(wifi);

    std::vector<NetworkPath> reports;
    monitor.start([&](const NetworkPath& path) { reports.push_back(path); });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].usesInterfaceType(NetworkPath::InterfaceType::wifi));

    // A default NetworkPath, whose status the test expects to be unsatisfied, still goes to the
    // handler, taking the reports to two.
    monitor.setPath(NetworkPath{});
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].status, NetworkPath::Status::unsatisfied);
    EXPECT_EQ(monitor.currentPath(), NetworkPath{});
}

TEST(FakePowerEvents, ReportsOnlyToAnObserverAndOnlyWhatIsAvailable) {
    FakePowerEvents power;
    std::vector<PowerEvents::Event> events;
    power.sleep(); // before anyone observes: lost, as with the real buses
    power.observe([&](PowerEvents::Event event) { events.push_back(event); });
    // With screen events off, screensSleep() reaches nobody while sleep and wake still pass, so
    // only those two arrive, in that order.
    power.screensAvailable = false;
    power.screensSleep();
    power.sleep();
    power.wake();
    EXPECT_EQ(events, (std::vector{PowerEvents::Event::willSleep, PowerEvents::Event::didWake}));
}

TEST(FakeHotkey, ATakenShortcutNeverRunsTheAction) {
    FakeHotkey hotkey;
    int presses = 0;
    // With `taken` the fake stores an empty action and leaves registered false, so the first press
    // runs nothing.
    hotkey.answer = Hotkey::Registration::taken;
    EXPECT_EQ(hotkey.registerHotkey([&] { ++presses; }), Hotkey::Registration::taken);
    hotkey.press();
    hotkey.answer = Hotkey::Registration::registered;
    EXPECT_EQ(hotkey.registerHotkey([&] { ++presses; }), Hotkey::Registration::registered);
    hotkey.press();
    // After this, press() finds no registration, so presses stays at 1 from the single press while
    // registered, and registrations counts both calls.
    hotkey.unregisterHotkey();
    hotkey.press();
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(hotkey.registrations, 2);
}

TEST(FakePasteKeys, AnUntrustedProcessPastesNothing) {
    FakePasteKeys keys;
    keys.trusted = false;
    EXPECT_FALSE(keys.postPaste());
    // grantOnRequest makes requestTrust() set trusted at once, standing in for the user agreeing
    // in the prompt.
    keys.grantOnRequest = true;
    keys.requestTrust();
    EXPECT_TRUE(keys.isTrusted());
    EXPECT_TRUE(keys.postPaste());
    // Trusted but without keys, postPaste() returns false before counting, so pastes stays at 1.
    keys.keysAvailable = false;
    EXPECT_FALSE(keys.postPaste());
    EXPECT_EQ(keys.pastes, 1);
    EXPECT_EQ(keys.trustRequests, 1);
}

TEST(FakeLoginItem, ARefusedChangeLeavesTheStatus) {
    FakeLoginItem item;
    ASSERT_TRUE(item.registerItem().ok());
    // From here each request fails with this text: unregisterItem() still appends false to
    // requests but leaves enabled true from the earlier register.
    item.failure = q("Couldn't write the autostart entry");
    auto refused = item.unregisterItem();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), q("Couldn't write the autostart entry"));
    EXPECT_TRUE(item.isEnabled());
    EXPECT_EQ(item.requests, (QList<bool>{true, false}));
}

} // namespace
} // namespace murmelo::fake
