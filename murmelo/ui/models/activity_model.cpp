/*
 * Presents the activity log as a four-column table whose rows follow the log's own event order.
 * The model keeps no rows of its own: each call reads log_.events() again, and any change in the
 * log resets the whole model. Every cell of a row answers the custom id and level roles, and the
 * time column's formatter is made on first use and kept. The static texts and the copy and clear
 * helpers give the view its labels, and copying goes through the log's copy text in the model's
 * locale.
 */
#include "ui/models/activity_model.h"

namespace murmelo::ui {

ActivityModel::ActivityModel(ActivityLog& log, QLocale locale, QObject* parent)
    : QAbstractTableModel(parent), log_(log), locale_(std::move(locale)) {
    // The log replaces its whole list on every change; a hundred rows at most, so the table is simply reset.
    connect(&log_, &ActivityLog::eventsChanged, this, [this] {
        beginResetModel();
        endResetModel();
    });
}

int ActivityModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(log_.events().size());
}

int ActivityModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : columnCount_;
}

QVariant ActivityModel::data(const QModelIndex& index, int role) const {
    // The row is checked against the log's current size, so an index left over from before a
    // change reads as nothing instead of going out of range.
    if (!index.isValid() || index.row() >= log_.events().size())
        return {};
    const ActivityEvent& event = log_.events().at(index.row());
    // The id and level roles are answered before the column is looked at, so the view can take an
    // event's id from whichever cell was chosen.
    if (role == IdRole)
        return event.id;
    if (role == LevelRole)
        return static_cast<int>(event.level);
    switch (index.column()) {
    case levelColumn:
        if (role == Qt::AccessibleTextRole || role == Qt::ToolTipRole)
            return levelName(event.level);
        return {};
    case timeColumn:
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
            // The formatter is built once and kept in a mutable member because data() is const;
            // after that, one formatter serves every time cell instead of one per call.
            if (!timeFormat_)
                timeFormat_.emplace(locale_, ActivityDateFormatter::Style::timeOnly);
            return (*timeFormat_)(event.date);
        }
        return {};
    case eventColumn:
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return event.title;
        return {};
    case detailsColumn:
        // An event without a detail shows an empty string, not an empty variant, so its cell and
        // tooltip are blank rather than missing.
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::ToolTipRole)
            return event.detail.value_or(QString());
        return {};
    default:
        return {};
    }
}

QVariant ActivityModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers and any role other than display and accessible text get nothing.
    if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::AccessibleTextRole))
        return {};
    switch (section) {
    case levelColumn:
        // No title shown; screen readers still say what the column holds.
        return role == Qt::AccessibleTextRole ? QVariant(QStringLiteral("Level")) : QVariant(QString());
    case timeColumn:
        return QStringLiteral("Time");
    case eventColumn:
        return QStringLiteral("Event");
    case detailsColumn:
        return QStringLiteral("Details");
    default:
        return {};
    }
}

QString ActivityModel::title() {
    return QStringLiteral("Activity");
}

QString ActivityModel::subtitle() {
    // For example, a capacity of 100 gives "Latest 100 · text is never logged".
    return QStringLiteral("Latest ") + QString::number(ActivityLog::capacity) +
           QStringLiteral(" \u00b7 text is never logged");
}

QString ActivityModel::emptyText() {
    return QStringLiteral("No activity yet");
}

std::optional<QString> ActivityModel::copyMenuTitle(int count) {
    // Zero or a negative count has no menu item; 1 gives "Copy" and 3 gives "Copy 3 Events".
    if (count <= 0)
        return std::nullopt;
    if (count == 1)
        return QStringLiteral("Copy");
    return QStringLiteral("Copy ") + QString::number(count) + QStringLiteral(" Events");
}

QString ActivityModel::copyToolTip() {
    return QStringLiteral("Copy selected (Ctrl+C)");
}

QString ActivityModel::clearToolTip() {
    return QStringLiteral("Clear all activity");
}

QString ActivityModel::copyText(const QSet<QUuid>& ids) const {
    return log_.copyText(ids, locale_);
}

QString ActivityModel::levelName(ActivityEvent::Level level) {
    switch (level) {
    case ActivityEvent::Level::info:
        return QStringLiteral("Info");
    case ActivityEvent::Level::success:
        return QStringLiteral("Success");
    case ActivityEvent::Level::warning:
        return QStringLiteral("Warning");
    case ActivityEvent::Level::failure:
        return QStringLiteral("Failure");
    }
    // Reached only for a value outside the enumerators, which gets an empty name.
    return {};
}

Question ActivityModel::clearQuestion() const {
    qsizetype count = log_.events().size();
    // Only exactly one event takes the singular text; any other count, 0 included, fills the
    // plural, e.g. "7 events are removed for good…".
    QString message = count == 1
                          ? QStringLiteral("1 event is removed for good. Your notes are not touched.")
                          : QStringLiteral("%1 events are removed for good. Your notes are not touched.").arg(count);
    return {QStringLiteral("Clear all activity?"), message, QStringLiteral("Clear All")};
}

} // namespace murmelo::ui
