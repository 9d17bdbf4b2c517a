/*
 * Keeps every note, folder and tag of a SQLite notes store in memory, tracks which records
 * changed, and writes all changes back in one transaction. load() fills the lists from the tables,
 * giving each record its row id and a pointer back to this context. Records report edits through
 * recordChanged and noteIdChanged, which queue them in dirty_ and move listingGeneration_ when
 * membership or order may change. remove() queues row deletions for the next save. notesById_
 * groups copies that share an id, and currentOf decides which copy the listing shows.
 */
#include "notes/notes_context.h"

#include "notes/sqlite_database.h"

#include <QSet>
#include <algorithm>
#include <functional>

namespace murmelo {

namespace {

using Clock = harbor::Clock;

// Times are stored as nanoseconds since the clock's epoch; for example, 1.5 s after the epoch is
// stored as 1500000000.
qint64 stored(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Passes absence through, so an unset time reaches bind as no value rather than as zero.
std::optional<qint64> stored(std::optional<Clock::time_point> time) {
    return time ? std::optional<qint64>(stored(*time)) : std::nullopt;
}

// Inverse of stored(); the cast to Clock::duration truncates when the clock counts in coarser
// units than nanoseconds.
Clock::time_point timeFrom(qint64 nanoseconds) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

// A NULL column reads as no time, which keeps deliveredAt and deletedAt unset after a load.
std::optional<Clock::time_point> optionalTime(const sqlite::Statement& row, int column) {
    return row.isNull(column) ? std::nullopt : std::optional<Clock::time_point>(timeFrom(row.integer(column)));
}

// Matches by raw pointer, so one helper serves notes, folders and tags; removes only the first
// match and does nothing when the record is absent.
template <class T> void eraseFrom(std::vector<T>& list, const typename T::element_type* record) {
    auto found = std::find_if(list.begin(), list.end(), [&](const T& item) { return item.get() == record; });
    if (found != list.end())
        list.erase(found);
}

/// The copy findNote keeps: the first of the latest updated, so that a tie goes to the earlier fetched and a reload
/// of the same file picks the same copy.
const NotePtr& currentOf(const std::vector<NotePtr>& copies) {
    // Needs a non-empty list; every caller checks for emptiness first. max_element with a strict
    // less-than returns the first of equal maxima: for update times 5, 7, 7 it picks the copy at
    // index 1.
    return *std::max_element(copies.begin(), copies.end(),
                             [](const NotePtr& a, const NotePtr& b) { return a->updatedAt() < b->updatedAt(); });
}

// Returns each label together with its row id, because row ids are assigned to records only when
// load() attaches them. Columns must come in the order rowId, id, name, colorName, createdAt; both
// callers select them that way.
template <class Label>
harbor::Result<std::vector<std::pair<qint64, std::shared_ptr<Label>>>, NotesError>
loadLabels(sqlite::Database& database, const char* sql) {
    auto query = database.prepare(sql);
    if (!query)
        return harbor::fail(query.error());
    std::vector<std::pair<qint64, std::shared_ptr<Label>>> labels;
    for (;;) {
        auto row = (*query)->step();
        // step() gives an error, true for a row, or false once the rows are exhausted.
        if (!row)
            return harbor::fail(row.error());
        if (!*row)
            break;
        const sqlite::Statement& r = **query;
        auto label = std::make_shared<Label>(QUuid::fromString(r.text(1)), timeFrom(r.integer(4)));
        label->setName(r.text(2));
        label->setColorName(r.text(3));
        labels.emplace_back(r.integer(0), std::move(label));
    }
    return labels;
}

} // namespace

// Reads nothing yet; the database may be null, and then every save fails while the records stay in
// memory.
NotesContext::NotesContext(std::unique_ptr<sqlite::Database> database, ClockFunction clock, QObject* parent)
    : QObject(parent), database_(std::move(database)), clock_(std::move(clock)) {}

// Cuts every record's link to this context, because records can be held elsewhere after the
// context is gone.
NotesContext::~NotesContext() {
    clearRecords();
}

void NotesContext::clearRecords() {
    // Moving the generation tells views that compare it that the list has changed.
    ++listingGeneration_;
    // Records may outlive the context in the hands of a view; they must not call back into it.
    for (const auto& note : notes_)
        note->context_ = nullptr;
    for (const auto& folder : folders_)
        folder->context_ = nullptr;
    for (const auto& tag : tags_)
        tag->context_ = nullptr;
    // A record kept outside must not stay flagged; otherwise recordChanged in a later context
    // would see the flag and never queue it.
    for (NoteRecord* record : dirty_)
        record->dirty_ = false;
    notes_.clear();
    folders_.clear();
    tags_.clear();
    notesById_.clear();
    currentNotes_.clear();
    // Forces notes() to rebuild its cache, even if the generation number happens to match again.
    currentNotesGeneration_.reset();
    dirty_.clear();
    pendingDeletions_.clear();
}

harbor::Result<void, NotesError> NotesContext::load() {
    clearRecords();
    // Without a database the context simply stays empty, and the load succeeds.
    if (!database_)
        return {};
    // Any failure empties the context, so a half-read store is never left behind.
    auto fail = [this](NotesError error) -> harbor::Result<void, NotesError> {
        clearRecords();
        return harbor::fail(std::move(error));
    };
    auto folders = loadLabels<NoteFolder>(
        *database_, "SELECT rowId, id, name, colorName, createdAt FROM noteFolder ORDER BY rowId");
    if (!folders)
        return fail(folders.error());
    auto tags =
        loadLabels<NoteTag>(*database_, "SELECT rowId, id, name, colorName, createdAt FROM noteTag ORDER BY rowId");
    if (!tags)
        return fail(tags.error());
    // Folders are registered before notes so that a note's folder column can resolve through
    // folderByRow; an unknown row id yields a null folder.
    QHash<qint64, NoteFolderPtr> folderByRow;
    for (auto& [rowId, folder] : *folders) {
        folderByRow.insert(rowId, folder);
        folder->rowId_ = rowId;
        folder->context_ = this;
        folders_.push_back(std::move(folder));
    }
    QHash<qint64, NoteTagPtr> tagByRow;
    for (auto& [rowId, tag] : *tags) {
        tagByRow.insert(rowId, tag);
        tag->rowId_ = rowId;
        tag->context_ = this;
        tags_.push_back(std::move(tag));
    }

    auto query = database_->prepare("SELECT rowId, id, createdAt, updatedAt, text, editedText, sourceDevice, "
                                    "deliveryRaw, deliveredAt, isPinned, deletedAt, folder FROM note ORDER BY rowId");
    if (!query)
        return fail(query.error());
    QHash<qint64, Note*> noteByRow;
    for (;;) {
        auto row = (*query)->step();
        if (!row)
            return fail(row.error());
        if (!*row)
            break;
        const sqlite::Statement& r = **query;
        // Fields are set directly rather than through setters, so loaded records start clean and
        // outside dirty_.
        auto note = std::make_shared<Note>(QUuid::fromString(r.text(1)), timeFrom(r.integer(2)));
        note->updatedAt_ = timeFrom(r.integer(3));
        note->text_ = r.text(4);
        // A NULL editedText leaves the note's default in place.
        if (!r.isNull(5))
            note->editedText_ = r.text(5);
        note->sourceDevice_ = r.text(6);
        note->deliveryRaw_ = r.integer(7);
        note->deliveredAt_ = optionalTime(r, 8);
        note->isPinned_ = r.integer(9) != 0;
        note->deletedAt_ = optionalTime(r, 10);
        if (!r.isNull(11))
            note->folder_ = folderByRow.value(r.integer(11));
        note->rowId_ = r.integer(0);
        note->context_ = this;
        noteByRow.insert(note->rowId_, note.get());
        // Notes are read in rowId order, so each bucket in notesById_ is in fetch order, which
        // currentOf's tie rule relies on.
        notesById_[note->id_].push_back(note);
        notes_.push_back(std::move(note));
    }

    // Ordering by note, then position, appends each note's tags in their stored order. Links to a
    // missing note or tag are skipped.
    auto links = database_->prepare("SELECT note, tag FROM noteTagLink ORDER BY note, position");
    if (!links)
        return fail(links.error());
    for (;;) {
        auto row = (*links)->step();
        if (!row)
            return fail(row.error());
        if (!*row)
            break;
        Note* note = noteByRow.value((*links)->integer(0));
        NoteTagPtr tag = tagByRow.value((*links)->integer(1));
        if (note && tag)
            note->tags_.append(std::move(tag));
    }
    ++listingGeneration_;
    Q_EMIT changed();
    return {};
}

// With no shared ids, notes_ itself is the list. Otherwise the filtered list is cached until the
// generation moves. For example, notes_ [A1(id X, updated 5), B, A2(id X, updated 7)] gives [B,
// A2].
const std::vector<NotePtr>& NotesContext::notes() const {
    if (!hasDuplicateIds())
        return notes_;
    if (currentNotesGeneration_ != listingGeneration_) {
        std::vector<NotePtr> current;
        // The number of distinct ids is exactly the number of notes kept.
        current.reserve(static_cast<std::size_t>(notesById_.size()));
        for (const NotePtr& note : notes_)
            if (isCurrentCopy(*note))
                current.push_back(note);
        currentNotes_ = std::move(current);
        currentNotesGeneration_ = listingGeneration_;
    }
    return currentNotes_;
}

// Returns the current copy even when it carries deletedAt; callers such as deleteFromList check
// that themselves.
NotePtr NotesContext::currentCopy(const QUuid& id) const {
    auto found = notesById_.constFind(id);
    if (found == notesById_.cend() || found->empty())
        return nullptr;
    return currentOf(*found);
}

bool NotesContext::isCurrentCopy(const Note& note) const {
    auto found = notesById_.constFind(note.id_);
    return found != notesById_.cend() && !found->empty() && currentOf(*found).get() == &note;
}

// Skips the hash lookup in the common case where every id is unique.
bool NotesContext::sharesId(const Note& note) const {
    if (!hasDuplicateIds())
        return false;
    auto found = notesById_.constFind(note.id_);
    return found != notesById_.cend() && found->size() > 1;
}

// Goes through notes(), so only the current copy of each id is listed; folders are matched by
// address.
std::vector<NotePtr> NotesContext::notesIn(const NoteFolder& folder) const {
    std::vector<NotePtr> found;
    for (const NotePtr& note : notes())
        if (note->folder().get() == &folder)
            found.push_back(note);
    return found;
}

std::vector<NotePtr> NotesContext::notesTagged(const NoteTag& tag) const {
    std::vector<NotePtr> found;
    for (const NotePtr& note : notes())
        if (note->hasTag(tag))
            found.push_back(note);
    return found;
}

// Insertion changes what the list holds, so the listing generation moves, and the record is queued
// so the next save writes it.
void NotesContext::attach(NoteRecord& record) {
    record.context_ = this;
    recordChanged(record, true);
}

void NotesContext::insert(const NotePtr& note) {
    // context_ set means the note is already attached here or elsewhere; deleted_ marks a record
    // that was removed and must not come back.
    if (!note || note->context_ || note->deleted_)
        return;
    // Relationships made before insertion come along, as long as their records still exist.
    if (note->folder_ && note->folder_->isDeleted())
        note->folder_ = nullptr;
    note->tags_.removeIf([](const NoteTagPtr& tag) { return !tag || tag->isDeleted(); });
    // Labels are attached first; an insert of a label that is already in the context returns at
    // once.
    if (note->folder_)
        insert(note->folder_);
    for (const NoteTagPtr& tag : note->tags_)
        insert(tag);
    // Appended last in both lists, so the note loses ties to copies that were fetched earlier.
    notes_.push_back(note);
    notesById_[note->id_].push_back(note);
    attach(*note);
}

void NotesContext::insert(const NoteFolderPtr& folder) {
    if (!folder || folder->context() || folder->isDeleted())
        return;
    folders_.push_back(folder);
    attach(*folder);
}

void NotesContext::insert(const NoteTagPtr& tag) {
    if (!tag || tag->context() || tag->isDeleted())
        return;
    tags_.push_back(tag);
    attach(*tag);
}

void NotesContext::detach(NoteRecord& record, Kind kind) {
    // A set dirty_ flag means the record is in dirty_; that invariant lets erase rely on find
    // succeeding.
    if (record.dirty_) {
        dirty_.erase(std::find(dirty_.begin(), dirty_.end(), &record));
        record.dirty_ = false;
    }
    // A record that was never saved has no row to delete.
    if (record.rowId_ != 0)
        pendingDeletions_.push_back({kind, record.rowId_});
    record.rowId_ = 0;
    record.context_ = nullptr;
    record.deleted_ = true;
    ++listingGeneration_;
    Q_EMIT changed();
}

// Only notes attached to this context are accepted, so the bucket looked up here already exists.
void NotesContext::remove(const NotePtr& note) {
    if (!note || note->context_ != this)
        return;
    auto& sameId = notesById_[note->id_];
    eraseFrom(sameId, note.get());
    // An empty bucket must go, or hasDuplicateIds, which compares the bucket count with the note
    // count, would stop reporting duplicates correctly.
    if (sameId.empty())
        notesById_.remove(note->id_);
    eraseFrom(notes_, note.get());
    detach(*note, Kind::note);
}

void NotesContext::remove(const NoteFolderPtr& folder) {
    if (!folder || folder->context() != this)
        return;
    // Going through the setter marks each affected note dirty, so the next save clears its folder
    // column.
    for (const NotePtr& note : notes_)
        if (note->folder_ == folder)
            note->setFolder(nullptr);
    eraseFrom(folders_, folder.get());
    detach(*folder, Kind::folder);
}

void NotesContext::remove(const NoteTagPtr& tag) {
    if (!tag || tag->context() != this)
        return;
    for (const NotePtr& note : notes_) {
        if (!note->hasTag(*tag))
            continue;
        // The tag list is copied and set again so the change is recorded through setTags, not
        // edited in place.
        QList<NoteTagPtr> kept = note->tags_;
        kept.removeAll(tag);
        note->setTags(std::move(kept));
    }
    eraseFrom(tags_, tag.get());
    detach(*tag, Kind::tag);
}

// listing is true only for changes that can alter the list's membership or order. The flag keeps
// each record in dirty_ at most once.
void NotesContext::recordChanged(NoteRecord& record, bool listing) {
    if (listing)
        ++listingGeneration_;
    if (!record.dirty_) {
        record.dirty_ = true;
        dirty_.push_back(&record);
    }
    Q_EMIT changed();
}

// Runs after note.id_ already holds the new id. The note moves from the old bucket to the new one
// at its fetch position.
void NotesContext::noteIdChanged(Note& note, const QUuid& oldId) {
    auto& sameId = notesById_[oldId];
    auto found = std::find_if(sameId.begin(), sameId.end(), [&](const NotePtr& item) { return item.get() == &note; });
    if (found == sameId.end())
        return;
    NotePtr kept = *found;
    sameId.erase(found);
    if (sameId.empty())
        notesById_.remove(oldId);
    // Fetch order among notes sharing the new id is their order in the context.
    auto& newSameId = notesById_[note.id_];
    // Example: notes_ [P, Q, R], new bucket [P, R], Q moving in: Q is at position 1, and R (at 2)
    // is the first entry after it, so the bucket becomes [P, Q, R].
    auto position = std::find(notes_.begin(), notes_.end(), kept) - notes_.begin();
    auto before = std::find_if(newSameId.begin(), newSameId.end(), [&](const NotePtr& item) {
        return std::find(notes_.begin(), notes_.end(), item) - notes_.begin() > position;
    });
    newSameId.insert(before, std::move(kept));
}

harbor::Result<void, NotesError> NotesContext::save() {
    // Returns success without a database when there is nothing to write.
    if (!hasChanges())
        return {};
    if (!database_)
        return harbor::fail(NotesError{NotesError::Code::unavailable, 0, QString()});
    // IMMEDIATE takes the write lock at once, so a busy file fails before anything is written.
    if (auto begun = database_->execute("BEGIN IMMEDIATE"); !begun)
        return begun;
    // New row ids are applied to records only after COMMIT; after a rollback those records keep
    // row id 0, and the next save inserts them again.
    QHash<const NoteRecord*, qint64> newRowIds;
    auto written = write(newRowIds);
    if (written)
        written = database_->execute("COMMIT");
    if (!written) {
        // Nothing of this save reached the file; the changes stay here for the next one.
        (void)database_->execute("ROLLBACK");
        return written;
    }
    for (NoteRecord* record : dirty_) {
        if (record->rowId_ == 0)
            record->rowId_ = newRowIds.value(record);
        record->dirty_ = false;
    }
    dirty_.clear();
    pendingDeletions_.clear();
    Q_EMIT saved();
    return {};
}

// Order matters: row deletions first, then every label a note refers to, then the notes with their
// tag links.
harbor::Result<void, NotesError> NotesContext::write(QHash<const NoteRecord*, qint64>& newRowIds) {
    sqlite::Database& db = *database_;
    for (const PendingDeletion& deletion : pendingDeletions_) {
        const char* sql = deletion.kind == Kind::note     ? "DELETE FROM note WHERE rowId = ?1"
                          : deletion.kind == Kind::folder ? "DELETE FROM noteFolder WHERE rowId = ?1"
                                                          : "DELETE FROM noteTag WHERE rowId = ?1";
        auto statement = db.prepare(sql);
        if (!statement)
            return harbor::fail(statement.error());
        if (auto done = (*statement)->bind(1, deletion.rowId).run(); !done)
            return done;
    }

    // Either the record's saved row id or the one this same write just assigned; none for a null
    // record or one not yet written.
    auto rowIdOf = [&](const NoteRecord* record) -> std::optional<qint64> {
        if (!record)
            return std::nullopt;
        if (record->rowId_ != 0)
            return record->rowId_;
        auto found = newRowIds.find(record);
        return found != newRowIds.end() ? std::optional<qint64>(*found) : std::nullopt;
    };
    // A row that another process removed meanwhile comes back under its own row id (row ids are never
    // reused): a save reports success only when the change is in the file.
    auto upsert = [&](NoteRecord* record, const char* update, const char* insert,
                      const std::function<void(sqlite::Statement&)>& bind) -> harbor::Result<void, NotesError> {
        // Parameter 12 is the row id in both statements. If an update touches no row, that row is
        // gone and is inserted again under the same id. A record with no row id binds none, so the
        // database picks the id, which is recorded in newRowIds.
        if (record->rowId_ != 0) {
            auto statement = db.prepare(update);
            if (!statement)
                return harbor::fail(statement.error());
            bind(**statement);
            if (auto done = (*statement)->bind(12, record->rowId_).run(); !done)
                return done;
            if (db.changes() > 0)
                return {};
        }
        auto statement = db.prepare(insert);
        if (!statement)
            return harbor::fail(statement.error());
        bind(**statement);
        (*statement)->bind(12, record->rowId_ != 0 ? std::optional(record->rowId_) : std::nullopt);
        if (auto done = (*statement)->run(); !done)
            return done;
        if (record->rowId_ == 0)
            newRowIds.insert(record, db.lastInsertRowId());
        return {};
    };
    auto writeLabel = [&](NoteRecord* record, const QUuid& id, const QString& name, const QString& colorName,
                          Clock::time_point createdAt, bool isFolder) {
        return upsert(
            record,
            isFolder ? "UPDATE noteFolder SET id = ?1, name = ?2, colorName = ?3, createdAt = ?4 WHERE rowId = ?12"
                     : "UPDATE noteTag SET id = ?1, name = ?2, colorName = ?3, createdAt = ?4 WHERE rowId = ?12",
            isFolder ? "INSERT INTO noteFolder (rowId, id, name, colorName, createdAt) VALUES (?12, ?1, ?2, ?3, ?4)"
                     : "INSERT INTO noteTag (rowId, id, name, colorName, createdAt) VALUES (?12, ?1, ?2, ?3, ?4)",
            [&](sqlite::Statement& s) {
                s.bind(1, uuidText(id)).bind(2, name).bind(3, colorName).bind(4, stored(createdAt));
            });
    };

    // Labels first, so that the notes written next can refer to their rows. The labels of a changed note are
    // written too, so that its references hold even if another process removed a label.
    QSet<const NoteRecord*> labelsWritten;
    // labelsWritten ensures a label shared by several notes is written only once per save; notes
    // passed here are ignored.
    auto writeLabelOnce = [&](NoteRecord* record) -> harbor::Result<void, NotesError> {
        if (!record || labelsWritten.contains(record))
            return {};
        labelsWritten.insert(record);
        if (auto* folder = dynamic_cast<NoteFolder*>(record))
            return writeLabel(record, folder->id(), folder->name(), folder->colorName(), folder->createdAt(), true);
        if (auto* tag = dynamic_cast<NoteTag*>(record))
            return writeLabel(record, tag->id(), tag->name(), tag->colorName(), tag->createdAt(), false);
        return {};
    };
    // First pass: changed labels. Second pass: changed notes, each preceded by its own labels.
    for (NoteRecord* record : dirty_)
        if (auto done = writeLabelOnce(record); !done)
            return done;
    for (NoteRecord* record : dirty_) {
        auto* note = dynamic_cast<Note*>(record);
        if (!note)
            continue;
        if (auto done = writeLabelOnce(note->folder_.get()); !done)
            return done;
        for (const NoteTagPtr& tag : note->tags_)
            if (auto done = writeLabelOnce(tag.get()); !done)
                return done;
        auto done = upsert(
            note,
            "UPDATE note SET id = ?1, createdAt = ?2, updatedAt = ?3, text = ?4, editedText = ?5, sourceDevice = ?6, "
            "deliveryRaw = ?7, deliveredAt = ?8, isPinned = ?9, deletedAt = ?10, folder = ?11 WHERE rowId = ?12",
            "INSERT INTO note (rowId, id, createdAt, updatedAt, text, editedText, sourceDevice, deliveryRaw, "
            "deliveredAt, isPinned, deletedAt, folder) VALUES (?12, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
            [&](sqlite::Statement& s) {
                s.bind(1, uuidText(note->id_))
                    .bind(2, stored(note->createdAt_))
                    .bind(3, stored(note->updatedAt_))
                    .bind(4, note->text_)
                    .bind(5, note->editedText_)
                    .bind(6, note->sourceDevice_)
                    .bind(7, note->deliveryRaw_)
                    .bind(8, stored(note->deliveredAt_))
                    .bind(9, qint64(note->isPinned_ ? 1 : 0))
                    .bind(10, stored(note->deletedAt_))
                    .bind(11, rowIdOf(note->folder_.get()));
            });
        if (!done)
            return done;
        // The tags are rewritten whole: their order is part of the note.
        qint64 noteRow = note->rowId_ != 0 ? note->rowId_ : newRowIds.value(note);
        auto unlink = db.prepare("DELETE FROM noteTagLink WHERE note = ?1");
        if (!unlink)
            return harbor::fail(unlink.error());
        if (auto unlinked = (*unlink)->bind(1, noteRow).run(); !unlinked)
            return unlinked;
        // Positions count only tags that get a link: tags [T1, T2 without a row, T3] are linked at
        // positions 0 and 1.
        qint64 position = 0;
        for (const NoteTagPtr& tag : note->tags_) {
            auto tagRow = rowIdOf(tag.get());
            if (!tagRow)
                continue;
            auto link = db.prepare("INSERT INTO noteTagLink (note, position, tag) VALUES (?1, ?2, ?3)");
            if (!link)
                return harbor::fail(link.error());
            if (auto linked = (*link)->bind(1, noteRow).bind(2, position++).bind(3, *tagRow).run(); !linked)
                return linked;
        }
    }
    return {};
}

// Merging is a side effect: the copies that lose are removed here, and their rows join the pending
// deletions.
NotePtr NotesContext::findNote(const QUuid& id) {
    auto found = notesById_.find(id);
    if (found == notesById_.end() || found->empty())
        return nullptr;
    if (found->size() == 1)
        return found->front();
    std::vector<NotePtr> copies = *found; // remove() below edits the index
    // For update times 3, 9, 9, the first copy with 9 survives.
    NotePtr survivor = currentOf(copies);
    for (const NotePtr& copy : copies)
        if (copy != survivor)
            remove(copy);
    return survivor;
}

NotePtr NotesContext::markDeleted(const QUuid& id) {
    auto found = notesById_.constFind(id);
    if (found == notesById_.cend() || found->empty())
        return nullptr;
    std::vector<NotePtr> copies = *found;
    NotePtr current = currentOf(copies);
    // One timestamp for every copy, so undoDeletion can recognise its own marks by equality with
    // the deletion time.
    Clock::time_point time = now();
    // The other copies are marked, not merged away: a deletion from the list must leave every row recoverable,
    // and a marked copy stays hidden even where a clock puts it ahead of this one. Their update times stay, so
    // that this copy remains the current one.
    for (const NotePtr& copy : copies)
        if (copy != current && !copy->deletedAt())
            copy->setDeletedAt(time);
    // The current copy also gets the new update time, which keeps it ahead of the other marked
    // copies.
    current->setDeletedAt(time);
    current->setUpdatedAt(time);
    return current;
}

NoteDeletion NotesContext::deleteFromList(const std::vector<QUuid>& ids) {
    NoteDeletion deletion;
    deletion.at_ = now();
    QSet<QUuid> seen;
    for (const QUuid& id : ids) {
        // Repeated ids are handled once.
        if (seen.contains(id))
            continue;
        seen.insert(id);
        NotePtr current = currentCopy(id);
        if (!current || current->deletedAt())
            continue;
        // What markDeleted is about to change, copy by copy, so that undoing it changes back exactly that.
        for (const NotePtr& copy : notesById_.value(id))
            if (!copy->deletedAt())
                deletion.marks_.push_back({copy, copy->updatedAt()});
        markDeleted(id);
        deletion.ids_.push_back(id);
    }
    return deletion;
}

std::vector<QUuid> NotesContext::undoDeletion(const NoteDeletion& deletion) {
    std::vector<QUuid> back;
    for (const NoteDeletion::Mark& mark : deletion.marks_) {
        Note& copy = *mark.copy;
        // Only this deletion's own mark is taken back: a copy erased, reloaded or deleted again meanwhile stays
        // as it is now.
        if (copy.context_ != this || copy.deletedAt() != deletion.at_)
            continue;
        copy.setDeletedAt(std::nullopt);
        // If the update time no longer equals the deletion time, the note was edited later, and
        // that edit is kept.
        if (copy.updatedAt() == deletion.at_)
            copy.setUpdatedAt(mark.updatedBefore);
    }
    // Ids are reported only when their current copy is listed again, so the result can be shorter
    // than deletion.ids().
    for (const QUuid& id : deletion.ids_)
        if (NotePtr current = currentCopy(id); current && !current->deletedAt())
            back.push_back(id);
    return back;
}

void NotesContext::markDelivery(const QUuid& id, NoteDelivery status) {
    // findNote also merges duplicate copies, and the save below removes their rows.
    NotePtr note = findNote(id);
    if (!note)
        return;
    if (note->delivery() == NoteDelivery::onMac && status != NoteDelivery::onMac)
        return; // a delivered note is never downgraded
    // Save errors are ignored; the change stays queued for the next save.
    note->setDelivery(status, now());
    (void)save();
}

NotePtr NotesContext::newNote(const NoteFolderPtr& folder, const NoteTagPtr& tag) {
    Clock::time_point created = now();
    // Each new note gets a fresh random id, so it never shares an id with a stored note.
    NotePtr note = Note::make(QUuid::createUuid(), QString(), thisComputerSource(), created);
    note->setDelivery(NoteDelivery::saved, created);
    note->setFolder(folder);
    if (tag)
        note->setTags({tag});
    // insert also attaches the given folder and tag; a null folder leaves the note unfiled.
    insert(note);
    (void)save();
    return note;
}

} // namespace murmelo
