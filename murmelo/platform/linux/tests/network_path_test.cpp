/*
 * Tests how the Linux network path monitor turns system facts into a NetworkPath.
 * defaultRouteInterfaces parses the IPv4 and IPv6 route tables, pathFromInterfaces maps
 * InterfaceFacts, and pathFromNetworkInformation maps Qt's reachability readings. combinePaths
 * merges the Qt reading with the interface reading. MonitorTest gives the monitor a polling
 * function that returns the fixture's interfaces list, so assigning that list between waits drives
 * the monitor through new readings. Paths are compared as describe() text, so a mismatch prints
 * both sides in full.
 */
#include "platform/linux/linux_network_path_monitor.h"

#include "text_literal.h"

#include <QTest>
#include <gtest/gtest.h>
#include <iostream>

namespace murmelo::linux_platform {
namespace {

using Type = NetworkPath::InterfaceType;
using Status = NetworkPath::Status;
using Reachability = QNetworkInformation::Reachability;
using Medium = QNetworkInformation::TransportMedium;

using test_text::q;

// The name arrays are indexed by enum value, so they must follow the enumerators' order and count.
// Types are printed in list order with a trailing blank each, e.g. "satisfied [wifi wiredEthernet
// ] expensive".
std::string describe(const NetworkPath& path) {
    static const char* const statuses[] = {"satisfied", "unsatisfied", "requiresConnection"};
    static const char* const types[] = {"wifi", "wiredEthernet", "cellular", "loopback", "other"};
    std::string text = statuses[static_cast<int>(path.status)];
    text += " [";
    for (Type type : path.interfaceTypes)
        text += std::string(types[static_cast<int>(type)]) + " ";
    text += "]";
    if (path.isExpensive)
        text += " expensive";
    if (path.isConstrained)
        text += " constrained";
    return text;
}

// Builds an expected path. isConstrained keeps its default, since no case here sets it.
NetworkPath path(Status status, QList<Type> types = {}, bool expensive = false) {
    NetworkPath result;
    result.status = status;
    result.interfaceTypes = std::move(types);
    result.isExpensive = expensive;
    return result;
}

// The header row is skipped. Among the IPv4 rows, only wlp2s0's first has an all-zero destination
// and mask with acceptable flags: docker0 and the second wlp2s0 row are subnet routes, and the
// trailing comments mark the eth9 and blk0 rows. In the IPv6 table, enp0s31f6 has the zero-prefix
// route, wlan1's row has a nonzero prefix, and lo is left out.
TEST(DefaultRouteInterfaces, ReadsBothRoutingTablesAndSkipsRoutesThatCarryNothing) {
    QByteArray ipv4 = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                      "wlp2s0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                      "wlp2s0\t0002A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
                      "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
                      "eth9\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n"  // not up
                      "blk0\t00000000\t00000000\t0201\t0\t0\t100\t00000000\t0\t0\t0\n"; // reject
    QByteArray ipv6 =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
        "00000064 00000001 00000000 00000003 enp0s31f6\n"
        "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
        "00000100 00000001 00000000 00000001   wlan1\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
        "ffffffff 00000001 00000000 00200200       lo\n";
    EXPECT_EQ(defaultRouteInterfaces(ipv4, ipv6), (QSet<QString>{q("wlp2s0"), q("enp0s31f6")}));
    // Empty or malformed tables yield an empty set instead of an error.
    EXPECT_TRUE(defaultRouteInterfaces({}, {}).isEmpty());
    EXPECT_TRUE(defaultRouteInterfaces("garbage\nmore garbage here\n", "x y z\n").isEmpty());
}

// Starts from an interface that is up, running and addressed; each helper below then changes
// single fields.
InterfaceFacts usable(const char* name, QNetworkInterface::InterfaceType type = QNetworkInterface::Ethernet) {
    InterfaceFacts facts;
    facts.name = q(name);
    facts.up = facts.running = facts.hasAddress = true;
    facts.type = type;
    return facts;
}

InterfaceFacts loopback() {
    InterfaceFacts facts = usable("lo", QNetworkInterface::Loopback);
    facts.loopback = true;
    return facts;
}

InterfaceFacts wifi(bool defaultRoute) {
    InterfaceFacts facts = usable("wlp2s0"); // Qt reports Linux Wi-Fi as Ethernet; sysfs knows better
    facts.wireless = true;
    facts.defaultRoute = defaultRoute;
    return facts;
}

InterfaceFacts wired(bool defaultRoute) {
    InterfaceFacts facts = usable("enp0s31f6");
    facts.defaultRoute = defaultRoute;
    return facts;
}

struct InterfacesCase {
    const char* name;
    QList<InterfaceFacts> interfaces;
    NetworkPath expected;
};

class PathFromInterfaces : public ::testing::TestWithParam<InterfacesCase> {};

TEST_P(PathFromInterfaces, UsesTheRoutedInterfaces) {
    EXPECT_EQ(describe(pathFromInterfaces(GetParam().interfaces)), describe(GetParam().expected));
}

// Takes the facts by value and clears one boolean through a pointer to member, so each case states
// which flag is missing.
InterfaceFacts without(InterfaceFacts facts, bool InterfaceFacts::*flag) {
    facts.*flag = false;
    return facts;
}

InterfaceFacts mobile() {
    InterfaceFacts facts = usable("wwan0", QNetworkInterface::Unknown);
    facts.mobileBroadband = true;
    facts.defaultRoute = true;
    return facts;
}

InterfaceFacts vpn() {
    InterfaceFacts facts = usable("tun0", QNetworkInterface::Unknown);
    facts.defaultRoute = true;
    return facts;
}

// Loopback never counts, and an interface must be up, running and addressed. Routed interfaces win
// over unrouted ones, and when none is routed, every usable one is used. Mobile broadband maps to
// cellular and marks the path expensive. A routed interface of unknown kind, like tun0, maps to
// other, and Qt's own Wifi type is recognised too.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathFromInterfaces,
    ::testing::Values(
        InterfacesCase{"nothing", {}, path(Status::unsatisfied)},
        InterfacesCase{"loopbackOnly", {loopback()}, path(Status::unsatisfied)},
        InterfacesCase{"wifiWithRoute", {loopback(), wifi(true)}, path(Status::satisfied, {Type::wifi})},
        InterfacesCase{"routedWiredBeatsUnroutedWifi",
                       {loopback(), wifi(false), wired(true)},
                       path(Status::satisfied, {Type::wiredEthernet})},
        InterfacesCase{"noRouteUsesAllUsable",
                       {wifi(false), wired(false)},
                       path(Status::satisfied, {Type::wifi, Type::wiredEthernet})},
        InterfacesCase{"noCarrier", {without(wired(true), &InterfaceFacts::running)}, path(Status::unsatisfied)},
        InterfacesCase{"down", {without(wifi(true), &InterfaceFacts::up)}, path(Status::unsatisfied)},
        InterfacesCase{"noAddress", {without(wired(true), &InterfaceFacts::hasAddress)}, path(Status::unsatisfied)},
        InterfacesCase{
            "mobileBroadbandIsExpensive", {wifi(false), mobile()}, path(Status::satisfied, {Type::cellular}, true)},
        InterfacesCase{"vpnCarriesTheRoute", {wifi(false), vpn()}, path(Status::satisfied, {Type::other})},
        InterfacesCase{
            "qtNamesWifi", {usable("wlan0", QNetworkInterface::Wifi)}, path(Status::satisfied, {Type::wifi})},
        InterfacesCase{
            "twoWiredOneType", {wired(true), usable("eth1")}, path(Status::satisfied, {Type::wiredEthernet})}),
    [](const auto& info) { return std::string(info.param.name); });

// expected is nullopt where the mapping must give no reading at all.
struct InformationCase {
    const char* name;
    Reachability reachability;
    Medium medium;
    bool metered;
    std::optional<NetworkPath> expected;
};

class PathFromNetworkInformation : public ::testing::TestWithParam<InformationCase> {};

TEST_P(PathFromNetworkInformation, MapsReachabilityMediumAndMetering) {
    const InformationCase& c = GetParam();
    std::optional<NetworkPath> mapped = pathFromNetworkInformation(c.reachability, c.medium, c.metered);
    ASSERT_EQ(mapped.has_value(), c.expected.has_value());
    if (mapped) {
        EXPECT_EQ(describe(*mapped), describe(*c.expected));
    }
}

// Unknown reachability gives no path. Disconnected is unsatisfied whatever the medium and
// metering, and Site and Local both count as satisfied. Metering sets isExpensive, an Unknown
// medium leaves the types empty, and Bluetooth maps to other.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathFromNetworkInformation,
    ::testing::Values(
        InformationCase{"unknownIsNoReading", Reachability::Unknown, Medium::WiFi, false, std::nullopt},
        InformationCase{"disconnected", Reachability::Disconnected, Medium::WiFi, true, path(Status::unsatisfied)},
        InformationCase{"onlineWifi", Reachability::Online, Medium::WiFi, false, path(Status::satisfied, {Type::wifi})},
        InformationCase{"hotspot", Reachability::Online, Medium::WiFi, true,
                        path(Status::satisfied, {Type::wifi}, true)},
        InformationCase{"siteEthernet", Reachability::Site, Medium::Ethernet, false,
                        path(Status::satisfied, {Type::wiredEthernet})},
        InformationCase{"localIsEnoughToReceive", Reachability::Local, Medium::Unknown, false, path(Status::satisfied)},
        InformationCase{"cellular", Reachability::Online, Medium::Cellular, true,
                        path(Status::satisfied, {Type::cellular}, true)},
        InformationCase{"bluetooth", Reachability::Online, Medium::Bluetooth, false,
                        path(Status::satisfied, {Type::other})}),
    [](const auto& info) { return std::string(info.param.name); });

// With no Qt reading, the interface path is used as it is. Otherwise, status and expense come from
// Qt, and the interface types fill in only when Qt's list is empty. The last check shows that Qt's
// known medium wins over the interfaces.
TEST(CombinePaths, QtDecidesTheStatusAndTheInterfacesFillInAnUnknownMedium) {
    NetworkPath wifiOnline = path(Status::satisfied, {Type::wifi});
    NetworkPath wiredOnline = path(Status::satisfied, {Type::wiredEthernet});
    EXPECT_EQ(describe(combinePaths(std::nullopt, wifiOnline)), describe(wifiOnline));
    EXPECT_EQ(describe(combinePaths(path(Status::unsatisfied), wifiOnline)), describe(path(Status::unsatisfied)));
    EXPECT_EQ(describe(combinePaths(path(Status::satisfied), wifiOnline)), describe(wifiOnline));
    EXPECT_EQ(describe(combinePaths(path(Status::satisfied, {}, true), wiredOnline)),
              describe(path(Status::satisfied, {Type::wiredEthernet}, true)));
    EXPECT_EQ(describe(combinePaths(wiredOnline, wifiOnline)), describe(wiredOnline));
}

class MonitorTest : public ::testing::Test {
protected:
    // A routed Wi-Fi beside loopback, so the first reading is satisfied over wifi.
    QList<InterfaceFacts> interfaces{loopback(), wifi(true)};
    int polls = 0;
    QList<NetworkPath> reports;

    // The lambda counts each poll and returns whatever interfaces holds at that moment, so a test
    // changes the next reading by assigning the list.
    LinuxNetworkPathMonitor monitor{LinuxNetworkPathMonitor::Options{false, std::chrono::milliseconds(5), [this] {
                                                                         ++polls;
                                                                         return interfaces;
                                                                     }}};

    void start() {
        // The callback only appends, leaving reports as the full history of what was reported.
        monitor.start([this](const NetworkPath& path) { reports.append(path); });
    }
};

TEST_F(MonitorTest, ReportsTheFirstReadingAtOnceThenOnlyChanges) {
    start();
    ASSERT_EQ(reports.size(), 1) << "the first reading comes before start() returns";
    EXPECT_EQ(describe(reports[0]), describe(path(Status::satisfied, {Type::wifi})));
    ASSERT_TRUE(monitor.currentPath());
    EXPECT_EQ(describe(*monitor.currentPath()), describe(reports[0]));

    int before = polls;
    // Three polls without a change show that the monitor keeps polling and drops readings equal to
    // the last one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return polls >= before + 3; }, 10000)) << "the interfaces are polled";
    EXPECT_EQ(reports.size(), 1) << "unchanged readings are not reported";

    // Clearing running on the Wi-Fi leaves only loopback, so the next reading is unsatisfied.
    interfaces = {loopback(), without(wifi(true), &InterfaceFacts::running)};
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports.size() == 2; }, 10000));
    EXPECT_EQ(describe(reports[1]), describe(path(Status::unsatisfied)));

    interfaces = {loopback(), wired(true)};
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports.size() == 3; }, 10000));
    EXPECT_EQ(describe(reports[2]), describe(path(Status::satisfied, {Type::wiredEthernet})));
    EXPECT_EQ(describe(*monitor.currentPath()), describe(reports[2]));
}

// Until start(), there is no current path and the polling function has not been called.
TEST_F(MonitorTest, NothingIsKnownBeforeStart) {
    EXPECT_FALSE(monitor.currentPath());
    EXPECT_EQ(polls, 0);
}

TEST(SystemNetworkPathMonitor, ReadsThisMachine) {
    // Whatever network this machine has, the monitor must come up with one reading at once, from Qt's backend
    // when one loads here and from the interfaces otherwise.
    LinuxNetworkPathMonitor monitor;
    int reports = 0;
    monitor.start([&](const NetworkPath&) { ++reports; });
    EXPECT_EQ(reports, 1);
    ASSERT_TRUE(monitor.currentPath());
    // Printed so that a run log shows which source served this machine.
    std::cout << "network information backend: '" << monitor.networkInformationBackend().toStdString()
              << "', path: " << describe(*monitor.currentPath()) << "\n";
    // An empty backend name means no Qt backend loaded. Only then must the reading equal
    // pathFromInterfaces over the real interfaces, since a Qt reading can legitimately differ.
    if (monitor.networkInformationBackend().isEmpty()) {
        EXPECT_EQ(describe(*monitor.currentPath()),
                  describe(pathFromInterfaces(LinuxNetworkPathMonitor::systemInterfaces())));
    }
}

} // namespace
} // namespace murmelo::linux_platform
