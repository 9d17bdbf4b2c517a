#pragma once

#include <QString>

namespace murmelo {

/// Why the notes store could not be opened or saved. `detail` names the failed step and SQLite's message; it
/// never quotes note text.
struct NotesError {
    enum class Code {
        cannotOpen,     ///< the file or its folder cannot be opened or created
        notANotesStore, ///< the file is not a notes store, or is damaged; it is left as it is
        newerFormat,    ///< the file was written by a newer version of the store; it is left as it is
        readOnly,       ///< the file can be read but not written; it is left as it is
        busy,           ///< another process holds the file locked
        storage,        ///< SQLite failed while reading or writing; `sqliteCode` says how
        unavailable,    ///< there is no store to save into: every way of opening one failed
    };
    Code code = Code::storage;
    int sqliteCode = 0; ///< SQLite's extended result code, 0 when SQLite was not involved
    QString detail;

    bool operator==(const NotesError&) const = default;
};

/// A one-line English description for people, used as the error's localized description.
QString describe(const NotesError& error);

} // namespace murmelo
