#pragma once

// The rules behind the Notes section of the main window, without the window: which notes are listed and in
// what order, filtering and search, and what each user action does to notes, folders and tags. Lives while the
// section is shown; main thread only.

#include "notes/notes_context.h"
#include "platform/clipboard.h"

#include <QLocale>
#include <QObject>
#include <QSet>
#include <QString>
#include <optional>
#include <vector>

namespace murmelo {

/// Which label editor is open, and on what.
struct LabelSheet {
    enum class Kind { folder, tag, newFolder, newTag };
    Kind kind = Kind::newFolder;
    NoteFolderPtr folder; ///< for `folder`
    NoteTagPtr tag;       ///< for `tag`

    static LabelSheet editFolder(NoteFolderPtr folder) { return {Kind::folder, std::move(folder), nullptr}; }
    static LabelSheet editTag(NoteTagPtr tag) { return {Kind::tag, nullptr, std::move(tag)}; }
    static LabelSheet newFolder() { return {Kind::newFolder, nullptr, nullptr}; }
    static LabelSheet newTag() { return {Kind::newTag, nullptr, nullptr}; }

    bool operator==(const LabelSheet&) const = default;
};

/// What the label editor shows when it opens.
struct LabelDraft {
    QString name;
    NoteColor color = NoteColor::blue;

    bool operator==(const LabelDraft&) const = default;
};

class NotesController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY filterChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)

public:
    /// Works on `context` and copies to `clipboard`; both must outlive the controller. Search and name order
    /// follow `locale`.
    NotesController(NotesContext& context, Clipboard& clipboard, QLocale locale = QLocale(), QObject* parent = nullptr);

    /// "all", "f:" and a folder's id, or "t:" and a tag's id (upper-case UUID).
    const QString& filter() const { return filter_; }
    void setFilter(const QString& filter);
    static QString folderFilter(const NoteFolder& folder);
    static QString tagFilter(const NoteTag& tag);
    /// Used exactly as typed, without trimming.
    const QString& search() const { return search_; }
    void setSearch(const QString& search);
    const QSet<QUuid>& selection() const { return selection_; }
    void setSelection(const QSet<QUuid>& selection);
    /// The note open in the editor.
    const NotePtr& editing() const { return editing_; }
    const std::optional<LabelSheet>& labelSheet() const { return labelSheet_; }

    /// Every note once (of copies sharing an id, the context's current copy), newest `createdAt` first
    /// (recomputed after any change).
    const std::vector<NotePtr>& allNotes();
    /// The listed notes: all notes that are not deleted, through the filter and the search.
    const std::vector<NotePtr>& visibleNotes();
    /// Folders and tags, one per id, in the locale's name order for files ("Note 2" before "Note 10").
    const std::vector<NoteFolderPtr>& folderList();
    const std::vector<NoteTagPtr>& tagList();
    /// The visible notes whose id is selected, in visible order: what every action on the selection uses.
    std::vector<NotePtr> selectedNotes();

    /// Puts the current texts of the selected notes on the clipboard, one per line. Nothing is copied when they
    /// are all empty.
    void copySelected();
    /// Marks the selected notes deleted (they stay in the store) and drops them from the selection.
    void deleteSelected();
    /// Files the selected notes in `folder`, or unfiles them when it is none.
    void moveSelected(const NoteFolderPtr& folder);
    /// The check mark of `tag` in the selection's menu: on when every selected note (at least one) carries it.
    bool tagChecked(const NoteTag& tag);
    /// Adds `tag` to the selected notes that lack it (`on`), or removes it from all of them.
    void setTag(const NoteTagPtr& tag, bool on);

    /// Makes a note in the folder or tag of the current filter, saves it and opens it in the editor.
    void newNoteHere();
    /// Opens `note` in the editor; a copy the lists hide opens as the copy they show.
    void openNote(const NotePtr& note);
    /// Opens the editor on the selection when exactly one row is selected; false otherwise.
    bool openSelected();

    /// The editor's text binding: the note's current text, and the rules for a change to it.
    QString editorText() const;
    void setEditorText(const QString& text);
    void setEditorFolder(const NoteFolderPtr& folder);
    void setEditorPinned(bool pinned);
    void setEditorTag(const NoteTagPtr& tag, bool on);
    /// Offered while the note has an edited text.
    bool canRestoreOriginal() const;
    void restoreOriginal();
    /// Runs whenever the editor goes away: an empty typed note is deleted for good, then the store is saved.
    void closeEditor();

    void openLabelSheet(const LabelSheet& sheet);
    void dismissLabelSheet();
    /// The name and colour the label editor starts with.
    static LabelDraft labelDraft(const LabelSheet& sheet);
    /// `name` without horizontal white space (space separators and tabs) at either end; line breaks stay.
    static QString trimmedLabelName(const QString& name);
    static bool canSaveLabel(const QString& name) { return !trimmedLabelName(name).isEmpty(); }
    /// Creates or changes the label with the trimmed name, saves and closes the sheet. False, changing
    /// nothing, when the name is blank or the sheet's label is missing.
    bool saveLabel(const LabelSheet& sheet, const QString& name, NoteColor color);
    /// Deletes at once; the notes lose the folder or tag and stay. The filter goes back to "all".
    void deleteFolder(const NoteFolderPtr& folder);
    void deleteTag(const NoteTagPtr& tag);

Q_SIGNALS:
    void filterChanged();
    void searchChanged();
    void selectionChanged();
    void editingChanged();
    void labelSheetChanged();
    /// The derived lists may have changed: a record changed, or the filter or search did.
    void listsChanged();

private:
    void invalidate(bool records);
    void setEditing(NotePtr note);
    const std::vector<NotePtr>& listable();
    bool matchesSearch(const Note& note, const QString& foldedSearch) const;

    NotesContext& context_;
    Clipboard& clipboard_;
    QLocale locale_;
    QString filter_ = QStringLiteral("all");
    QString search_;
    QSet<QUuid> selection_;
    NotePtr editing_;
    std::optional<LabelSheet> labelSheet_;

    // Sorting and de-duplicating a hundred thousand notes is the costly part; it is redone only when the
    // context's listing generation moves, not on every keystroke in the editor.
    std::optional<std::vector<NotePtr>> allNotes_;
    std::optional<std::vector<NotePtr>> listable_; // all notes that are not deleted
    quint64 listedGeneration_ = 0;
    std::optional<std::vector<NotePtr>> visibleNotes_;
    std::optional<std::vector<NoteFolderPtr>> folderList_;
    std::optional<std::vector<NoteTagPtr>> tagList_;
};

} // namespace murmelo
