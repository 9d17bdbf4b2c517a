#pragma once

// A question asked before something that cannot be taken back. The view-models word it; the views ask it in a
// dialog whose default, and whose answer to Escape, is Cancel.

#include <QString>
#include <functional>

namespace murmelo::ui {

struct Question {
    /// The question itself, also the dialog's title: "Delete the folder “Work”?".
    QString title;
    /// What goes, and what it does to the notes.
    QString message;
    /// The button that goes ahead, named for the action: "Delete Folder".
    QString action;

    bool operator==(const Question&) const = default;
};

/// Asks `question`; true only when the user chose its action.
using Ask = std::function<bool(const Question& question)>;

} // namespace murmelo::ui
