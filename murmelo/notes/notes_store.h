#pragma once

// Opening the notes store: the file on this computer, else memory only. A file
// that cannot be used is never overwritten, truncated or removed: the store falls back and leaves it for the
// user (or a later version) to recover.

#include "notes/notes_context.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace murmelo {

class ActivityLog;

struct NotesStoreOptions {
    /// The folder that holds the store file ($XDG_DATA_HOME/murmelo/notes); made if missing.
    std::filesystem::path dataFolder;
    /// Where the store reports which mode it fell back to.
    ActivityLog* activityLog = nullptr;
    NotesContext::ClockFunction clock = harbor::Clock::now;
    /// How long to wait for another process that holds the file locked, when opening and on every save.
    std::chrono::milliseconds busyTimeout{2000};
};

class NotesStore {
public:
    enum class Mode {
        thisDeviceOnly, ///< the file on this computer
        memoryOnly,     ///< nothing is written to disk; notes made now are lost at quit
    };

    /// Runs the opening attempts in order and reports every fallback. Always returns a store: when even memory
    /// cannot be had, the context keeps its records without a database and every save fails.
    static std::unique_ptr<NotesStore> open(NotesStoreOptions options);

    /// The process's one store, opened on first use in the user's data folder.
    static NotesStore& shared();

    Mode mode() const { return mode_; }
    /// "On this computer": the notes are not synced anywhere.
    const QString& syncStatus() const { return syncStatus_; }
    /// The store file, whether or not it could be used.
    const std::filesystem::path& url() const { return url_; }
    NotesContext& mainContext() { return *context_; }

private:
    NotesStore() = default;

    Mode mode_ = Mode::memoryOnly;
    QString syncStatus_;
    std::filesystem::path url_;
    std::unique_ptr<NotesContext> context_;
};

} // namespace murmelo
