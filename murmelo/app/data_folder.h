#pragma once

// Where the desktop keeps its files: all of them in one folder, $XDG_DATA_HOME/murmelo. Versions before kept the
// delivery journal in "VoxRelay" and the notes in "Murmelo" beside it (on Linux a folder apart from "murmelo");
// the first start of this one moves them in.

#include "activity/activity_log.h"

#include <QString>
#include <filesystem>
#include <vector>

namespace murmelo {

/// Where each of the desktop's stores lives.
struct DataFolder {
    /// $XDG_DATA_HOME/murmelo: also the receiver lock's and the secure store's folder.
    std::filesystem::path folder;
    /// The folder that holds "delivery-journal.json".
    std::filesystem::path journalFolder;
    /// The folder that holds "Notes.store" and the files SQLite keeps beside it.
    std::filesystem::path notesFolder;

    /// The layout under `dataHome` ($XDG_DATA_HOME).
    static DataFolder under(const std::filesystem::path& dataHome);
};

/// What `moveOlderData` did.
struct DataMove {
    /// Where this run opens the journal and the notes: their places in the one folder, or, for what could not be
    /// moved, the place it was left in.
    DataFolder use;

    struct Notice {
        ActivityEvent::Level level;
        QString title;
        QString detail;
    };
    /// For the activity log: at most one event naming what moved from where to where, and one warning naming what
    /// stayed and why. None when there was nothing to move.
    std::vector<Notice> notices;
};

/// Moves what older versions left under `dataHome` into the one folder, each store with one rename(2), so that it
/// is either still in its old place or whole in its new one, also after a crash; a later call finishes what an
/// interrupted one left. A store moves only when its new place is absent: nothing is overwritten or merged. A move
/// that fails leaves both places as they were, and the store is used from its old place for this run.
/// Call it while holding the receiver lock (no other process of ours has the stores open), and before anything
/// opens the journal or the notes.
DataMove moveOlderData(const std::filesystem::path& dataHome);

} // namespace murmelo
