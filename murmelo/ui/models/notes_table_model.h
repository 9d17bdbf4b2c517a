#pragma once

// The notes table as a Qt model over the NotesController: one row per visible note, five columns. A change
// anywhere (a dictation arriving, the local API deleting a note, a keystroke in the search field) reaches the
// controller first; the model follows it once per burst, keeping its rows when only their contents changed.

#include "activity/activity_log.h"
#include "notes/notes_controller.h"

#include <QAbstractTableModel>
#include <optional>

namespace murmelo::ui {

class NotesTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { timeColumn, noteColumn, folderColumn, fromColumn, statusColumn, columnCount_ };
    enum Role {
        IdRole = Qt::UserRole + 1, ///< the note's id (QUuid)
        ColorRole,                 ///< the folder's colour (a NoteColor as int), in the folder column
        DeliveryRole,              ///< the note's delivery (a NoteDelivery as int), in the status column
        TagNamesRole,              ///< the tags' names in the note's order, in the note column
    };

    explicit NotesTableModel(NotesController& notes, QLocale locale = QLocale(), QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    const NotePtr& noteAt(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    /// The rows as they are shown: the controller's list when the model last followed it.
    const NotesController::VisibleList& rows() const { return rows_; }
    /// The row of the note with `id`, or -1.
    int rowOf(const QUuid& id) const;
    /// A date and time as long as this locale writes them, to size the time column.
    QString longestTimeText() const;
    /// Brings the rows up to the controller now rather than after the current burst of changes.
    void refreshNow();

Q_SIGNALS:
    /// The rows were replaced (a filter, a search, a note added or removed): the view re-selects the
    /// controller's selection.
    void rowsReplaced();

private:
    void scheduleRefresh();

    NotesController& notes_;
    QLocale locale_;
    NotesController::VisibleList rows_;
    bool refreshPending_ = false;
    mutable std::optional<ActivityDateFormatter> timeFormat_;
};

} // namespace murmelo::ui
