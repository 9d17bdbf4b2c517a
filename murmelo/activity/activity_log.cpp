/*
 * Keeps a capped, newest-first list of activity events in memory, persists it as one JSON array
 * under a single QSettings key, and formats event dates for display through ICU. The constructor
 * loads and decodes the stored list. add prepends an event, trims the list to capacity, lets
 * assign emit eventsChanged only when the list differs, then stores it. Storing writes at once
 * when the timer interval is zero and otherwise schedules one single-shot write, which flush and
 * the destructor push out. ActivityDateFormatter builds one ICU pattern per locale and style and
 * falls back to ISO dates when ICU cannot.
 */
#include "activity/activity_log.h"

#include "harbor/json.h"
#include "harbor/uuid.h"

#include <QDateTime>
#include <QSettings>
#include <memory>
#include <string>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

namespace murmelo {

namespace {

QString settingsKey() {
    return QString::fromLatin1(ActivityLog::key);
}

} // namespace

struct ActivityDateFormatter::Format {
    // Empty when ICU could not build a formatter for the locale; operator() then falls back to ISO
    // 8601.
    std::optional<icu::SimpleDateFormat> icu;
};

ActivityDateFormatter::ActivityDateFormatter(const QLocale& locale, Style style) : format_(std::make_unique<Format>()) {
    // QLocale has no abbreviated style. ICU's pattern for "year, abbreviated month, day, hour in the locale's
    // cycle, minutes, seconds" is that style: "Dec 13, 2025, 3:45:12 PM", "13. Dez. 2025, 15:45:12"; without the
    // date, the locale's time with seconds: "3:45:12 PM", "15:45:12".
    icu::Locale icuLocale(locale.name().toLatin1().constData());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> patterns(
        icu::DateTimePatternGenerator::createInstance(icuLocale, status));
    icu::UnicodeString pattern;
    if (U_SUCCESS(status))
        pattern = patterns->getBestPattern(icu::UnicodeString(style == Style::dateAndTime        ? u"yMMMdjms"
                                                              : style == Style::dateAndShortTime ? u"yMMMdjm"
                                                                                                 : u"jms"),
                                           status);
    // Each ICU call is skipped once status shows an earlier failure, so a pattern that failed to
    // generate is never used.
    if (U_SUCCESS(status))
        format_->icu.emplace(pattern, icuLocale, status);
    // The SimpleDateFormat constructor can also fail through status, so a constructed but unusable
    // formatter is dropped here.
    if (U_FAILURE(status))
        format_->icu.reset();
}

// Defined here, where Format is complete, because unique_ptr needs the full type to destroy it.
ActivityDateFormatter::~ActivityDateFormatter() = default;
ActivityDateFormatter::ActivityDateFormatter(ActivityDateFormatter&&) noexcept = default;

// The offset from the clock's epoch, in milliseconds as a double, goes both to Qt as an epoch
// offset and to ICU as a UDate, both counted in milliseconds.
QString ActivityDateFormatter::operator()(harbor::Clock::time_point date) const {
    auto milliseconds = std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
    if (!format_->icu) // ICU without data: still a readable, unambiguous date
        return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(milliseconds)).toString(Qt::ISODate);
    icu::UnicodeString text;
    format_->icu->format(static_cast<UDate>(milliseconds), text);
    // UnicodeString holds UTF-16 code units, the same as QChar, so the buffer is copied as it is,
    // with its length.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

QString toString(ActivityEvent::Level level) {
    switch (level) {
    case ActivityEvent::Level::info:
        return QStringLiteral("info");
    case ActivityEvent::Level::success:
        return QStringLiteral("success");
    case ActivityEvent::Level::warning:
        return QStringLiteral("warning");
    case ActivityEvent::Level::failure:
        return QStringLiteral("failure");
    }
    // Reached only for a value outside the four enumerators.
    return QStringLiteral("info");
}

// The inverse of toString, found by trying each level; any other text, a different case included,
// gives nullopt.
std::optional<ActivityEvent::Level> activityLevelFromString(const QString& text) {
    for (auto level : {ActivityEvent::Level::info, ActivityEvent::Level::success, ActivityEvent::Level::warning,
                       ActivityEvent::Level::failure})
        if (toString(level) == text)
            return level;
    return std::nullopt;
}

ActivityLog::ActivityLog(QSettings& settings, ClockFunction clock, QObject* parent)
    : QObject(parent), settings_(settings), clock_(std::move(clock)) {
    // A zero interval makes store write straight away; with a nonzero one, the single-shot timer
    // merges several stores into one write.
    writeTimer_.setSingleShot(true);
    writeTimer_.setInterval(0);
    connect(&writeTimer_, &QTimer::timeout, this, &ActivityLog::write);
    QVariant stored = settings_.value(settingsKey());
    // No stored value, or one that fails to decode as a whole, leaves the list empty until the
    // next add overwrites it.
    if (!stored.isValid())
        return;
    if (auto events = decode(stored.toByteArray()))
        events_ = std::move(*events);
}

ActivityLog::~ActivityLog() {
    flush();
}

ActivityLog& ActivityLog::shared() {
    // Made on first use and never destroyed: recorders may still add while the process winds down.
    static QSettings* settings =
        new QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Murmelo"), QStringLiteral("Murmelo"));
    static ActivityLog* log = new ActivityLog(*settings);
    return *log;
}

void ActivityLog::add(ActivityEvent::Level level, const QString& title, std::optional<QString> detail) {
    // Works on a copy so that assign can compare it with the current list and signal only on a
    // change.
    QList<ActivityEvent> events = events_;
    events.prepend(ActivityEvent{QUuid::createUuid(), clock_(), level, title, std::move(detail)});
    // The cap also applies to a list loaded from an older or foreign writer that kept more.
    if (events.size() > capacity)
        events.resize(capacity);
    // assign comes before store because write encodes events_, which must already hold the new
    // list.
    assign(std::move(events));
    store();
}

void ActivityLog::clear() {
    // A pending write would otherwise bring the key back with an empty array after the remove.
    writeTimer_.stop();
    assign({});
    settings_.remove(settingsKey());
    // sync puts the removal on disk at once, unlike write.
    settings_.sync();
}

QString ActivityLog::copyText(const QSet<QUuid>& ids, const QLocale& locale) const {
    QStringList lines;
    // Built lazily, so no ICU formatter is made when no id matches; lines follow the log's
    // newest-first order, not the set's.
    std::optional<ActivityDateFormatter> dateFormat;
    for (const ActivityEvent& event : events_) {
        if (!ids.contains(event.id))
            continue;
        if (!dateFormat)
            dateFormat.emplace(locale, ActivityDateFormatter::Style::dateAndTime);
        lines.append((*dateFormat)(event.date) + QLatin1Char('\t') + event.title + QLatin1Char('\t') +
                     event.detail.value_or(QString()));
    }
    return lines.join(QLatin1Char('\n'));
}

// Streamed rather than built as a tree: the whole list is rewritten on every add, often on the way to
// answering a sender.
std::optional<QByteArray> ActivityLog::encode(const QList<ActivityEvent>& events) {
    std::string out;
    // About 160 bytes per event plus the two brackets, only as reserved capacity; appending past
    // it still works.
    out.reserve(static_cast<std::size_t>(events.size()) * 160 + 2);
    out += '[';
    bool first = true;
    for (const ActivityEvent& event : events) {
        if (!first)
            out += ',';
        first = false;
        out += "{\"id\":\"";
        out += event.id.toByteArray(QUuid::WithoutBraces).toUpper().constData();
        out += "\",\"date\":";
        // Dates are kept as seconds since 2001 and read back with timeFromSecondsSince2001; a
        // number that appendNumber refuses makes the whole encode return nullopt, and write then
        // removes the key.
        if (!harbor::json::appendNumber(out, harbor::secondsSince2001(event.date)))
            return std::nullopt;
        out += ",\"level\":\"";
        out += toString(event.level).toLatin1().constData();
        out += "\",\"title\":";
        // toStdString gives UTF-8; if appendString refuses it, the whole encode ends.
        if (!harbor::json::appendString(out, event.title.toStdString()))
            return std::nullopt;
        // An absent detail is left out entirely, and decode's optionalString reads that back as no
        // detail.
        if (event.detail) {
            out += ",\"detail\":";
            if (!harbor::json::appendString(out, event.detail->toStdString()))
                return std::nullopt;
        }
        out += '}';
    }
    out += ']';
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

std::optional<QList<ActivityEvent>> ActivityLog::decode(const QByteArray& data) {
    auto parsed = harbor::json::parse(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
    if (!parsed || !parsed->is_array())
        return std::nullopt;
    QList<ActivityEvent> events;
    events.reserve(static_cast<qsizetype>(parsed->size()));
    // One bad element rejects the whole array, so a partly valid list is never loaded.
    for (harbor::JSON& element : *parsed) {
        if (!harbor::json::requireObject(element))
            return std::nullopt;
        auto id = harbor::json::requireString(element, "id");
        if (!id || !harbor::isUUID(*id))
            return std::nullopt;
        auto date = harbor::json::requireNumber(element, "date");
        if (!date)
            return std::nullopt;
        auto levelText = harbor::json::requireString(element, "level");
        if (!levelText)
            return std::nullopt;
        auto level = activityLevelFromString(QString::fromStdString(*levelText));
        if (!level)
            return std::nullopt;
        auto title = harbor::json::requireString(element, "title");
        if (!title)
            return std::nullopt;
        auto detail = harbor::json::optionalString(element, "detail");
        // An empty outer optional rejects the element; an empty inner one means the event has no
        // detail.
        if (!detail)
            return std::nullopt;
        ActivityEvent event;
        event.id = QUuid::fromString(QString::fromStdString(*id));
        event.date = harbor::timeFromSecondsSince2001(*date);
        event.level = *level;
        event.title = QString::fromStdString(*title);
        if (*detail)
            event.detail = QString::fromStdString(**detail);
        events.append(std::move(event));
    }
    return events;
}

void ActivityLog::assign(QList<ActivityEvent> events) {
    // Equal lists, by ActivityEvent equality, change nothing and emit no signal.
    if (events == events_)
        return;
    events_ = std::move(events);
    Q_EMIT eventsChanged();
}

void ActivityLog::store() {
    if (writeTimer_.interval() == 0)
        write();
    else if (!writeTimer_.isActive())
        writeTimer_.start();
}

void ActivityLog::flush() {
    // Writes only when a timed write is pending; with a zero interval, every store has already
    // written.
    if (writeTimer_.isActive()) {
        writeTimer_.stop();
        write();
    }
}

void ActivityLog::write() {
    // If encoding fails, the key is removed rather than left holding an older list.
    if (auto data = encode(events_))
        settings_.setValue(settingsKey(), *data);
    else
        settings_.remove(settingsKey());
    // Written to disk from the event loop (QSettings does so by itself, and at exit), not here.
}

QString formatActivityDate(harbor::Clock::time_point date, const QLocale& locale) {
    // Builds a new formatter on each call, whereas copyText reuses one across its lines.
    return ActivityDateFormatter(locale, ActivityDateFormatter::Style::dateAndTime)(date);
}

} // namespace murmelo
