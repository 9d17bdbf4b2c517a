#include "notes/notes_schema.h"

namespace murmelo::schema {

namespace {

// Foreign keys back up the nullify rules of the model in the file itself. Row ids are never reused, so that a
// row id always names the same record, even for a process that still holds a record deleted by another.
constexpr const char* tables = R"sql(
CREATE TABLE noteFolder (
    rowId INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL,
    name TEXT NOT NULL,
    colorName TEXT NOT NULL,
    createdAt INTEGER NOT NULL
);
CREATE TABLE noteTag (
    rowId INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL,
    name TEXT NOT NULL,
    colorName TEXT NOT NULL,
    createdAt INTEGER NOT NULL
);
CREATE TABLE note (
    rowId INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL,
    createdAt INTEGER NOT NULL,
    updatedAt INTEGER NOT NULL,
    text TEXT NOT NULL,
    editedText TEXT,
    sourceDevice TEXT NOT NULL,
    deliveryRaw INTEGER NOT NULL,
    deliveredAt INTEGER,
    isPinned INTEGER NOT NULL,
    deletedAt INTEGER,
    folder INTEGER REFERENCES noteFolder(rowId) ON DELETE SET NULL
);
CREATE INDEX noteById ON note(id);
CREATE INDEX noteByFolder ON note(folder);
CREATE TABLE noteTagLink (
    note INTEGER NOT NULL REFERENCES note(rowId) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    tag INTEGER NOT NULL REFERENCES noteTag(rowId) ON DELETE CASCADE,
    PRIMARY KEY (note, position)
) WITHOUT ROWID;
CREATE INDEX noteTagLinkByTag ON noteTagLink(tag);
)sql";

// Every column the code reads or writes; preparing it fails when the file lacks one.
constexpr const char* probe = "SELECT n.rowId, n.id, n.createdAt, n.updatedAt, n.text, n.editedText, n.sourceDevice, "
                              "n.deliveryRaw, n.deliveredAt, n.isPinned, n.deletedAt, n.folder, f.rowId, f.id, "
                              "f.name, f.colorName, f.createdAt, t.rowId, t.id, t.name, t.colorName, t.createdAt, "
                              "l.note, l.position, l.tag FROM note n, noteFolder f, noteTag t, noteTagLink l LIMIT 0";

} // namespace

sqlite::Result<void> create(sqlite::Database& database) {
    if (auto begun = database.execute("BEGIN IMMEDIATE"); !begun)
        return begun;
    auto made = database.execute(tables);
    if (made)
        made = database.execute("PRAGMA application_id = 1297239636; PRAGMA user_version = 1");
    if (made)
        made = database.execute("COMMIT");
    if (!made)
        (void)database.execute("ROLLBACK");
    return made;
}

sqlite::Result<void> prepare(sqlite::Database& database) {
    static_assert(applicationId == 1297239636 && version == 1, "the PRAGMA texts above spell these numbers");
    // The first read of the header is where a file that is not a database, or is locked, shows itself.
    auto application = database.integer("PRAGMA application_id");
    if (!application)
        return harbor::fail(application.error());
    auto userVersion = database.integer("PRAGMA user_version");
    if (!userVersion)
        return harbor::fail(userVersion.error());
    auto objects = database.integer("SELECT count(*) FROM sqlite_schema");
    if (!objects)
        return harbor::fail(objects.error());

    if (*application == 0 && *userVersion == 0 && *objects == 0)
        return create(database);
    if (*application != applicationId)
        return harbor::fail(NotesError{NotesError::Code::notANotesStore, 0,
                                       QStringLiteral("open: the file holds a database of something else")});
    if (*userVersion > version)
        return harbor::fail(NotesError{NotesError::Code::newerFormat, 0,
                                       QStringLiteral("open: the store was written by a newer version")});
    if (auto columns = database.prepare(probe); !columns) {
        NotesError error = columns.error();
        error.code = NotesError::Code::notANotesStore;
        return harbor::fail(std::move(error));
    }
    return {};
}

} // namespace murmelo::schema
