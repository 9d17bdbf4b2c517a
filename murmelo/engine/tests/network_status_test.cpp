/*
 * Checks NetworkStatus against a fake path monitor. The static summaryOf turns a path into a
 * label. A live NetworkStatus follows each setPath, exposing summary, onWiFi and isOnline, and
 * logging changes to an ActivityLog. A second test checks that the reading present at construction
 * is not logged, and that an identical repeated reading neither logs nor emits summaryChanged.
 */
#include "engine/network_status.h"

#include "platform/fake/fake_network_path_monitor.h"
#include "testsupport/temp_dir.h"

#include <QSettings>
#include <gtest/gtest.h>

namespace murmelo {
namespace {

using Type = NetworkPath::InterfaceType;
using Status = NetworkPath::Status;

NetworkPath path(Status status, QList<Type> types, bool expensive = false) {
    NetworkPath result;
    result.status = status;
    result.interfaceTypes = std::move(types);
    result.isExpensive = expensive;
    return result;
}

// In this table, onWiFi follows the interface type even when offline, and wired Ethernet counts as
// true. isExpensive changes only the Wi-Fi label, not Ethernet. An empty type list reads as Other.
TEST(NetworkStatus, Summaries) {
    struct Case {
        NetworkPath path;
        const char16_t* summary;
        bool onWiFi;
    } cases[] = {
        {path(Status::unsatisfied, {Type::wifi}), u"Offline", true},
        {path(Status::requiresConnection, {}), u"Offline", false},
        {path(Status::satisfied, {Type::wifi}, true), u"Wi\u2011Fi \u00b7 personal hotspot", true},
        {path(Status::satisfied, {Type::wifi}), u"Wi\u2011Fi", true},
        {path(Status::satisfied, {Type::wiredEthernet}, true), u"Ethernet", true},
        {path(Status::satisfied, {Type::cellular}), u"Cellular", false},
        {path(Status::satisfied, {Type::other}), u"Other", false},
        {path(Status::satisfied, {}), u"Other", false},
    };
    testsupport::TempDir dir;
    QSettings settings(QString::fromStdString((dir / "s.ini").string()), QSettings::IniFormat);
    ActivityLog log(settings);
    fake::FakeNetworkPathMonitor monitor;
    NetworkStatus status(monitor, log);
    // The same table drives both the static mapping and the live object, so the two must agree.
    for (const auto& c : cases) {
        QString expected = QString::fromUtf16(c.summary);
        EXPECT_EQ(NetworkStatus::summaryOf(c.path), expected);
        monitor.setPath(c.path);
        EXPECT_EQ(status.summary(), expected);
        EXPECT_EQ(status.onWiFi(), c.onWiFi) << expected.toStdString();
        EXPECT_EQ(status.isOnline(), c.path.status == Status::satisfied);
    }
}

TEST(NetworkStatus, OnlyRealChangesAreLogged) {
    testsupport::TempDir dir;
    QSettings settings(QString::fromStdString((dir / "s.ini").string()), QSettings::IniFormat);
    ActivityLog log(settings);
    fake::FakeNetworkPathMonitor monitor;
    monitor.setPath(path(Status::satisfied, {Type::wifi}));
    NetworkStatus status(monitor, log);
    EXPECT_EQ(status.summary(), QStringLiteral("Wi\u2011Fi"));
    EXPECT_TRUE(log.events().isEmpty()) << "the first reading after launch logs nothing";

    int changes = 0;
    QObject::connect(&status, &NetworkStatus::summaryChanged, [&] { ++changes; });
    // The first two readings each change the summary and log one event. The third repeats the
    // second. Events are listed newest first, so [0] is Offline.
    monitor.setPath(path(Status::satisfied, {Type::wifi}, true));
    monitor.setPath(path(Status::unsatisfied, {}));
    monitor.setPath(path(Status::unsatisfied, {}));
    ASSERT_EQ(log.events().size(), 2);
    EXPECT_EQ(log.events()[0].title, QStringLiteral("Network changed"));
    EXPECT_EQ(log.events()[0].detail, QStringLiteral("Offline"));
    EXPECT_EQ(log.events()[1].detail, QStringLiteral("Wi\u2011Fi \u00b7 personal hotspot"));
    EXPECT_EQ(changes, 2) << "a repeated reading notifies nobody";
}

} // namespace
} // namespace murmelo
