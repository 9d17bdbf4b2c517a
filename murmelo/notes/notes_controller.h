#pragma once

// The rules behind the Notes section of the main window, without the window: which notes are listed and in
// what order, filtering and search, and what each user action does to notes, folders and tags. Lives while the
// section is shown; main thread only.

#include "notes/notes_context.h"
#include "platform/clipboard.h"

#include <QHash>
#include <QLocale>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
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
    /// The same list, as a table holds it between two changes: taking it costs nothing per note, and it stays
    /// valid (the notes alive) for as long as it is held, whatever changes meanwhile.
    struct VisibleList {
        std::shared_ptr<const std::vector<NotePtr>> owners;
        std::shared_ptr<const std::vector<const NotePtr*>> rows;
        std::size_t size() const { return rows ? rows->size() : 0; }
        const NotePtr& operator[](std::size_t index) const { return *(*rows)[index]; }
        /// The same list object: nothing was recomputed in between.
        bool sameAs(const VisibleList& other) const { return rows == other.rows; }
    };
    VisibleList visibleList();
    /// Folders and tags, one per id, in the locale's name order for files ("Note 2" before "Note 10").
    const std::vector<NoteFolderPtr>& folderList();
    const std::vector<NoteTagPtr>& tagList();
    /// The visible notes whose id is selected, in visible order: what every action on the selection uses.
    std::vector<NotePtr> selectedNotes();

    /// Puts the current texts of the selected notes on the clipboard, one per line. Nothing is copied when they
    /// are all empty.
    void copySelected();
    /// Marks the selected notes deleted and drops them from the selection. The deletion can be taken back with
    /// undoDelete until the undo time is up or the next deletion; the notes stay in the store, marked, either way.
    void deleteSelected();
    /// The last deletion while it can still be taken back; none after the undo time, an undo, or when nothing
    /// was deleted.
    const std::optional<NoteDeletion>& undoableDeletion() const { return undoable_; }
    /// Brings every note of the last deletion back as it was and selects them. False when there is nothing to
    /// take back.
    bool undoDelete();
    /// Ends the chance to take the last deletion back: its notes stay marked deleted in the store.
    void finishDeletion();
    /// How long a deletion can be taken back: 10 seconds unless told otherwise.
    std::chrono::milliseconds undoTime() const { return undoTime_; }
    void setUndoTime(std::chrono::milliseconds time) { undoTime_ = time; }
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
    /// How many listed notes (not deleted, one per id) are in `folder`, or carry `tag`: what deleting it touches.
    int noteCount(const NoteFolder& folder) const;
    int noteCount(const NoteTag& tag) const;
    /// Deletes at once; the notes lose the folder or tag and stay. The filter goes back to "all".
    void deleteFolder(const NoteFolderPtr& folder);
    void deleteTag(const NoteTagPtr& tag);

Q_SIGNALS:
    void filterChanged();
    void searchChanged();
    void selectionChanged();
    void editingChanged();
    void labelSheetChanged();
    void undoableDeletionChanged();
    /// The derived lists may have changed: a record changed, or the filter or search did.
    void listsChanged();

private:
    void invalidate(bool records);
    void setEditing(NotePtr note);
    const std::vector<NotePtr>& listable();
    /// The folded texts of the listable notes end to end, each followed by a separator, and where each begins.
    struct SearchCorpus {
        QString text;
        std::vector<qsizetype> starts;   ///< one per note, then the end
        std::vector<quint32> unitCounts; ///< how often each UTF-16 unit occurs in `text`
        /// Per note: its text changed since it was laid out here, so its place in `text` is not searched.
        std::vector<char> stale;
        std::vector<std::size_t> staleNotes;
        QHash<const Note*, std::size_t> positions; ///< made when the first text goes stale
        /// The position in `needle` of its unit that is rarest in the texts.
        qsizetype anchor(QStringView needle) const;
        /// Into `found`: the positions (in the listable order) of the notes whose text contains `needle`, which
        /// is not empty.
        void matches(QStringView needle, std::vector<std::size_t>& found) const;
        /// Into `found`: those of `candidates` (positions, in order) whose text contains `needle`.
        void matchesAmong(QStringView needle, const std::vector<std::size_t>& candidates,
                          std::vector<std::size_t>& found) const;
    };
    const SearchCorpus& searchCorpus();
    void markTextStale(const Note* note);
    /// Into scratchMatches_: the listable notes holding `foldedSearch`, found in the laid-out texts (among the
    /// last matches when `narrowing`).
    void searchLaidOut(const QString& foldedSearch, bool narrowing);
    QString foldedText(const Note& note) const;

    NotesContext& context_;
    Clipboard& clipboard_;
    QLocale locale_;
    QString filter_ = QStringLiteral("all");
    QString search_;
    QSet<QUuid> selection_;
    NotePtr editing_;
    std::optional<LabelSheet> labelSheet_;
    std::optional<NoteDeletion> undoable_;
    std::chrono::milliseconds undoTime_{10000};
    QTimer undoTimer_;

    // Sorting and de-duplicating a hundred thousand notes is the costly part; it is redone only when the
    // context's listing generation moves, not on every keystroke in the editor.
    std::optional<std::vector<NotePtr>> allNotes_;
    std::shared_ptr<const std::vector<NotePtr>> listable_; // all notes that are not deleted
    quint64 listedGeneration_ = 0;
    std::shared_ptr<std::vector<const NotePtr*>> visibleRows_;
    bool visibleValid_ = false;
    std::vector<NotePtr> visibleNotes_; // made from visibleRows_ when asked for
    bool visibleNotesValid_ = false;
    std::optional<std::vector<NoteFolderPtr>> folderList_;
    std::optional<std::vector<NoteTagPtr>> tagList_;
    // Built on the first search after a change; typing a search term then costs one scan per keystroke.
    std::optional<SearchCorpus> corpus_;
    // The last search term (folded) and the notes of the corpus that held it, whatever the filter.
    QString lastFoldedSearch_;
    QString previousSearch_; // the term of the last search, kept when the notes change
    std::vector<std::size_t> lastMatches_;
    bool lastMatchesValid_ = false;
    std::vector<std::size_t> scratchMatches_;
};

} // namespace murmelo
