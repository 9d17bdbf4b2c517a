#pragma once

// The Activity section as data: a table over the activity log (level, time, event, details), newest first, and
// the rules of its copy and clear commands. The view keeps the selection and hands it in as event ids.

#include "activity/activity_log.h"
#include "ui/models/question.h"

#include <QAbstractTableModel>
#include <QLocale>
#include <QSet>
#include <QUuid>
#include <optional>

namespace murmelo::ui {

class ActivityModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { levelColumn, timeColumn, eventColumn, detailsColumn, columnCount_ };
    enum Role {
        LevelRole = Qt::UserRole + 1, ///< the event's ActivityEvent::Level, as an int
        IdRole,                       ///< the event's QUuid
    };

    explicit ActivityModel(ActivityLog& log, QLocale locale = QLocale(), QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static QString title();
    static QString subtitle();
    static QString emptyText();

    /// The context menu's item for `count` chosen rows: "Copy", "Copy 5 Events"; nothing when none is chosen.
    static std::optional<QString> copyMenuTitle(int count);
    static QString copyToolTip();
    static QString clearToolTip();
    static bool copyEnabled(int selected) { return selected > 0; }
    bool clearEnabled() const { return !log_.events().isEmpty(); }
    bool isEmpty() const { return log_.events().isEmpty(); }

    /// The chosen events as the clipboard gets them (the log's copy text).
    QString copyText(const QSet<QUuid>& ids) const;
    /// Empties the log at once; the view asks clearQuestion first.
    void clearAll() { log_.clear(); }
    /// Asked before "Clear All": how many events go, and that the notes stay.
    Question clearQuestion() const;

    /// A level's name for screen readers: "Info", "Success", "Warning", "Failure".
    static QString levelName(ActivityEvent::Level level);

private:
    ActivityLog& log_;
    QLocale locale_;
    mutable std::optional<ActivityDateFormatter> timeFormat_;
};

} // namespace murmelo::ui
