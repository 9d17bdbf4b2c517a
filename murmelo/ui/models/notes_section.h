#pragma once

// The Notes section's texts and menus as data, over the NotesController: what the toolbar, the row menu, the
// empty state, the note editor and the label editor say, and what each entry does. The views build widgets and
// QMenus from these and hold no rule of their own.

#include "notes/notes_controller.h"
#include "ui/models/question.h"

#include <QList>
#include <QString>
#include <functional>

namespace murmelo::ui {

/// One entry of a menu: a command, a check item, a divider or a submenu.
struct NotesMenuEntry {
    enum class Kind { command, check, separator, submenu };
    Kind kind = Kind::command;
    QString title;
    /// The icon: "note.text", "folder", "tag"; empty for none.
    QString symbol;
    bool checked = false;
    bool destructive = false;
    std::function<void()> run;
    QList<NotesMenuEntry> children;

    static NotesMenuEntry separator() { return {Kind::separator, {}, {}, false, false, {}, {}}; }
};

/// A tag as its chip shows it. Unknown colour names have already become orange.
struct TagChipData {
    QString name;
    NoteColor color = NoteColor::orange;
    bool operator==(const TagChipData&) const = default;
};

namespace notes_section {

QString title();
/// "Kept on this computer · double-click to edit".
QString subtitle();
QString searchPrompt();
/// The "Note" column: the current text, or "New note" while it is empty.
QString noteText(const Note& note);
/// `noteText` on one line, as the table shows it: every line break (CR LF, CR, LF, a Unicode line or paragraph
/// separator) and tab as one space, so that the words on either side never run together.
QString previewText(const Note& note);
/// "Copy" for one note, "Copy 5 Notes" for five; likewise "Delete".
QString copyTitle(int count);
QString deleteTitle(int count);
QString copyToolTip();
QString deleteToolTip();
/// "No notes" with how to make one, or "No results" while searching.
QString emptyTitle(const QString& search);
QString emptyDescription(const QString& search);
QList<TagChipData> chips(const Note& note);

/// The row menu for the selection; empty when nothing is selected.
QList<NotesMenuEntry> contextMenu(NotesController& notes, std::function<void()> editNote);
/// "Show": every note, then the folders, then the tags; the chosen one checked.
QList<NotesMenuEntry> showMenu(NotesController& notes);
/// The "Show" button's text: the chosen entry's name.
QString showTitle(NotesController& notes);
/// "Organize": new folder and tag, then editing and deleting the ones there are. Deleting asks `ask` first.
QList<NotesMenuEntry> organizeMenu(NotesController& notes, Ask ask);
/// Asked before a folder or tag is deleted: its name and what happens to the notes it holds.
Question deleteFolderQuestion(NotesController& notes, const NoteFolder& folder);
Question deleteTagQuestion(NotesController& notes, const NoteTag& tag);

/// The bar after a deletion: "1 note deleted", "30 notes deleted".
QString undoBarText(std::size_t count);
QString undoTitle();
QString undoToolTip();

/// The note editor's caption: the source device, " · ", and when the note was made.
QString editorCaption(const Note& note, const QLocale& locale = QLocale());
/// "New Folder", "New Tag", "Edit Folder" or "Edit Tag".
QString labelEditorTitle(const LabelSheet& sheet);
/// "Red", "Orange", …: a colour's raw value with its first letter in upper case, as a screen reader says it.
QString colorName(NoteColor color);
/// The colour as 0xRRGGBB.
quint32 colorRGB(NoteColor color);

} // namespace notes_section

} // namespace murmelo::ui
