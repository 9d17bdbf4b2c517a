#pragma once

// The notes store's main context: every record of the store, held in memory, with the changes made since the
// last save. Changes stay here until save() writes them all in one transaction; a save that fails keeps them
// for the next one. Main thread only.

#include "harbor/result.h"
#include "notes/note.h"
#include "notes/notes_error.h"

#include <QHash>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace murmelo {

namespace sqlite {
class Database;
}

/// One deletion of notes from the list, as NotesContext::deleteFromList made it: which marks it set and what it
/// changed, so that the deletion can be taken back exactly.
class NoteDeletion {
public:
    /// The notes deleted, one per id, in the order they were given.
    const std::vector<QUuid>& ids() const { return ids_; }
    std::size_t size() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }

private:
    friend class NotesContext;
    struct Mark {
        NotePtr copy;
        harbor::Clock::time_point updatedBefore;
    };
    harbor::Clock::time_point at_{};
    std::vector<QUuid> ids_;
    std::vector<Mark> marks_; // every copy this deletion marked
};

class NotesContext : public QObject {
    Q_OBJECT

public:
    using Clock = harbor::Clock;
    using ClockFunction = std::function<Clock::time_point()>;

    /// A context that saves into `database` (none: every save fails with `unavailable`, the records stay here).
    /// The database must hold the notes schema; use load() to read what it holds.
    NotesContext(std::unique_ptr<sqlite::Database> database, ClockFunction clock = Clock::now,
                 QObject* parent = nullptr);
    ~NotesContext() override;

    /// Replaces the records here with everything stored in the database. Fails with storage, busy or
    /// notANotesStore (a damaged file); the context is then empty.
    harbor::Result<void, NotesError> load();

    /// Each note once, in the order they were stored and then inserted (the fetch order): of notes sharing an id
    /// (as after a sync) only the current copy. Every list of notes starts here. Valid until the next change.
    const std::vector<NotePtr>& notes() const;
    /// Every note record, copies of one id included, in fetch order.
    const std::vector<NotePtr>& noteCopies() const { return notes_; }
    const std::vector<NoteFolderPtr>& folders() const { return folders_; }
    const std::vector<NoteTagPtr>& tags() const { return tags_; }
    /// True when two live notes share an id (as after a sync), until findNote merges them.
    bool hasDuplicateIds() const { return notesById_.size() != static_cast<qsizetype>(notes_.size()); }
    /// The copy of the note with this id that findNote keeps, without merging: of the notes sharing the id, the
    /// one updated last, the first fetched on a tie. A deleted current copy hides the id; no other copy stands in.
    /// None when there is no such note.
    NotePtr currentCopy(const QUuid& id) const;
    bool isCurrentCopy(const Note& note) const;
    /// The inverse sides of Note.folder and Note.tags, one note per id as in notes().
    std::vector<NotePtr> notesIn(const NoteFolder& folder) const;
    std::vector<NotePtr> notesTagged(const NoteTag& tag) const;

    /// Adds a record made outside the context; its folder and tags come along. A record that is already in
    /// the context, or was deleted, is left alone.
    void insert(const NotePtr& note);
    void insert(const NoteFolderPtr& folder);
    void insert(const NoteTagPtr& tag);

    /// Takes a record out of the context; the next save removes it from the file. Relationships are nullified
    /// at once: a deleted folder leaves its notes unfiled, a deleted tag leaves every note.
    void remove(const NotePtr& note);
    void remove(const NoteFolderPtr& folder);
    void remove(const NoteTagPtr& tag);

    bool hasChanges() const { return !dirty_.empty() || !pendingDeletions_.empty(); }

    /// Moves on whenever a note is inserted or removed, a note's id, creation time or deletion mark changes, or
    /// an update makes another copy of a note the current one: what decides the order and membership of the
    /// list of notes. Other edits leave it.
    quint64 listingGeneration() const { return listingGeneration_; }

    /// Writes every change in one transaction: afterwards the file holds either all of them or, when the save
    /// fails, none, and the changes are still here for the next save. Errors: unavailable (no database),
    /// busy (another process holds the file), storage.
    harbor::Result<void, NotesError> save();

    Clock::time_point now() const { return clock_(); }

    /// The note with this id, or none. When several notes share the id (as after a sync), the one updated last
    /// survives (the first fetched on a tie) and the others are deleted here; the next save removes them.
    NotePtr findNote(const QUuid& id);
    /// Deletes the note with this id from the list, keeping it in the store: every copy gets `deletedAt`, the
    /// current copy also `updatedAt`, both now. Returns the current copy; none when there is no such note. Does
    /// not save.
    NotePtr markDeleted(const QUuid& id);
    /// Deletes the notes with these ids from the list, as markDeleted does, and remembers what it changed. Ids
    /// without a note, or whose note is deleted already, are left out. Does not save.
    NoteDeletion deleteFromList(const std::vector<QUuid>& ids);
    /// Takes `deletion` back: every copy it marked and that is still marked by it is listed again, and the update
    /// time it set goes back to what it was unless the note changed since (a later change is kept, never an older
    /// state brought back). Copies that left the context meanwhile stay gone. Returns the ids listed again. Does
    /// not save.
    std::vector<QUuid> undoDeletion(const NoteDeletion& deletion);

    /// Sets the delivery status of the note with this id and saves (errors ignored). A missing note is
    /// ignored, and a note that is `onMac` is never downgraded.
    void markDelivery(const QUuid& id, NoteDelivery status);
    /// An empty note typed on this computer, filed in `folder` and tagged with `tag` when given; inserted and
    /// saved (errors ignored).
    NotePtr newNote(const NoteFolderPtr& folder, const NoteTagPtr& tag);

    /// The database this context saves into; none when it has none. For the store and its tests.
    sqlite::Database* database() const { return database_.get(); }

Q_SIGNALS:
    /// Some record was inserted, changed or removed.
    void changed();
    /// The text or the edited text of `note` is about to change; `changed` follows.
    void noteTextChanging(const murmelo::Note* note);
    /// A save wrote changes to the database.
    void saved();

private:
    friend class NoteRecord;
    friend class Note;
    enum class Kind { note, folder, tag };
    struct PendingDeletion {
        Kind kind;
        qint64 rowId;
    };

    void recordChanged(NoteRecord& record, bool listing);
    void noteIdChanged(Note& note, const QUuid& oldId);
    bool sharesId(const Note& note) const;
    void attach(NoteRecord& record);
    void detach(NoteRecord& record, Kind kind);
    void clearRecords();
    harbor::Result<void, NotesError> write(QHash<const NoteRecord*, qint64>& newRowIds);

    std::unique_ptr<sqlite::Database> database_;
    ClockFunction clock_;
    std::vector<NotePtr> notes_;
    std::vector<NoteFolderPtr> folders_;
    std::vector<NoteTagPtr> tags_;
    QHash<QUuid, std::vector<NotePtr>> notesById_; // each in fetch order, for findNote
    // notes() while some ids have several copies, made again when the listing generation has moved.
    mutable std::vector<NotePtr> currentNotes_;
    mutable std::optional<quint64> currentNotesGeneration_;
    std::vector<NoteRecord*> dirty_; // live records inserted or changed since the last save
    std::vector<PendingDeletion> pendingDeletions_;
    quint64 listingGeneration_ = 0;
};

} // namespace murmelo
