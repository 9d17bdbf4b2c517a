// The Settings form as data: the permission row that comes and goes with pasting, the token copied and reset,
// the pairing reset, and the switches writing where they belong.

#include "ui/models/settings_model.h"

#include "platform/fake/fake_updater.h"
#include "receiver_harness.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace murmelo::ui {
namespace {

// Each Settings test starts from this harness: the receiver from ReceiverHarness, then an updater,
// a LocalAPI and the model under test. The base is built first and the members follow in
// declaration order, so the model's constructor gets a receiver, an API, settings and a clipboard
// that already exist.
struct SettingsHarness : ReceiverHarness {
    /// `cloudURLOverride`: as MURMELO_CLOUD_URL gives it; without one the relay field is the user's.
    explicit SettingsHarness(std::optional<QString> cloudURLOverride = QStringLiteral("https://relay.example.com/"))
        : ReceiverHarness(0, std::move(cloudURLOverride)) {}
    fake::FakeUpdater updater;
    // The API is built here but not started. The token test starts it by hand, so the model can be
    // seen to report it as not running first.
    LocalAPI api{log, settings, store->mainContext(), LocalAPIConfig{0, 16, std::chrono::milliseconds(10000), 16384}};
    SettingsModel model{*receiver, &api, settings, clipboard, updater};
};

// With no override the relay field belongs to the user. A refused address stores nothing and
// leaves the relay unset, while the note names the broken rule. A taken address is trimmed of
// surrounding spaces, written under cloudURLKey and put in force at once.
TEST(SettingsModel, TheRelayFieldStoresWhatKeepsTheRulesAndSaysWhichRuleIsBroken) {
    SettingsHarness h(std::nullopt);
    h.receiver->start();
    EXPECT_EQ(SettingsModel::relayLabel(), QStringLiteral("Relay address"));
    EXPECT_TRUE(h.model.relayEditable());
    EXPECT_EQ(h.model.relayAddress(), QString());
    EXPECT_FALSE(h.model.relayNote());

    // Only counts above zero are checked, so a commit that emits changed more than once still
    // passes.
    QSignalSpy changes(&h.model, &SettingsModel::changed);
    // The user name in the address breaks a rule, so commit returns false and relayNote holds the
    // rule's text.
    EXPECT_FALSE(h.model.commitRelayAddress(QStringLiteral("https://anna@relay.example.com/")));
    EXPECT_EQ(h.model.relayNote(), QStringLiteral("The relay address holds a user name"));
    EXPECT_FALSE(h.settings.contains(QString::fromLatin1(cloudURLKey))) << "nothing is stored";
    EXPECT_FALSE(h.receiver->relay().isSet());
    EXPECT_GT(changes.count(), 0) << "the refusal is shown";

    EXPECT_TRUE(h.model.commitRelayAddress(QStringLiteral(" https://relay.example.com/ ")));
    EXPECT_FALSE(h.model.relayNote()) << "a taken address clears the refusal";
    EXPECT_EQ(h.model.relayAddress(), QStringLiteral("https://relay.example.com/"));
    EXPECT_EQ(h.settings.value(QString::fromLatin1(cloudURLKey)).toString(),
              QStringLiteral("https://relay.example.com/"));
    EXPECT_EQ(h.receiver->relay().url, QStringLiteral("https://relay.example.com/")) << "in force at once";

    // Another process stores one: the field follows once the receiver takes it up.
    QSettings other(h.settings.fileName(), QSettings::IniFormat);
    // A second QSettings on the same ini file stands for another process. The model does not see
    // the write on its own; it follows only after reloadRelay, which is why the spy is cleared
    // first and read after the reload.
    ASSERT_TRUE(storeRelayAddress(other, QStringLiteral("https://relay.example.org:8443/")));
    changes.clear();
    h.receiver->reloadRelay();
    EXPECT_GT(changes.count(), 0);
    EXPECT_EQ(h.model.relayAddress(), QStringLiteral("https://relay.example.org:8443/"));

    // An empty field is a valid commit: it returns true, removes the key from the settings and
    // unsets the relay.
    EXPECT_TRUE(h.model.commitRelayAddress(QString())) << "an empty field removes the relay";
    EXPECT_FALSE(h.settings.contains(QString::fromLatin1(cloudURLKey)));
    EXPECT_FALSE(h.receiver->relay().isSet());
}

// An override wins for the whole run. The field shows it read-only, and the note says where the
// address comes from. A commit returns false and touches neither the settings file nor the relay
// in force.
TEST(SettingsModel, AnOverriddenRelayIsShownButNotEditable) {
    SettingsHarness h(QStringLiteral("https://127.0.0.1:9443/"));
    h.receiver->start();
    EXPECT_FALSE(h.model.relayEditable());
    EXPECT_EQ(h.model.relayAddress(), QStringLiteral("https://127.0.0.1:9443/"));
    EXPECT_EQ(h.model.relayNote(), QStringLiteral("Set by MURMELO_CLOUD_URL for this run"));
    EXPECT_FALSE(h.model.commitRelayAddress(QStringLiteral("https://relay.example.com/")));
    EXPECT_FALSE(h.settings.contains(QString::fromLatin1(cloudURLKey)));
    EXPECT_EQ(h.receiver->relay().url, QStringLiteral("https://127.0.0.1:9443/"));
}

// trusted is set false before start, so the first refreshPermissions finds no permission. The
// permission row and its button exist only once pasting is switched on; before that
// permissionRow() is empty.
TEST(SettingsModel, PastingBringsThePermissionRowAndItsButton) {
    SettingsHarness h;
    h.pasteKeys.trusted = false;
    h.receiver->start();
    h.receiver->delivery()->refreshPermissions();
    EXPECT_FALSE(h.model.permissionRow()) << "hidden while pasting is off";
    EXPECT_FALSE(h.model.offersPermissionButton());

    QSignalSpy changes(&h.model, &SettingsModel::changed);
    h.model.setPasteIntoActiveApp(true);
    EXPECT_TRUE(h.receiver->delivery()->pasteIntoActiveApp());
    ASSERT_TRUE(h.model.permissionRow());
    EXPECT_EQ(h.model.permissionRow()->value, QStringLiteral("Not allowed yet \u00b7 allow it when your desktop asks"));
    EXPECT_TRUE(h.model.offersPermissionButton());
    EXPECT_GT(changes.count(), 0);

    // The count is taken just before the call, so the check measures only the request
    // askForPermission makes, whatever start or refresh did earlier.
    int requests = h.pasteKeys.trustRequests;
    h.model.askForPermission();
    EXPECT_GT(h.pasteKeys.trustRequests, requests);
    // Granting alone changes nothing the model shows. Only after refreshPermissions does the row
    // read Allowed and the button go away.
    h.pasteKeys.trusted = true;
    h.receiver->delivery()->refreshPermissions();
    EXPECT_EQ(h.model.permissionRow()->value, QStringLiteral("Allowed"));
    EXPECT_FALSE(h.model.offersPermissionButton());
}

// The paste keys' reason is shown only while pasting is on. While it stands, the button stays
// offered, so the user can ask again. Clearing it and refreshing emits changed and hides it.
TEST(SettingsModel, WithoutAWayToPasteThePermissionRowSaysWhy) {
    SettingsHarness h;
    h.pasteKeys.trusted = false;
    h.pasteKeys.reason = QStringLiteral("Pasting needs a portal; the text is still copied.");
    h.receiver->start();
    h.receiver->delivery()->refreshPermissions();
    EXPECT_FALSE(h.model.pasteUnavailableReason()) << "hidden with the row while pasting is off";
    h.model.setPasteIntoActiveApp(true);
    EXPECT_EQ(h.model.pasteUnavailableReason(), h.pasteKeys.reason);
    EXPECT_TRUE(h.model.offersPermissionButton()) << "asking looks again for a way";

    QSignalSpy changes(&h.model, &SettingsModel::changed);
    h.pasteKeys.reason.clear();
    h.receiver->delivery()->refreshPermissions();
    EXPECT_GT(changes.count(), 0);
    EXPECT_FALSE(h.model.pasteUnavailableReason());
}

// raycastStatus follows the API: it reads not running until api.start() and ready after. Each
// copyToken writes the current token to the clipboard as 64 characters, equal to api.token().
// After resetToken the next copy differs from the first.
TEST(SettingsModel, TheTokenIsCopiedAndAResetMakesANewOne) {
    SettingsHarness h;
    h.receiver->start();
    EXPECT_EQ(h.model.raycastStatus(), QStringLiteral("Not running")) << "started with the receiver";
    h.api.start();
    EXPECT_EQ(h.model.raycastStatus(), QStringLiteral("Ready on this computer only"));

    ASSERT_TRUE(h.model.copyToken());
    QString first = h.clipboard.writes.last();
    EXPECT_EQ(first.size(), 64);
    EXPECT_EQ(first, h.api.token());
    h.model.resetToken();
    ASSERT_TRUE(h.model.copyToken());
    EXPECT_NE(h.clipboard.writes.last(), first);
    EXPECT_EQ(h.clipboard.writes.last(), h.api.token()) << "the API answers to the new token only";
}

TEST(SettingsModel, ResettingThePairingAndTheSwitches) {
    SettingsHarness h;
    h.receiver->start();
    auto before = h.receiver->pairing()->key;
    h.model.resetPairing();
    EXPECT_NE(h.receiver->pairing()->key, before);
    EXPECT_EQ(SettingsModel::resetQuestionMessage(),
              QStringLiteral("Your phone and watch stop sending until you scan the new code."));

    // "Show in system tray": absent or not a boolean reads as shown.
    EXPECT_TRUE(h.model.showMenuBarItem());
    // A string that is not a boolean still reads as shown, just as an absent key does.
    // setShowMenuBarItem(false) then stores a real bool, so the stored value compares equal to
    // QVariant(false).
    h.settings.setValue(QString::fromLatin1(SettingsModel::showMenuBarItemKey), QStringLiteral("maybe"));
    EXPECT_TRUE(h.model.showMenuBarItem());
    h.model.setShowMenuBarItem(false);
    EXPECT_FALSE(h.model.showMenuBarItem());
    EXPECT_EQ(h.settings.value(QString::fromLatin1(SettingsModel::showMenuBarItemKey)), QVariant(false));

    // Each remaining switch lands where it belongs: cloud in the receiver, login in the login
    // item, automatic checks in the updater.
    h.model.setCloudEnabled(false);
    EXPECT_FALSE(h.receiver->cloudEnabled());
    h.model.setOpenAtLogin(true);
    EXPECT_TRUE(h.loginItem.enabled);
    EXPECT_TRUE(h.model.openAtLogin());
    h.model.setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(h.updater.automatic);
}

} // namespace
} // namespace murmelo::ui
