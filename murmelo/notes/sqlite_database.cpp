/*
 * Wraps one SQLite connection and its prepared statements, and turns each SQLite result code into
 * a NotesError. Database opens the connection with extended result codes. It prepares each SQL
 * text once and keeps the Statement in a map keyed by that text, so a later prepare of the same
 * text returns that Statement, reset and cleared. A Statement builds its errors through its
 * Database, so the connection must outlive it.
 */
#include "notes/sqlite_database.h"

#include "platform/utf8_text.h"

#include <sqlite3.h>

namespace murmelo::sqlite {

namespace {

NotesError::Code codeFor(int code) {
    // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT, 517, masks to
    // 5, SQLITE_BUSY, and so maps to busy; any code not listed maps to storage.
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return NotesError::Code::busy;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return NotesError::Code::notANotesStore;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return NotesError::Code::cannotOpen;
    case SQLITE_READONLY:
        return NotesError::Code::readOnly;
    default:
        return NotesError::Code::storage;
    }
}

} // namespace

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

void Statement::reset() {
    sqlite3_reset(statement_);
    // Bindings survive sqlite3_reset, so they are cleared too; a parameter left unbound then reads
    // as NULL.
    sqlite3_clear_bindings(statement_);
}

Statement& Statement::bind(int index, qint64 value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

Statement& Statement::bind(int index, const QString& text) {
    // The exact UTF-8 of the text, with its length: embedded NULs and any other character survive.
    QByteArray bytes = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since `bytes` is freed when this returns.
    sqlite3_bind_text64(statement_, index, bytes.constData(), static_cast<sqlite3_uint64>(bytes.size()),
                        SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind(int index, const std::optional<QString>& text) {
    return text ? bind(index, *text) : bindNull(index);
}

Statement& Statement::bind(int index, std::optional<qint64> value) {
    return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bindNull(int index) {
    sqlite3_bind_null(statement_, index);
    return *this;
}

Result<bool> Statement::step() {
    int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    // The error is built before the reset so it carries the message of the failed step; the reset
    // lets the cached statement be used again.
    NotesError error = database_.error(code, "step");
    sqlite3_reset(statement_);
    return harbor::fail(std::move(error));
}

Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row)
            return harbor::fail(row.error());
        if (!*row)
            return {};
    }
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

qint64 Statement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

QString Statement::text(int column) const {
    // The text is fetched before its length so the count is of the UTF-8 just returned; a NULL
    // column gives a null pointer and so an empty string.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    int size = sqlite3_column_bytes(statement_, column);
    return bytes ? textFromUTF8(QByteArrayView(bytes, size)) : QString();
}

Result<std::unique_ptr<Database>> Database::open(const char* path, int flags, const char* step) {
    sqlite3* handle = nullptr;
    int code = sqlite3_open_v2(path, &handle, flags, nullptr);
    // Wrapped even on failure: SQLite usually hands back a handle then, the wrapper's destructor
    // closes it, and error() reads that handle's message.
    std::unique_ptr<Database> database(new Database(handle));
    if (code != SQLITE_OK) {
        if (!handle)
            return harbor::fail(NotesError{NotesError::Code::cannotOpen, code, QStringLiteral("open: out of memory")});
        return harbor::fail(database->error(code, step));
    }
    sqlite3_extended_result_codes(handle, 1);
    return database;
}

Result<std::unique_ptr<Database>> Database::openExisting(const std::string& path, std::chrono::milliseconds busy) {
    // No SQLITE_OPEN_CREATE: a file that vanished is not silently replaced by an empty store.
    auto database = open(path.c_str(), SQLITE_OPEN_READWRITE, "open");
    if (!database)
        return database;
    // SQLite quietly falls back to reading when it may not write; a store that cannot save is no store.
    if (sqlite3_db_readonly((*database)->handle_, "main") == 1)
        return harbor::fail(NotesError{NotesError::Code::readOnly, SQLITE_READONLY,
                                       QStringLiteral("open: the file cannot be written")});
    // Set only after the read-only check; from here a call that finds the file locked retries for
    // up to `busy` before failing with a busy code.
    sqlite3_busy_timeout((*database)->handle_, static_cast<int>(busy.count()));
    return database;
}

Result<std::unique_ptr<Database>> Database::openInMemory() {
    return open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "open in memory");
}

Database::~Database() {
    statements_.clear(); // finalized before the connection closes
    sqlite3_close(handle_);
}

Result<Statement*> Database::prepare(const char* sql) {
    // The transparent comparator lets the lookup take the C string without building a std::string;
    // two prepares of one text return the same Statement, so the first must be finished before the
    // second binds.
    auto found = statements_.find(std::string_view(sql));
    if (found != statements_.end()) {
        found->second->reset();
        return found->second.get();
    }
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v3(handle_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (code != SQLITE_OK)
        return harbor::fail(error(code, "prepare"));
    auto wrapper = std::unique_ptr<Statement>(new Statement(*this, statement));
    Statement* result = wrapper.get();
    statements_.emplace(sql, std::move(wrapper));
    return result;
}

Result<void> Database::execute(const char* sql) {
    int code = sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        return harbor::fail(error(code, "execute"));
    return {};
}

Result<qint64> Database::integer(const char* sql) {
    auto statement = prepare(sql);
    if (!statement)
        return harbor::fail(statement.error());
    auto row = (*statement)->step();
    if (!row)
        return harbor::fail(row.error());
    // A query that yields no row gives 0; the reset afterwards keeps the cached statement from
    // staying active between calls.
    qint64 value = *row ? (*statement)->integer(0) : 0;
    (*statement)->reset();
    return value;
}

Result<QString> Database::text(const char* sql) {
    auto statement = prepare(sql);
    if (!statement)
        return harbor::fail(statement.error());
    auto row = (*statement)->step();
    if (!row)
        return harbor::fail(row.error());
    QString value = *row ? (*statement)->text(0) : QString();
    (*statement)->reset();
    return value;
}

qint64 Database::lastInsertRowId() const {
    return sqlite3_last_insert_rowid(handle_);
}

qint64 Database::changes() const {
    return sqlite3_changes64(handle_);
}

NotesError Database::error(int code, const char* step) const {
    // Without a handle there is no connection message, so SQLite's generic text for the code is
    // used.
    QString message = handle_ ? QString::fromUtf8(sqlite3_errmsg(handle_)) : QString::fromUtf8(sqlite3_errstr(code));
    return NotesError{codeFor(code), code, QString::fromUtf8(step) + QStringLiteral(": ") + message};
}

} // namespace murmelo::sqlite
