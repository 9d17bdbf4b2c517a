// The tray menu as data: status lines, commands and check items in order, and what each command does.

#include "ui/models/tray_menu_model.h"

#include "harbor/text.h"
#include "harbor/uuid.h"
#include "receiver_harness.h"

#include <QTcpServer>
#include <gtest/gtest.h>

namespace murmelo::ui {
namespace {

// Flattens entries to their titles, with "---" for separators, so the menu's whole order can be
// compared as one list.
QStringList titles(const QList<TrayMenuModel::Entry>& entries) {
    QStringList result;
    for (const auto& entry : entries)
        result.append(entry.kind == TrayMenuModel::Entry::Kind::separator ? QStringLiteral("---") : entry.title);
    return result;
}

// Each of the three callbacks records its name. The final list shows that open, settings and quit
// each ran their own callback exactly once, in the order triggered.
TEST(TrayMenuModel, LinesCommandsAndChecks) {
    ReceiverHarness harness;
    QStringList ran;
    TrayMenuModel menu(*harness.receiver,
                       {[&] { ran.append(QStringLiteral("open")); }, [&] { ran.append(QStringLiteral("settings")); },
                        [&] { ran.append(QStringLiteral("quit")); }});
    harness.receiver->start();

    // No delivery yet: only the status line above the first divider.
    EXPECT_EQ(titles(menu.entries()),
              (QStringList{QStringLiteral("Ready on local Wi\u2011Fi \u00b7 cloud reconnecting"), QStringLiteral("---"),
                           QStringLiteral("Ask Device to Start Dictation"), QStringLiteral("Paste into Active App"),
                           QStringLiteral("Cloud Backup"), QStringLiteral("---"), QStringLiteral("Open Murmelo"),
                           QStringLiteral("Settings"), QStringLiteral("Quit")}));
    // Entry 2 is the ask command, and it carries the chord as its shortcut text.
    EXPECT_EQ(menu.entries()[2].shortcut, QStringLiteral("Ctrl+Alt+Super+D"));
    EXPECT_EQ(menu.iconName(), QStringLiteral("murmelo-watch"));

    // After a delivery, a text entry appears at index 1 under the status line, holding the
    // receiver's lastDelivery.
    harness.deliver("Anna's Watch", "Local Wi\u2011Fi");
    auto entries = menu.entries();
    ASSERT_EQ(entries[1].kind, TrayMenuModel::Entry::Kind::text);
    EXPECT_EQ(entries[1].title, *harness.receiver->delivery()->lastDelivery());

    // The check items show and flip the receiver's settings.
    auto item = [&](const char* title) {
        for (const auto& entry : menu.entries())
            if (entry.title == QString::fromUtf8(title))
                return entry;
        // A default Entry is returned when no title matches, so a missing item fails the checked
        // expectations rather than crashing.
        return TrayMenuModel::Entry{};
    };
    EXPECT_FALSE(item("Paste into Active App").checked);
    EXPECT_TRUE(item("Cloud Backup").checked);
    // The toggles flip the receiver's settings. Entries read afterwards show the new checks,
    // because item() calls entries() anew each time.
    menu.trigger(TrayMenuModel::Command::togglePaste);
    menu.trigger(TrayMenuModel::Command::toggleCloud);
    EXPECT_TRUE(harness.receiver->delivery()->pasteIntoActiveApp());
    EXPECT_FALSE(harness.receiver->cloudEnabled());
    EXPECT_TRUE(item("Paste into Active App").checked);
    EXPECT_FALSE(item("Cloud Backup").checked);

    // With the cloud not connected, asking the device sets a status instead of sending.
    menu.trigger(TrayMenuModel::Command::askWatch);
    EXPECT_EQ(harness.receiver->requestStatus(), QStringLiteral("Needs the cloud connection"));
    menu.trigger(TrayMenuModel::Command::openWindow);
    menu.trigger(TrayMenuModel::Command::openSettings);
    menu.trigger(TrayMenuModel::Command::quit);
    EXPECT_EQ(ran, (QStringList{QStringLiteral("open"), QStringLiteral("settings"), QStringLiteral("quit")}));
}

TEST(TrayMenuModel, TheIconShowsAListenerThatFailed) {
    // Holding a port with a QTcpServer first makes the receiver's listener fail on the same port.
    // The icon and the first line then show the failure.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::Any, 0));
    ReceiverHarness harness(taken.serverPort());
    TrayMenuModel menu(*harness.receiver, {});
    harness.receiver->start();
    ASSERT_TRUE(harness.receiver->local().isFailed());
    EXPECT_EQ(menu.iconName(), QStringLiteral("murmelo-watch-slash"));
    EXPECT_EQ(menu.entries()[0].title, QStringLiteral("Can't receive on local Wi\u2011Fi"));
}

} // namespace
} // namespace murmelo::ui
