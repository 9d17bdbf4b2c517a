/*
 * Serves the notes table from a snapshot of the controller's visible list, taken in the
 * constructor and retaken by refreshNow. Each listsChanged only arms a zero-delay timer, so a run
 * of signals within one pass of the event loop costs a single refresh. The refresh compares the
 * new list with the held rows by note identity. The same notes in the same order only repaint the
 * cells; any other change resets the model and emits rowsReplaced. data formats each column on
 * demand from the note behind the row, with the time going through a locale formatter that is
 * built on first use.
 */
#include "ui/models/notes_table_model.h"

#include "ui/models/notes_section.h"

#include <QDateTime>
#include <QTimer>

namespace murmelo::ui {

NotesTableModel::NotesTableModel(NotesController& notes, QLocale locale, QObject* parent)
    : QAbstractTableModel(parent), notes_(notes), locale_(std::move(locale)) {
    // Taking the list here rather than waiting for a first refresh gives the table its rows as
    // soon as a view is attached.
    rows_ = notes_.visibleList();
    connect(&notes_, &NotesController::listsChanged, this, &NotesTableModel::scheduleRefresh);
}

void NotesTableModel::scheduleRefresh() {
    // A delivery or a save changes many records one after another; the table follows once, after them.
    if (refreshPending_)
        return;
    refreshPending_ = true;
    // The flag is checked again because refreshNow may have been called directly in the meantime
    // and cleared it, and then this queued call does nothing. Passing this as the context means
    // the call is dropped if the model is destroyed first.
    QTimer::singleShot(0, this, [this] {
        if (refreshPending_)
            refreshNow();
    });
}

void NotesTableModel::refreshNow() {
    // Cleared before reading the list, so a listsChanged emitted after this point schedules a
    // fresh refresh instead of being swallowed.
    refreshPending_ = false;
    NotesController::VisibleList visible = notes_.visibleList();
    // Sameness means the same note objects at the same positions, compared by pointer and not by
    // content. For example, two lists of three whose second entries are different objects count as
    // different, even when their texts match.
    auto sameNotes = [&] {
        if (visible.sameAs(rows_))
            return true;
        if (visible.size() != rows_.size())
            return false;
        for (std::size_t i = 0; i < visible.size(); ++i)
            if (visible[i].get() != rows_[i].get())
                return false;
        return true;
    };
    if (sameNotes()) {
        // The new list is adopted even when it holds the same notes, so rows() follows the
        // controller. Only cell contents can have changed, so one dataChanged from (0, 0) to (last
        // row, column 4) covers the whole grid without resetting the view.
        rows_ = std::move(visible);
        // An empty table has no valid index to name, so nothing is emitted.
        if (rows_.size() != 0)
            Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount_ - 1));
        return;
    }
    // A full reset replaces the rows in one step rather than as row-by-row inserts and removes;
    // rowsReplaced follows it once the view holds the new rows.
    beginResetModel();
    rows_ = std::move(visible);
    endResetModel();
    Q_EMIT rowsReplaced();
}

QString NotesTableModel::longestTimeText() const {
    // The formatter is shared with data and built lazily; the member is mutable so that const
    // methods can create it.
    if (!timeFormat_)
        timeFormat_.emplace(locale_, ActivityDateFormatter::Style::dateAndShortTime);
    // A two-digit day and hour in the afternoon of the month with the longest short name.
    QString longest;
    // Only the month changes between tries, so the longest result is the longest way this locale
    // writes a month in this style.
    for (int month = 1; month <= 12; ++month) {
        QDateTime when(QDate(2026, month, 28), QTime(22, 58));
        QString text = (*timeFormat_)(harbor::Clock::time_point(std::chrono::milliseconds(when.toMSecsSinceEpoch())));
        if (text.size() > longest.size())
            longest = text;
    }
    return longest;
}

// A linear search over the held rows; a note that exists but is filtered out of the visible list
// also gives -1.
int NotesTableModel::rowOf(const QUuid& id) const {
    for (std::size_t row = 0; row < rows_.size(); ++row)
        if (rows_[row]->id() == id)
            return static_cast<int>(row);
    return -1;
}

int NotesTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int NotesTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : columnCount_;
}

QVariant NotesTableModel::data(const QModelIndex& index, int role) const {
    // An index past the held rows gives an empty value instead of reading out of range.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Note& note = *noteAt(index.row());
    // IdRole is answered before the column switch, so it works in every column.
    if (role == IdRole)
        return note.id();
    switch (index.column()) {
    case timeColumn:
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
            if (!timeFormat_)
                timeFormat_.emplace(locale_, ActivityDateFormatter::Style::dateAndShortTime);
            return (*timeFormat_)(note.createdAt());
        }
        break;
    case noteColumn:
        if (role == Qt::DisplayRole)
            return notes_section::previewText(note);
        // The tag names and the accessible text both come from chips, so they keep its order. The
        // accessible text uses noteText rather than the one-line preview, for example "Buy milk,
        // tags: Home, Errands".
        if (role == TagNamesRole || role == Qt::AccessibleTextRole) {
            QStringList names;
            for (const TagChipData& chip : notes_section::chips(note))
                names.append(chip.name);
            if (role == TagNamesRole)
                return names;
            // Read as it looks: the text, then its tags.
            return names.isEmpty()
                       ? notes_section::noteText(note)
                       : notes_section::noteText(note) + QStringLiteral(", tags: ") + names.join(QStringLiteral(", "));
        }
        break;
    case folderColumn:
        // A note without a folder gives nothing in any role of this column, ColorRole included.
        if (!note.folder())
            break;
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return note.folder()->name();
        // The colour travels as an int so that a plain QVariant can carry it; DeliveryRole does
        // the same with the delivery.
        if (role == ColorRole)
            return static_cast<int>(note.folder()->color());
        break;
    case fromColumn:
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return sourceLabel(note);
        break;
    case statusColumn:
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return label(note.delivery());
        if (role == DeliveryRole)
            return static_cast<int>(note.delivery());
        break;
    default:
        break;
    }
    return {};
}

QVariant NotesTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only horizontal display text has labels; the vertical header and other roles get an empty
    // value.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case timeColumn:
        return QStringLiteral("Time");
    case noteColumn:
        return QStringLiteral("Note");
    case folderColumn:
        return QStringLiteral("Folder");
    case fromColumn:
        return QStringLiteral("From");
    case statusColumn:
        return QStringLiteral("Status");
    default:
        return {};
    }
}

} // namespace murmelo::ui
