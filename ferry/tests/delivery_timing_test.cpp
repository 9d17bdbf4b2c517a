/*
 * Tests DeliveryTiming, which remembers one committed dictation ID and its start time and turns
 * later observations of that ID into Readings of elapsed seconds. It also tests the text those
 * readings format to. A commit replaces the previous one, and observing leaves it in place. Only
 * an exact ID match at or after the commit time yields a reading. The last test checks that
 * DeliveryDiagnostics reads one defaults key, using a DefaultsStore that records each lookup.
 */
#include "ferry/delivery_timing.h"

#include <clocale>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace ferry {
namespace {

using namespace std::chrono_literals;
using Kind = DeliveryTiming::Kind;
using Reading = DeliveryTiming::Reading;

// A fixed point 1000 hours after the clock's epoch, so times just before it can be formed.
const DeliveryTiming::TimePoint t0 = DeliveryTiming::TimePoint(1000h);

TEST(DeliveryTiming, ObservesOnlyTheCommittedDictation) {
    DeliveryTiming timing;
    EXPECT_EQ(timing.observe("a", Kind::receipt, t0), std::nullopt);
    EXPECT_EQ(timing.observe("", Kind::queueAccepted, t0), std::nullopt);

    timing.commit("abc-1", t0);
    EXPECT_EQ(timing.observe("abc-2", Kind::receipt, t0 + 1s), std::nullopt);
    EXPECT_EQ(timing.observe("ABC-1", Kind::receipt, t0 + 1s), std::nullopt); // exact text, not case-folded
    // A time before the commit gives nothing, not a negative reading.
    EXPECT_EQ(timing.observe("abc-1", Kind::receipt, t0 - 1ns), std::nullopt);

    auto atOnce = timing.observe("abc-1", Kind::receipt, t0);
    ASSERT_TRUE(atOnce);
    EXPECT_EQ(*atOnce, (Reading{Kind::receipt, 0.0}));
    EXPECT_EQ(atOnce->formatted(), "0 ms");

    // Observing keeps the commit: the queue acceptance and the later receipt share one start.
    auto queued = timing.observe("abc-1", Kind::queueAccepted, t0 + 2440ms);
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->kind, Kind::queueAccepted);
    EXPECT_EQ(queued->suffix(), "queued in 2.4 s");
    auto receipt = timing.observe("abc-1", Kind::receipt, t0 + 3s + 250ms);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(*receipt, (Reading{Kind::receipt, 3.25}));

    // A new commit replaces the old one.
    timing.commit("abc-2", t0 + 10s);
    EXPECT_EQ(timing.observe("abc-1", Kind::receipt, t0 + 11s), std::nullopt);
    auto second = timing.observe("abc-2", Kind::receipt, t0 + 10s + 500ms);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->suffix(), "500 ms");
}

TEST(DeliveryTiming, SecondsKeepTheFractionOfLongDurations) {
    DeliveryTiming timing;
    timing.commit("a", t0);
    auto reading = timing.observe("a", Kind::receipt, t0 + 1h + 1ms);
    ASSERT_TRUE(reading);
    // The fraction must survive: 1 h + 1 ms reads as 3600.001 s, and 1 ns as 1e-9 s.
    EXPECT_DOUBLE_EQ(reading->seconds, 3600.001);
    auto tiny = timing.observe("a", Kind::receipt, t0 + 1ns);
    ASSERT_TRUE(tiny);
    EXPECT_DOUBLE_EQ(tiny->seconds, 1e-9);
}

TEST(DeliveryTiming, FormattedAndSuffix) {
    struct Case {
        double seconds;
        const char* formatted;
    };
    // Under one second the value shows as rounded milliseconds; from one second up it shows
    // seconds with one decimal. The unit is chosen from the unrounded value, so 0.9995 s shows
    // "1000 ms", not "1.0 s".
    const Case cases[] = {
        {0.0, "0 ms"},
        {0.0004999, "0 ms"},
        {0.0005, "1 ms"},
        {0.0025, "3 ms"}, // halves away from zero, not
                          // to even
        {0.25, "250 ms"},
        {0.5, "500 ms"},
        {0.9994, "999 ms"},
        {0.9995, "1000 ms"},
        {0.9996, "1000 ms"},
        {1.0, "1.0 s"},
        {1.05, "1.1 s"}, // the double just above 1.05
        {2.44, "2.4 s"},
        {9.95, "9.9 s"}, // the double just below 9.95
        {12.345, "12.3 s"},
        {59.96, "60.0 s"},
        {86400.0, "86400.0 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ((Reading{Kind::receipt, c.seconds}.formatted()), c.formatted);
        // For a receipt the suffix is just the formatted time; for queue acceptance it is prefixed
        // with "queued in ".
        EXPECT_EQ((Reading{Kind::receipt, c.seconds}.suffix()), c.formatted);
        EXPECT_EQ((Reading{Kind::queueAccepted, c.seconds}.suffix()), std::string("queued in ") + c.formatted);
    }
}

TEST(DeliveryTiming, FormattedIgnoresTheCLocale) {
    // Copied because the string setlocale returns may be overwritten by the next call.
    std::string previous = std::setlocale(LC_ALL, nullptr);
    const char* commaLocale = nullptr;
    // Tries common locales whose decimal separator is a comma and uses the first one installed.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"})
        if (std::setlocale(LC_ALL, name)) {
            commaLocale = name;
            break;
        }
    if (!commaLocale)
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    std::string formatted = Reading{Kind::receipt, 12.345}.formatted();
    // Restored before the check, so a failure cannot leave the rest of the run under the comma
    // locale.
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(formatted, "12.3 s") << "under " << commaLocale;
}

class MapDefaults : public DefaultsStore {
public:
    std::optional<bool> boolValue(std::string_view key) const override {
        asked.emplace_back(key);
        auto found = values.find(std::string(key));
        return found == values.end() ? std::nullopt : std::optional<bool>(found->second);
    }
    std::map<std::string, bool> values;
    // mutable because boolValue is const but must record each key it is asked for.
    mutable std::vector<std::string> asked;
};

TEST(DeliveryDiagnostics, ReadsItsSwitchMissingAsOff) {
    MapDefaults defaults;
    defaults.values["showMenuBarItem"] = true;
    EXPECT_FALSE(DeliveryDiagnostics::isEnabled(defaults));
    defaults.values["showDeliveryTiming"] = true;
    EXPECT_TRUE(DeliveryDiagnostics::isEnabled(defaults));
    defaults.values["showDeliveryTiming"] = false;
    EXPECT_FALSE(DeliveryDiagnostics::isEnabled(defaults));
    // One lookup per call, always of "showDeliveryTiming"; the other key set here has no effect.
    EXPECT_EQ(defaults.asked, std::vector<std::string>(3, "showDeliveryTiming"));
}

} // namespace
} // namespace ferry
