#pragma once

// The tables of the store file. Records are rows keyed by an internal row id: the record ids are not unique
// (two devices can each make a record with one id before a sync merges them). Times are whole nanoseconds
// since 1970 so that they come back exactly as they were written.

#include "notes/sqlite_database.h"

namespace murmelo::schema {

/// Marks the file as ours in its header ("MRNT"), so that a foreign database is never taken for an empty store.
inline constexpr qint64 applicationId = 0x4D524E54;
/// The layout written here; 1.0.0 of the store's schema.
inline constexpr qint64 version = 1;

/// Makes the tables in an empty database and marks it, in one transaction.
sqlite::Result<void> create(sqlite::Database& database);

/// Makes sure `database` holds a store this code can read and write, creating the tables when the database is
/// empty. Fails, without writing anything, with notANotesStore for a database of something else or a damaged
/// file, newerFormat for a store written by a newer version, busy when another process holds it locked.
sqlite::Result<void> prepare(sqlite::Database& database);

} // namespace murmelo::schema
