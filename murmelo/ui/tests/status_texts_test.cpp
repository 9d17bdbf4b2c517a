// The texts and dots of the status rows, and relative times: every rule of the table, one case each.

#include "ui/models/status_texts.h"

#include <gtest/gtest.h>

namespace murmelo::ui {
namespace {

// localRow takes the host part of its listening text from this pairing's local URL: the host
// without scheme or port, as the second case below shows.
const ferry::Pairing pairing{"Desk", "http://annas-laptop.local:8765/", "https://relay.example.com/", {}};

// Each case pairs a listener state and an optional pairing with the expected value and dot. The
// title and the info text are the same in every case. Without a pairing, the host part is empty,
// which leaves two separators with only spaces between them.
TEST(StatusTexts, LocalRowFollowsTheListener) {
    struct Case {
        LocalState local;
        std::optional<ferry::Pairing> pairing;
        const char* text;
        Health health;
    } cases[] = {
        {LocalState::starting(), pairing, "Starting\u2026", Health::unknown},
        {LocalState::listening(), pairing, "Listening \u00b7 annas-laptop.local \u00b7 Wi\u2011Fi", Health::good},
        {LocalState::listening(), std::nullopt, "Listening \u00b7  \u00b7 Wi\u2011Fi", Health::good},
        {LocalState::paused(), pairing, "Paused while asleep", Health::bad},
        {LocalState::failed(QStringLiteral("Address in use")), pairing, "Address in use", Health::bad},
    };
    for (const Case& c : cases) {
        // The third argument is the network name; it fills both the title and the last part of the
        // listening text.
        StatusRow row = localRow(c.local, c.pairing, QStringLiteral("Wi\u2011Fi"));
        EXPECT_EQ(row.title, QStringLiteral("Local Wi\u2011Fi"));
        EXPECT_EQ(row.value, QString::fromUtf8(c.text));
        // Streaming c.text into the message names the case that failed, since the loop itself
        // gives no index.
        EXPECT_EQ(row.health, c.health) << c.text;
        EXPECT_EQ(row.info, localInfoText());
    }
}

// The enabled switch decides the colour only in some states. Off while enabled reads Starting and
// is bad, because the switch is on but nothing runs yet. Off while disabled is grey. Connected is
// good either way. A waiting connection is bad when enabled and grey when disabled, with its
// reason after "Not connected".
TEST(StatusTexts, CloudRowIsGreyOnlyWhileSwitchedOff) {
    struct Case {
        CloudState cloud;
        bool enabled;
        const char* text;
        Health health;
    } cases[] = {
        {CloudState::off(), true, "Starting\u2026", Health::bad},
        {CloudState::off(), false, "Off", Health::unknown},
        {CloudState::connecting(), true, "Connecting\u2026", Health::bad},
        {CloudState::connected(), true, "Connected \u00b7 idle, uses no resources until needed", Health::good},
        {CloudState::connected(), false, "Connected \u00b7 idle, uses no resources until needed", Health::good},
        {CloudState::replaced(), true, "Another computer uses this pairing", Health::bad},
        {CloudState::waiting(QStringLiteral("Reconnecting in 8 s")), true, "Not connected \u00b7 Reconnecting in 8 s",
         Health::bad},
        {CloudState::waiting(QStringLiteral("Reconnecting in 8 s")), false, "Not connected \u00b7 Reconnecting in 8 s",
         Health::unknown},
    };
    for (const Case& c : cases) {
        // The third argument true means a relay is set, so the text follows the connection state.
        StatusRow row = cloudRow(c.cloud, c.enabled, true);
        EXPECT_EQ(row.title, QStringLiteral("Cloud backup"));
        EXPECT_EQ(row.value, QString::fromUtf8(c.text));
        EXPECT_EQ(row.health, c.health) << c.text << " enabled " << c.enabled;
    }
}

// Without a relay, every enabled state shown reads "Not set up" in grey, and its info points to a
// guide and to the Relay address field. Switched off, the row simply reads Off.
TEST(StatusTexts, WithoutARelayTheCloudRowSaysHowToSetOneUp) {
    for (const CloudState& cloud :
         {CloudState::off(), CloudState::connecting(), CloudState::waiting(QStringLiteral("Reconnecting in 60 s"))}) {
        StatusRow row = cloudRow(cloud, true, false);
        EXPECT_EQ(row.title, QStringLiteral("Cloud backup"));
        EXPECT_EQ(row.value, QStringLiteral("Not set up \u00b7 add your relay in Settings"));
        EXPECT_EQ(row.health, Health::unknown) << "nothing is wrong: grey, not orange";
        ASSERT_TRUE(row.info);
        EXPECT_TRUE(row.info->contains(QStringLiteral("docs/relay.md"))) << "the info points to the relay guide";
        EXPECT_TRUE(row.info->contains(QStringLiteral("Relay address")));
    }
    StatusRow off = cloudRow(CloudState::off(), false, false);
    EXPECT_EQ(off.value, QStringLiteral("Off")) << "switched off, it is simply off";
    EXPECT_EQ(off.health, Health::unknown);
}

TEST(StatusTexts, PasteRowsSayWhatHappensAndWhatIsMissing) {
    // The first argument is whether pasting is on, the second whether it is allowed. Copying needs
    // no permission, so only the pair true, false is bad.
    EXPECT_EQ(pasteRow(false, false), (StatusRow{QStringLiteral("When text arrives"),
                                                 QStringLiteral("Copy to clipboard"), Health::good, std::nullopt}));
    EXPECT_EQ(pasteRow(false, true).value, QStringLiteral("Copy to clipboard"));
    EXPECT_EQ(pasteRow(true, true).value, QStringLiteral("Copy and paste into the active app"));
    EXPECT_EQ(pasteRow(true, true).health, Health::good);
    EXPECT_EQ(pasteRow(true, false).value, QStringLiteral("Paste needs permission \u00b7 see Settings"));
    EXPECT_EQ(pasteRow(true, false).health, Health::bad);

    // The permission row carries an info text when not allowed, which explains how to allow it.
    EXPECT_EQ(pastePermissionRow(true).value, QStringLiteral("Allowed"));
    EXPECT_EQ(pastePermissionRow(true).health, Health::good);
    EXPECT_EQ(pastePermissionRow(false).value,
              QStringLiteral("Not allowed yet \u00b7 allow it when your desktop asks"));
    EXPECT_EQ(pastePermissionRow(false).health, Health::bad);
    EXPECT_TRUE(pastePermissionRow(false).info.has_value());

    // With the shortcut registered the chord is written out; otherwise the row says it is taken.
    EXPECT_EQ(shortcutText(true), QStringLiteral("Ctrl+Alt+Super+D"));
    EXPECT_EQ(shortcutText(false), QStringLiteral("Shortcut taken"));
}

// Worked buckets: 150 s rounds down to 2 minutes, 23 h 59 min to 23 hours, and 24 h reads
// yesterday. Seven days reads last week, 20 days 2 weeks, 40 days last month, 100 days 3 months,
// 400 days last year and 800 days 2 years. A negative age reads now.
TEST(StatusTexts, RelativeTimesAreWrittenOut) {
    using namespace std::chrono;
    // Using one now for every case keeps each difference exact, so a case on a boundary cannot
    // drift into the next bucket while the test runs.
    harbor::Clock::time_point now = harbor::Clock::now();
    struct Case {
        seconds ago;
        const char* text;
    } cases[] = {
        {0s, "now"},
        {1s, "1 second ago"},
        {59s, "59 seconds ago"},
        {60s, "1 minute ago"},
        {150s, "2 minutes ago"},
        {1h, "1 hour ago"},
        {23h + 59min, "23 hours ago"},
        {24h, "yesterday"},
        {6 * 24h, "6 days ago"},
        {7 * 24h, "last week"},
        {20 * 24h, "2 weeks ago"},
        {40 * 24h, "last month"},
        {100 * 24h, "3 months ago"},
        {400 * 24h, "last year"},
        {800 * 24h, "2 years ago"},
        {-5s, "now"}, // a clock set back does not write the future
    };
    for (const Case& c : cases)
        EXPECT_EQ(relativeTime(now - c.ago, now), QString::fromUtf8(c.text)) << c.ago.count();
}

} // namespace
} // namespace murmelo::ui
