// The Overview as data: the banner, the three rows following the engine, the devices with their ages, and the
// ask-the-Watch row.

#include "ui/models/overview_model.h"
#include "ui/models/pairing_sheet_model.h"

#include "harbor/text.h"
#include "harbor/uuid.h"
#include "receiver_harness.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace murmelo::ui {
namespace {

TEST(OverviewModel, FollowsTheReceiver) {
    ReceiverHarness harness;
    harbor::Clock::time_point now = harbor::Clock::now();
    // The clock lambda captures now by reference, so moving now later shifts every age the
    // overview computes.
    OverviewModel overview(*harness.receiver, [&] { return now; });
    QSignalSpy changes(&overview, &OverviewModel::changed);
    harness.receiver->start();
    // Starting the receiver must change the overview at least once.
    EXPECT_GT(changes.count(), 0) << "start-up changes what the overview shows";

    EXPECT_EQ(overview.headline(), QStringLiteral("Ready on local Wi\u2011Fi \u00b7 cloud reconnecting"));
    EXPECT_TRUE(overview.good());
    EXPECT_EQ(overview.detail(), QStringLiteral("Dictate on your phone or watch. The text lands here."));
    // Row 0 is local listening, row 1 the cloud connection and row 2 how text is delivered.
    auto rows = overview.receivingRows();
    ASSERT_EQ(rows.size(), 3);
    // Only the prefix is checked; the stream shows the whole value if it fails.
    EXPECT_TRUE(rows[0].value.startsWith(QStringLiteral("Listening \u00b7 annas-laptop.local \u00b7 ")))
        << rows[0].value.toStdString();
    EXPECT_EQ(rows[1].value, QStringLiteral("Starting\u2026")) << "no cloud connection is wired in this harness";
    EXPECT_EQ(rows[1].health, Health::bad);
    EXPECT_EQ(rows[2].value, QStringLiteral("Copy to clipboard"));

    // Turning the cloud off greys its dot; pasting without permission turns the last row orange.
    changes.clear();
    // Turning the cloud off shows "Off" with an unknown health rather than bad.
    harness.receiver->setCloudEnabled(false);
    EXPECT_EQ(overview.receivingRows()[1].value, QStringLiteral("Off"));
    EXPECT_EQ(overview.receivingRows()[1].health, Health::unknown);
    // Permissions are read only on a refresh, so refreshPermissions is needed for the untrusted
    // state to show before pasting is switched on.
    harness.pasteKeys.trusted = false;
    harness.receiver->delivery()->refreshPermissions();
    harness.receiver->delivery()->setPasteIntoActiveApp(true);
    EXPECT_EQ(overview.receivingRows()[2].value, QStringLiteral("Paste needs permission \u00b7 see Settings"));
    EXPECT_EQ(overview.receivingRows()[2].health, Health::bad);
    // At least one change each for the cloud switch and the paste switch.
    EXPECT_GE(changes.count(), 2);

    // Devices: none yet, then one line per sender with its route and age.
    EXPECT_TRUE(overview.devices().isEmpty());
    EXPECT_EQ(OverviewModel::noDevicesText(), QStringLiteral("No dictation received since the app started"));
    // Pasting is trusted and switched off again, so row 2 no longer reports a problem before the
    // delivery.
    harness.pasteKeys.trusted = true;
    harness.receiver->delivery()->setPasteIntoActiveApp(false);
    harness.deliver("Anna's Watch", "Cloud");
    // With the clock moved 2 minutes past the delivery, the age reads "2 minutes ago".
    now = harbor::Clock::now() + std::chrono::minutes(2);
    auto devices = overview.devices();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices[0].name, QStringLiteral("Anna's Watch"));
    EXPECT_EQ(devices[0].value, QStringLiteral("Cloud \u00b7 2 minutes ago")) << devices[0].value.toStdString();
    EXPECT_FALSE(overview.detail().startsWith(QStringLiteral("Dictate on"))) << "the last delivery replaces the hint";

    // The ask-the-Watch row: the chord while it is ours; asking without a cloud connection says it is needed.
    EXPECT_EQ(overview.shortcutText(), QStringLiteral("Ctrl+Alt+Super+D"));
    // The harness has no cloud connection, so the request ends with a status saying one is needed.
    overview.askWatchToDictate();
    EXPECT_EQ(overview.requestStatus(), QStringLiteral("Needs the cloud connection"));
}

TEST(OverviewModel, NoRelayReadsNotSetUpAndAChangeAsksForTheNewCode) {
    ReceiverHarness harness(0, std::nullopt);
    // No clock is passed here, so the model's default clock is used.
    OverviewModel overview(*harness.receiver);
    harness.receiver->start();
    // With no relay configured the banner drops the cloud part.
    EXPECT_EQ(overview.headline(), QStringLiteral("Ready on local Wi\u2011Fi only"));
    StatusRow cloud = overview.receivingRows()[1];
    EXPECT_EQ(cloud.value, QStringLiteral("Not set up \u00b7 add your relay in Settings"));
    EXPECT_EQ(cloud.health, Health::unknown);
    EXPECT_FALSE(overview.relayNotice());

    QSignalSpy changes(&overview, &OverviewModel::changed);
    // Setting a relay returns success, moves the cloud row to "Starting…" and brings up a notice
    // for devices paired with the old relay.
    ASSERT_TRUE(harness.receiver->setRelayAddress(QStringLiteral("https://relay.example.com/")));
    EXPECT_GT(changes.count(), 0);
    EXPECT_EQ(overview.headline(), QStringLiteral("Ready on local Wi\u2011Fi \u00b7 cloud reconnecting"));
    EXPECT_EQ(overview.receivingRows()[1].value, QStringLiteral("Starting\u2026"));
    EXPECT_EQ(overview.relayNotice(), QStringLiteral("Devices use the old relay until they scan the new code"));
    // The pairing the sheet shows carries the new relay address.
    EXPECT_EQ(overview.pairing()->cloudURL, "https://relay.example.com/") << "the sheet shows the new relay";

    // Showing the code is what devices need; the notice goes with it.
    PairingSheetModel sheet(*harness.receiver);
    changes.clear();
    sheet.presented();
    EXPECT_FALSE(overview.relayNotice());
    EXPECT_GT(changes.count(), 0);
}

TEST(OverviewModel, ATakenShortcutIsSaid) {
    ReceiverHarness harness;
    // The fake hotkey reports the chord as taken when the receiver starts.
    harness.hotkey.answer = Hotkey::Registration::taken;
    OverviewModel overview(*harness.receiver);
    harness.receiver->start();
    EXPECT_EQ(overview.shortcutText(), QStringLiteral("Shortcut taken"));
    EXPECT_FALSE(overview.shortcutUnavailableReason()) << "taken says why by itself";
}

TEST(OverviewModel, WhyPastingOrTheShortcutIsUnavailableIsOneLineFromTheBackend) {
    ReceiverHarness harness;
    harness.pasteKeys.trusted = false;
    harness.pasteKeys.reason = QStringLiteral("Pasting needs a portal; the text is still copied.");
    harness.hotkey.answer = Hotkey::Registration::unavailable;
    harness.hotkey.reason = QStringLiteral("Global shortcuts need a portal.");
    OverviewModel overview(*harness.receiver);
    harness.receiver->start();
    harness.receiver->delivery()->refreshPermissions(); // as the 2-second timer would
    // An unavailable shortcut reads the same as a taken one; the backend's reason is given on its
    // own line.
    EXPECT_EQ(overview.shortcutText(), QStringLiteral("Shortcut taken"));
    EXPECT_EQ(overview.shortcutUnavailableReason(), harness.hotkey.reason);
    // The reason is held back while pasting is off, though the backend gave one.
    EXPECT_FALSE(overview.pasteUnavailableReason()) << "nothing to explain while pasting is off";

    QSignalSpy changes(&overview, &OverviewModel::changed);
    harness.receiver->delivery()->setPasteIntoActiveApp(true);
    EXPECT_EQ(overview.receivingRows()[2].value, QStringLiteral("Paste needs permission \u00b7 see Settings"));
    EXPECT_EQ(overview.pasteUnavailableReason(), harness.pasteKeys.reason);

    // The desktop gained a way to paste: the line goes at the next look, the permission is still missing.
    changes.clear();
    // With the reason cleared and permissions read again, the explanation line goes, but the row
    // stays bad because trust is still missing.
    harness.pasteKeys.reason.clear();
    harness.receiver->delivery()->refreshPermissions();
    EXPECT_GT(changes.count(), 0);
    EXPECT_FALSE(overview.pasteUnavailableReason());
    EXPECT_EQ(overview.receivingRows()[2].health, Health::bad);

    // Once allowed there is nothing to explain, whatever a backend says.
    harness.pasteKeys.reason = QStringLiteral("stale");
    // Once trusted, a leftover reason from the backend is not shown.
    harness.pasteKeys.trusted = true;
    harness.receiver->delivery()->refreshPermissions();
    EXPECT_FALSE(overview.pasteUnavailableReason());
}

} // namespace
} // namespace murmelo::ui
