#pragma once

// The application's short diary of notable events, newest first, kept in the user-defaults store. Event texts
// never carry dictated text.

#include "harbor/time.h"

#include <QList>
#include <QLocale>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QSettings;

namespace murmelo {

struct ActivityEvent {
    enum class Level { info, success, warning, failure };

    QUuid id;
    harbor::Clock::time_point date;
    Level level = Level::info;
    QString title;
    std::optional<QString> detail;

    bool operator==(const ActivityEvent&) const = default;
};

/// "info", "success", "warning" or "failure": the stored form of a level.
QString toString(ActivityEvent::Level level);
std::optional<ActivityEvent::Level> activityLevelFromString(const QString& text);

class ActivityLog : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<murmelo::ActivityEvent> events READ events NOTIFY eventsChanged)

public:
    using ClockFunction = std::function<harbor::Clock::time_point()>;

    /// The user-defaults key of the stored list. The version lives in the name.
    static constexpr const char* key = "activityLog.v3";
    static constexpr qsizetype capacity = 100;

    /// Loads the list stored in `settings` under `key`. A list that cannot be read in full is ignored (the log
    /// starts empty) and left where it is until the next add replaces it. `settings` must outlive the log.
    explicit ActivityLog(QSettings& settings, ClockFunction clock = harbor::Clock::now, QObject* parent = nullptr);
    /// Stores a list still waiting for its write.
    ~ActivityLog() override;

    /// The process's one log, made and loaded on first use, stored in the application's settings.
    static ActivityLog& shared();

    /// Newest first.
    const QList<ActivityEvent>& events() const { return events_; }

    /// Records a new event at the front and stores the whole list, keeping the newest `capacity`. Never fails
    /// towards the caller: when the list cannot be encoded the stored value is removed rather than left stale.
    void add(ActivityEvent::Level level, const QString& title, std::optional<QString> detail = std::nullopt);

    /// Empties the list and removes the stored value.
    void clear();

    /// How long after an add the list is written to the settings: events are often added on the way to
    /// answering a sender, who should have the answer before the settings file is rewritten, and a burst of
    /// events shares one write. Zero (the default): at once.
    void setWriteDelay(std::chrono::milliseconds delay) { writeTimer_.setInterval(delay); }
    /// Writes a list still waiting for its write now.
    void flush();

    /// One line per event whose id is in `ids`, newest first: the date (abbreviated date, time with seconds, in
    /// `locale` and the local time zone), TAB, title, TAB, detail or nothing. Lines are joined by LF, with no
    /// trailing LF; ids that name no event are ignored.
    QString copyText(const QSet<QUuid>& ids, const QLocale& locale = QLocale()) const;

    /// The stored form: a compact JSON array, keys in the order id, date, level, title, detail (left out when
    /// absent). Fails only when a text cannot be written as JSON.
    static std::optional<QByteArray> encode(const QList<ActivityEvent>& events);
    /// The whole list, or nothing when any part of it is not an event.
    static std::optional<QList<ActivityEvent>> decode(const QByteArray& data);

Q_SIGNALS:
    void eventsChanged();

private:
    void assign(QList<ActivityEvent> events);
    void store();
    void write();

    QSettings& settings_;
    ClockFunction clock_;
    QList<ActivityEvent> events_;
    QTimer writeTimer_;
};

/// Writes event dates for one locale, in the local time zone. Making one costs far more than using it.
class ActivityDateFormatter {
public:
    enum class Style {
        dateAndTime,      ///< the abbreviated date and the time with seconds, as copied events show it
        timeOnly,         ///< the locale's time with seconds, as the activity table shows it
        dateAndShortTime, ///< the abbreviated date and the time without seconds, as the notes show it
    };
    ActivityDateFormatter(const QLocale& locale, Style style);
    ActivityDateFormatter(ActivityDateFormatter&&) noexcept;
    ~ActivityDateFormatter();
    QString operator()(harbor::Clock::time_point date) const;

private:
    struct Format;
    std::unique_ptr<Format> format_;
};

/// The date as the copied text shows it, in the local time zone: the locale's abbreviated date (short month
/// name) and its standard time with seconds.
QString formatActivityDate(harbor::Clock::time_point date, const QLocale& locale);

} // namespace murmelo
