#pragma once

// The little of SQLite the notes store needs: one connection, cached prepared statements, bound parameters
// only. Internal to the notes store.

#include "harbor/result.h"
#include "notes/notes_error.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace murmelo::sqlite {

template <class T> using Result = harbor::Result<T, NotesError>;

class Database;

/// A prepared statement owned by its Database; reset and cleared before each use.
class Statement {
public:
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, qint64 value);
    Statement& bind(int index, const QString& text);
    Statement& bind(int index, const std::optional<QString>& text);
    Statement& bind(int index, std::optional<qint64> value);
    Statement& bindNull(int index);

    /// One step: true while a row is ready, false when done.
    Result<bool> step();
    /// Steps to the end, for statements that return no rows.
    Result<void> run();

    bool isNull(int column) const;
    qint64 integer(int column) const;
    QString text(int column) const;

private:
    friend class Database;
    Statement(Database& database, sqlite3_stmt* statement) : database_(database), statement_(statement) {}
    void reset();

    Database& database_;
    sqlite3_stmt* statement_;
};

class Database {
public:
    /// Opens an existing file for reading and writing; never creates one. A file that SQLite could open only
    /// for reading fails with readOnly.
    static Result<std::unique_ptr<Database>> openExisting(const std::string& path, std::chrono::milliseconds busy);
    /// A database that lives in memory only.
    static Result<std::unique_ptr<Database>> openInMemory();
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    /// The statement for `sql`, prepared once and kept.
    Result<Statement*> prepare(const char* sql);
    /// Runs statements without parameters or results.
    Result<void> execute(const char* sql);
    /// The single integer a query such as "PRAGMA user_version" returns.
    Result<qint64> integer(const char* sql);
    /// The single text a query such as "PRAGMA journal_mode=WAL" returns.
    Result<QString> text(const char* sql);

    qint64 lastInsertRowId() const;
    /// Rows changed by the last INSERT, UPDATE or DELETE.
    qint64 changes() const;
    /// The error for a failed call, with SQLite's message and the step that failed.
    NotesError error(int code, const char* step) const;

private:
    explicit Database(sqlite3* handle) : handle_(handle) {}
    /// sqlite3_open_v2 with extended result codes; `step` names the attempt in an error.
    static Result<std::unique_ptr<Database>> open(const char* path, int flags, const char* step);

    sqlite3* handle_;
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
};

} // namespace murmelo::sqlite
