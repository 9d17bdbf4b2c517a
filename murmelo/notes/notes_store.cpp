#include "notes/notes_store.h"

#include "activity/activity_log.h"
#include "harbor/files.h"
#include "notes/notes_schema.h"
#include "notes/sqlite_database.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace murmelo {

namespace {

using Level = ActivityEvent::Level;

/// Creates the file empty and private when it is missing; an existing file is not touched.
harbor::Result<void, NotesError> createIfMissing(const std::filesystem::path& url) {
    int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno == EEXIST)
        return {};
    return harbor::fail(NotesError{NotesError::Code::cannotOpen, 0,
                                   QStringLiteral("create: ") + QString::fromLocal8Bit(std::strerror(errno))});
}

harbor::Result<std::unique_ptr<NotesContext>, NotesError> openFile(const std::filesystem::path& url,
                                                                   const NotesStoreOptions& options) {
    if (auto created = createIfMissing(url); !created)
        return harbor::fail(created.error());
    auto database = sqlite::Database::openExisting(url.string(), options.busyTimeout);
    if (!database)
        return harbor::fail(database.error());
    sqlite::Database& db = **database;
    // Reads first: nothing is written to a file until it is known to be one of ours and every page of it
    // reads back. Only an empty file gets its tables here.
    if (auto ready = schema::prepare(db); !ready)
        return harbor::fail(ready.error());
    if (auto check = db.text("PRAGMA quick_check"); !check || *check != QStringLiteral("ok")) {
        NotesError error = check ? NotesError{NotesError::Code::notANotesStore, 0,
                                              QStringLiteral("check: pages of the file are damaged")}
                                 : check.error();
        return harbor::fail(std::move(error));
    }
    auto context = std::make_unique<NotesContext>(std::move(*database), options.clock);
    if (auto loaded = context->load(); !loaded)
        return harbor::fail(loaded.error());

    sqlite::Database& store = *context->database();
    // Readers never wait for a save, and a crash mid-save leaves the last committed state. Where the file
    // system cannot share memory, SQLite keeps its rollback journal, which is just as atomic.
    (void)store.text("PRAGMA journal_mode = WAL");
    if (auto set = store.execute("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON"); !set)
        return harbor::fail(set.error());
    // A store that can be read but not written (a read-only folder, a full disk) would lose every note typed
    // from now on; find out before the user starts typing.
    static const std::string probeSQL =
        "BEGIN IMMEDIATE; PRAGMA user_version = " + std::to_string(schema::version) + "; COMMIT";
    if (auto probe = store.execute(probeSQL.c_str()); !probe) {
        (void)store.execute("ROLLBACK");
        return harbor::fail(probe.error());
    }
    return context;
}

harbor::Result<std::unique_ptr<NotesContext>, NotesError> openMemory(const NotesStoreOptions& options) {
    auto database = sqlite::Database::openInMemory();
    if (!database)
        return harbor::fail(database.error());
    if (auto made = schema::create(**database); !made)
        return harbor::fail(made.error());
    (void)(*database)->execute("PRAGMA foreign_keys = ON");
    return std::make_unique<NotesContext>(std::move(*database), options.clock);
}

} // namespace

std::unique_ptr<NotesStore> NotesStore::open(NotesStoreOptions options) {
    auto report = [&](Level level, const QString& title, const QString& detail) {
        if (options.activityLog)
            options.activityLog->add(level, title, detail);
    };

    std::unique_ptr<NotesStore> store(new NotesStore);
    const std::filesystem::path& folder = options.dataFolder;
    // Failure here is left for the attempts below to report in their own words.
    (void)harbor::files::createFolders(folder, 0700);
    store->url_ = folder / "Notes.store";

    // The file is the normal place for notes here, not a fallback: nothing syncs them, and nothing needs saying.
    store->syncStatus_ = QStringLiteral("On this computer");

    auto local = openFile(store->url_, options);
    if (local) {
        store->mode_ = Mode::thisDeviceOnly;
        store->context_ = std::move(*local);
        return store;
    }
    // Which file, and why: the user has to find it to mend or move it.
    report(Level::failure, QStringLiteral("Notes are kept in memory only"),
           QString::fromStdString(store->url_.string()) + QStringLiteral(": ") + describe(local.error()));

    store->mode_ = Mode::memoryOnly;
    auto memory = openMemory(options);
    if (memory) {
        store->context_ = std::move(*memory);
        return store;
    }
    // Still a context: notes can be made and edited for this session; saving reports `unavailable`.
    report(Level::failure, QStringLiteral("Notes can't be saved"), describe(memory.error()));
    store->context_ = std::make_unique<NotesContext>(nullptr, options.clock);
    return store;
}

NotesStore& NotesStore::shared() {
    static NotesStore* store = [] {
        NotesStoreOptions options;
        if (auto data = harbor::files::userDataFolder())
            options.dataFolder = *data / "murmelo" / "notes";
        options.activityLog = &ActivityLog::shared();
        return open(std::move(options)).release(); // lives as long as the process
    }();
    return *store;
}

} // namespace murmelo
