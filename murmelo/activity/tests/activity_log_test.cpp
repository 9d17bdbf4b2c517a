/*
 * Exercises the activity log against a real INI settings file in a temporary folder, with a fake
 * clock so that stored dates are exact. Each test gets its log through restart(), which replaces
 * the fixture's settings object and builds a new log on the same file, so a reload after a restart
 * takes the same path as the first load. stored(), hasStored() and storeRaw() each use a separate
 * settings object on that file, so tests can inspect or plant the raw value under the log's key
 * apart from the log's own object.
 */
#include "activity/activity_log.h"

#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <ranges>

namespace murmelo {
namespace {

using namespace std::chrono_literals;
using Level = ActivityEvent::Level;
using harbor::Clock;

QString q(const char* text) {
    return QString::fromUtf8(text);
}

std::string s(const QString& text) {
    return text.toStdString();
}

class ActivityLogTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    QString settingsFile = QString::fromStdString((dir / "defaults.ini").string());
    // 2001-01-01 00:00:01.5 UTC: a date whose stored number is short and exact.
    testsupport::FakeClock clock{Clock::time_point(std::chrono::milliseconds(978'307'201'500))};
    // Declared after settingsFile, so the file name is already set when openSettings() runs during
    // member initialization; reordering the members would call it before the name exists.
    std::unique_ptr<QSettings> settings = openSettings();

    std::unique_ptr<QSettings> openSettings() {
        return std::make_unique<QSettings>(settingsFile, QSettings::IniFormat);
    }

    /// A fresh settings object and log on the same file, as after a restart.
    std::unique_ptr<ActivityLog> restart() {
        settings = openSettings();
        return std::make_unique<ActivityLog>(*settings, clock.function());
    }

    QByteArray stored() { return openSettings()->value(QString::fromLatin1(ActivityLog::key)).toByteArray(); }
    bool hasStored() { return openSettings()->contains(QString::fromLatin1(ActivityLog::key)); }

    void storeRaw(const QByteArray& data) {
        auto raw = openSettings();
        raw->setValue(QString::fromLatin1(ActivityLog::key), data);
        // Synced so that the planted value is written before the next settings object on the file
        // reads it.
        raw->sync();
    }
};

TEST_F(ActivityLogTest, StoresCompactArrayWithKeysInOrderAndNoDetailKeyWhenAbsent) {
    auto log = restart();
    log->add(Level::warning, q("Cloud connection lost"), q("timed out"));
    clock.advance(250ms);
    log->add(Level::success, q("Dictation delivered"));

    ASSERT_EQ(log->events().size(), 2);
    auto upperId = [&](int index) { return s(log->events()[index].id.toString(QUuid::WithoutBraces).toUpper()); };
    // Ids are stored upper-case without braces, newest first. The fake clock starts 1.5 s after
    // the 2001 reference, so the warning stores "date":1.5 and the success, added 250 ms later,
    // stores 1.75; the second add has no detail, so its object has no detail key.
    std::string expected = "[{\"id\":\"" + upperId(0) +
                           "\",\"date\":1.75,\"level\":\"success\",\"title\":\"Dictation delivered\"},"
                           "{\"id\":\"" +
                           upperId(1) +
                           "\",\"date\":1.5,\"level\":\"warning\",\"title\":\"Cloud connection lost\","
                           "\"detail\":\"timed out\"}]";
    EXPECT_EQ(stored().toStdString(), expected);
}

TEST_F(ActivityLogTest, ADelayedWriteSharesOneWriteAndIsNeverLost) {
    auto log = restart();
    log->setWriteDelay(50ms);
    log->add(Level::info, q("first"));
    log->add(Level::info, q("second"));
    EXPECT_EQ(log->events().size(), 2) << "the list itself changes at once";
    EXPECT_FALSE(hasStored()) << "written before the delay";
    // qWaitFor runs the event loop so that the 50 ms write timer can fire, and gives up after 5 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hasStored(); }, 5000));
    EXPECT_EQ(ActivityLog::decode(stored())->size(), 2);

    // Waiting when the log goes away, or asked for: written then.
    log->setWriteDelay(std::chrono::hours(1));
    log->add(Level::info, q("third"));
    log->flush();
    EXPECT_EQ(ActivityLog::decode(stored())->size(), 3);
    log->add(Level::info, q("fourth"));
    // With an hour's delay the fourth event exists only in memory, so the stored list still holds
    // three.
    EXPECT_EQ(ActivityLog::decode(stored())->size(), 3);
    log.reset();
    // Destroying the log writes the waiting list, which puts the fourth event at the front of the
    // stored value.
    EXPECT_EQ(ActivityLog::decode(stored())->front().title, q("fourth"));
}

TEST_F(ActivityLogTest, ReloadsEveryFieldAfterRestart) {
    auto log = restart();
    clock.set(Clock::time_point(std::chrono::milliseconds(1'765'640'712'345)));
    // The non-ASCII title and detail check that the JSON round trip keeps the text unchanged.
    log->add(Level::failure, q("Paste failed"), q("Not allowed · Wi\u2011Fi …"));
    log->add(Level::info, q("Started"));
    QList<ActivityEvent> before = log->events();

    auto reloaded = restart();
    ASSERT_EQ(reloaded->events().size(), before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        const ActivityEvent& was = before[i];
        const ActivityEvent& now = reloaded->events()[i];
        EXPECT_EQ(now.id, was.id);
        EXPECT_EQ(now.level, was.level);
        EXPECT_EQ(now.title, was.title);
        EXPECT_EQ(now.detail, was.detail) << "index " << i;
        // Seconds since 2001 as a double: the stored number is exact to well under a microsecond.
        EXPECT_LT(std::chrono::abs(now.date - was.date), 1us) << "index " << i;
    }
    // The newest event, "Started", was added without a detail and must come back as absent, not as
    // an empty string.
    EXPECT_FALSE(reloaded->events()[0].detail.has_value());
}

TEST_F(ActivityLogTest, KeepsTheNewestHundredAlsoForLoadedLists) {
    struct Case {
        const char* name;
        int storedBefore; // events in the list written by an earlier run
    };
    // "fresh log" builds its hundred events through add(); the loaded cases plant an encoded list
    // instead, so the cap is also applied to a list read at start, including one of 150 that is
    // already over it.
    for (Case c : {Case{"fresh log", 100}, Case{"loaded full log", 100}, Case{"loaded overfull log", 150}}) {
        SCOPED_TRACE(c.name);
        settings->clear();
        settings->sync();
        QList<ActivityEvent> old;
        for (int i = 0; i < c.storedBefore; ++i)
            old.prepend(ActivityEvent{QUuid::createUuid(), clock.now(), Level::info, QString::number(i), {}});
        auto log = restart();
        if (std::string_view(c.name) == "fresh log") {
            // Replays oldest first, so the fresh log ends up in the same order as the planted
            // list.
            for (const ActivityEvent& event : std::as_const(old) | std::views::reverse)
                log->add(event.level, event.title);
        } else {
            storeRaw(*ActivityLog::encode(old));
            log = restart();
            EXPECT_EQ(log->events().size(), c.storedBefore);
        }
        QSignalSpy changed(log.get(), &ActivityLog::eventsChanged);
        log->add(Level::success, q("newest"));

        EXPECT_EQ(changed.count(), 1);
        ASSERT_EQ(log->events().size(), 100);
        EXPECT_EQ(log->events().front().title, q("newest"));
        // With 150 stored, the list after the add is "newest", "149", and so on down to "51", 100
        // entries in all; with 100 stored the last is "1" and "0" drops out.
        EXPECT_EQ(log->events()[1].title, QString::number(c.storedBefore - 1));
        EXPECT_EQ(log->events().back().title, QString::number(c.storedBefore - 99));
        EXPECT_EQ(ActivityLog::decode(stored())->size(), 100);
    }
}

TEST_F(ActivityLogTest, UnreadableStoredListStartsEmptyAndIsReplacedByTheNextAdd) {
    const char* valid = R"({"id":"6F1E2A6C-8C1B-4F55-9C57-0D9C1C2F7A10","date":1,"level":"info","title":"T"})";
    struct Case {
        const char* name;
        std::string data;
    };
    // Each case breaks one part of the data; a single bad event in an otherwise valid list makes
    // the whole list unreadable.
    const Case cases[] = {
        {"unknown level", std::string("[") + valid +
                              R"(,{"id":"6F1E2A6C-8C1B-4F55-9C57-0D9C1C2F7A11","date":2,)"
                              R"("level":"debug","title":"T"}])"},
        {"not JSON", "activity"},
        {"object instead of array", valid},
        {"missing title", R"([{"id":"6F1E2A6C-8C1B-4F55-9C57-0D9C1C2F7A10","date":1,"level":"info"}])"},
        {"id not a UUID", R"([{"id":"event-1","date":1,"level":"info","title":"T"}])"},
        {"date as text", R"([{"id":"6F1E2A6C-8C1B-4F55-9C57-0D9C1C2F7A10","date":"1","level":"info","title":"T"}])"},
        {"detail as number",
         R"([{"id":"6F1E2A6C-8C1B-4F55-9C57-0D9C1C2F7A10","date":1,"level":"info","title":"T","detail":3}])"},
        {"trailing garbage", std::string("[") + valid + "]x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray data = QByteArray::fromStdString(c.data);
        storeRaw(data);
        auto log = restart();
        EXPECT_TRUE(log->events().isEmpty());
        EXPECT_EQ(stored(), data) << "loading must leave the stored data alone";

        // The first add replaces the unreadable value, left untouched until now, with a list
        // holding only the new event.
        log->add(Level::info, q("after"));
        auto reread = ActivityLog::decode(stored());
        ASSERT_TRUE(reread.has_value());
        ASSERT_EQ(reread->size(), 1);
        EXPECT_EQ(reread->front().title, q("after"));
    }
}

TEST_F(ActivityLogTest, ReaderIgnoresKeyOrderAndUnknownKeys) {
    // Keys out of order, an unknown key and a lower-case id are all accepted.
    storeRaw(R"([{"title":"T","extra":[1],"level":"failure","detail":"D","date":2.25,)"
             R"("id":"6f1e2a6c-8c1b-4f55-9c57-0d9c1c2f7a10"}])");
    auto log = restart();
    ASSERT_EQ(log->events().size(), 1);
    const ActivityEvent& event = log->events().front();
    EXPECT_EQ(event.id, QUuid::fromString(q("6F1E2A6C-8C1B-4F55-9C57-0D9C1C2F7A10")));
    EXPECT_EQ(event.level, Level::failure);
    EXPECT_EQ(event.detail, q("D"));
    // 978'307'200'000 ms is the 2001 reference, so the stored 2.25 s reads back as that plus 2'250
    // ms.
    EXPECT_EQ(event.date, Clock::time_point(std::chrono::milliseconds(978'307'202'250)));
}

TEST_F(ActivityLogTest, ClearEmptiesAndRemovesTheStoredValueNotifyingOnlyOnChange) {
    auto log = restart();
    QSignalSpy changed(log.get(), &ActivityLog::eventsChanged);
    // Clearing an already empty log changes nothing and leaves no stored value behind.
    log->clear();
    EXPECT_EQ(changed.count(), 0) << "an equal list notifies nobody";
    EXPECT_FALSE(hasStored());

    log->add(Level::info, q("one"));
    log->add(Level::info, q("two"));
    EXPECT_TRUE(hasStored());
    changed.clear();
    log->clear();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(log->events().isEmpty());
    EXPECT_FALSE(hasStored());
    EXPECT_TRUE(restart()->events().isEmpty());
}

TEST_F(ActivityLogTest, CopyTextKeepsListOrderAndEndsLinesWithoutDetailInATab) {
    auto log = restart();
    clock.set(Clock::time_point(std::chrono::seconds(1'765'640'712))); // 2025-12-13 15:45:12 UTC
    log->add(Level::warning, q("Older"), q("its detail"));
    clock.advance(1s);
    log->add(Level::info, q("Newer"));
    log->add(Level::info, q("Not selected"));
    const auto& events = log->events();
    QLocale english(QLocale::English, QLocale::UnitedStates);

    // The order of the set plays no part: lines follow the log's newest-first order, and the
    // random id names no event and adds no line.
    QString text = log->copyText({events[1].id, events[2].id, QUuid::createUuid()}, english);
    // "Newer" has no detail, so its line ends in a TAB before the LF; the last line has no
    // trailing LF.
    QString expected = formatActivityDate(events[1].date, english) + q("\tNewer\t\n") +
                       formatActivityDate(events[2].date, english) + q("\tOlder\tits detail");
    EXPECT_EQ(text, expected);
    EXPECT_EQ(log->copyText({}, english), QString());
    EXPECT_EQ(log->copyText({QUuid::createUuid()}, english), QString());
}

TEST(ActivityDate, AbbreviatedDateAndTimeWithSecondsInTheGivenLocale) {
    // 2025-12-13 15:45:12 UTC; the test program runs in UTC.
    auto date = Clock::time_point(std::chrono::milliseconds(1'765'640'712'900));
    struct Case {
        QLocale locale;
        std::vector<const char*> parts;
        std::vector<const char*> absent;
    };
    // US English uses a 12-hour clock with PM, while German and French show 24-hour time; the
    // absent full month names check that the month is abbreviated.
    const Case cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), {"Dec 13, 2025", "3:45:12", "PM"}, {"15:45", "December"}},
        {QLocale(QLocale::German, QLocale::Germany), {"13. Dez. 2025", "15:45:12"}, {"PM", "Dezember"}},
        {QLocale(QLocale::French, QLocale::France), {"13 déc. 2025", "15:45:12"}, {"PM"}},
    };
    for (const Case& c : cases) {
        QString text = formatActivityDate(date, c.locale);
        SCOPED_TRACE(s(c.locale.name()) + ": " + s(text));
        for (const char* part : c.parts)
            EXPECT_TRUE(text.contains(q(part))) << part;
        for (const char* part : c.absent)
            EXPECT_FALSE(text.contains(q(part))) << part;
    }
}

} // namespace
} // namespace murmelo
