/*
 * Turns a NotesError into one line for people: a fixed sentence for its code, followed by the
 * detail in parentheses when there is one.
 */
#include "notes/notes_error.h"

namespace murmelo {

QString describe(const NotesError& error) {
    QString what;
    switch (error.code) {
    case NotesError::Code::cannotOpen:
        what = QStringLiteral("The notes store could not be opened");
        break;
    case NotesError::Code::notANotesStore:
        what = QStringLiteral("The file is not a notes store or is damaged");
        break;
    case NotesError::Code::newerFormat:
        what = QStringLiteral("The notes store was written by a newer version of Murmelo");
        break;
    case NotesError::Code::readOnly:
        what = QStringLiteral("The notes store cannot be written");
        break;
    case NotesError::Code::busy:
        what = QStringLiteral("The notes store is in use by another program");
        break;
    case NotesError::Code::storage:
        what = QStringLiteral("The notes store could not be read or written");
        break;
    case NotesError::Code::unavailable:
        what = QStringLiteral("There is no notes store to save into");
        break;
    }
    // With code cannotOpen and detail "create: Permission denied" this gives "The notes store
    // could not be opened (create: Permission denied)"; an empty detail leaves the sentence alone.
    return error.detail.isEmpty() ? what : what + QStringLiteral(" (") + error.detail + QLatin1Char(')');
}

} // namespace murmelo
