#pragma once

#include "notes/notes_controller.h"
#include "ui/models/notes_table_model.h"
#include "ui/models/question.h"
#include "ui/views/label_editor.h"
#include "ui/views/note_editor.h"

#include <QPointer>
#include <QWidget>
#include <optional>
#include <utility>

class QAction;
class QMenu;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTableView;
class QToolBar;
class QToolButton;

namespace murmelo::ui {

/// The Notes section: the search field, the toolbar, the notes table with its row menu, the empty state, and
/// the note and label editors, all driven by the NotesController.
class NotesView : public QWidget {
    Q_OBJECT

public:
    explicit NotesView(NotesController& notes, QWidget* parent = nullptr);

    /// The room on either side of a cell's text, and before the text of a cell that starts with a symbol.
    static constexpr int cellPadding = 4;
    static constexpr int symbolWidth = 19;

    NotesTableModel& model() { return model_; }
    QTableView* table() const { return table_; }
    QLineEdit* searchField() const { return search_; }
    QToolButton* showButton() const { return show_; }
    QToolButton* organizeButton() const { return organize_; }
    QToolBar* toolbar() const { return toolbar_; }
    QAction* newNoteAction() const { return newNote_; }
    QAction* copyAction() const { return copy_; }
    QAction* deleteAction() const { return delete_; }
    /// Ctrl+Z anywhere in the window while the last deletion can be taken back.
    QAction* undoAction() const { return undo_; }
    /// The bar under the table while the last deletion can be taken back: "30 notes deleted" and "Undo".
    QWidget* undoBar() const { return undoBar_; }
    QLabel* undoText() const { return undoText_; }
    QPushButton* undoButton() const { return undoButton_; }
    /// How deleting a folder or a tag asks first: a dialog over this view unless a test answers itself.
    void setAsk(Ask ask) { ask_ = std::move(ask); }
    /// The open editors, or null.
    NoteEditor* noteEditor() const { return noteEditor_; }
    LabelEditor* labelEditor() const { return labelEditor_; }
    /// The row menu for the current selection, as the right mouse button opens it.
    QMenu* makeContextMenu();
    /// Closes the editor the way Done does, so that the edit is saved: run when the program quits.
    void keepOpenEdit();

private:
    void selectionFromTable();
    void selectionToTable();
    void refreshState();
    void fitColumns();

    static constexpr int showTextWidth = 110;
    void followEditing();
    void followLabelSheet();
    void refreshUndo();

    NotesController& notes_;
    NotesTableModel model_;
    QTableView* table_;
    QToolBar* toolbar_;
    QLineEdit* search_;
    QToolButton* show_;
    QToolButton* organize_;
    QAction* newNote_;
    QAction* copy_;
    QAction* delete_;
    QAction* undo_;
    QWidget* undoBar_;
    QLabel* undoText_;
    QPushButton* undoButton_;
    Ask ask_;
    QStackedWidget* stack_;
    QLabel* emptyTitle_;
    QLabel* emptyDescription_;
    QPointer<NoteEditor> noteEditor_;
    QPointer<LabelEditor> labelEditor_;
    bool applyingSelection_ = false;
    bool fitPending_ = false;
    /// The number of notes and the folders' names the columns were last fitted to.
    std::optional<std::pair<std::size_t, QStringList>> fittedFor_;
};

} // namespace murmelo::ui
