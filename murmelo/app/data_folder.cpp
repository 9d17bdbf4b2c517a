#include "app/data_folder.h"

#include "harbor/files.h"

#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace murmelo {

namespace {

namespace fs = std::filesystem;

QString shown(const fs::path& path) {
    return QString::fromStdString(path.string());
}

/// One store an older version kept elsewhere.
struct OldStore {
    QString what; ///< as the notices name it
    fs::path from;
    fs::path to;
    bool isFolder; ///< the notes move as their whole folder, the journal as its file
};

enum class Result { nothing, alreadyThere, moved, targetPresent, notOnlyOurs, failed };

struct Outcome {
    Result result;
    int error = 0;          ///< for `failed`
    fs::path stranger = {}; ///< for `notOnlyOurs`: a file in the old folder that is not the store's
};

// What an older version kept in its notes' folder: the store, SQLite's files beside it, the receiver lock.
bool isOlderNotesFile(const fs::path& name) {
    static const char* const names[] = {"Notes.store", "Notes.store-wal", "Notes.store-shm", "Notes.store-journal",
                                        "receiver.lock"};
    for (const char* known : names)
        if (name == known)
            return true;
    return false;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder entries of a rename, forced to storage so that the move survives a power cut as well. A move that
// is lost anyway leaves the store whole in its old place, which the next start moves again.
void syncFolder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

// Zero, or the errno of the failed call.
int renameWithoutReplacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    int error = errno;
    if (error != EINVAL && error != ENOSYS)
        return error;
    // Some file systems cannot be asked not to replace. Looking first is as good here: the caller holds the
    // receiver lock, so nothing of ours makes the target meanwhile.
    struct stat target {};
    if (::lstat(to.c_str(), &target) == 0)
        return EEXIST;
    if (::rename(from.c_str(), to.c_str()) == 0)
        return 0;
    return errno;
}

Outcome move(const OldStore& store) {
    struct stat old {};
    // Only what an older version would have left counts: a folder of notes, a journal file.
    if (::stat(store.from.c_str(), &old) != 0 || (store.isFolder ? !S_ISDIR(old.st_mode) : !S_ISREG(old.st_mode)))
        return {Result::nothing};
    // A folder of that name without a notes store is no older store (it may be the settings' folder, where the
    // data and the settings share one): there is nothing to move, and nothing to warn about.
    struct stat notesStore {};
    if (store.isFolder &&
        (::stat((store.from / "Notes.store").c_str(), &notesStore) != 0 || !S_ISREG(notesStore.st_mode)))
        return {Result::nothing};
    // The old and the new name may reach the same store: a link, or a file system that ignores case, where
    // "Murmelo" is the one folder "murmelo" itself.
    struct stat existing {};
    if ((::stat(store.to.c_str(), &existing) == 0 && sameFile(old, existing)) ||
        (::stat(store.to.parent_path().c_str(), &existing) == 0 && sameFile(old, existing)))
        return {Result::alreadyThere};
    if (::lstat(store.to.c_str(), &existing) == 0) {
        // A store of the same kind is in use there. Anything else in the way leaves no store to use at either
        // place but the old one.
        bool sameKind = ::stat(store.to.c_str(), &existing) == 0 &&
                        (store.isFolder ? S_ISDIR(existing.st_mode) : S_ISREG(existing.st_mode));
        return sameKind ? Outcome{Result::targetPresent} : Outcome{Result::failed, EEXIST};
    }
    // A folder moves whole, so it moves only with nothing in it but the store: files of the user's, or the
    // settings where the data and the settings share one folder, stay where they are looked for.
    if (store.isFolder) {
        std::error_code listing;
        for (fs::directory_iterator it(store.from, listing), end; !listing && it != end; it.increment(listing))
            if (!isOlderNotesFile(it->path().filename()))
                return {Result::notOnlyOurs, 0, it->path().filename()};
        if (listing)
            return {Result::failed, listing.value()};
    }
    if (auto created = harbor::files::createFolders(store.to.parent_path(), 0700); !created)
        return {Result::failed, created.error().posixError != 0 ? created.error().posixError : EIO};
    if (int failed = renameWithoutReplacing(store.from, store.to); failed != 0)
        return {Result::failed, failed};
    syncFolder(store.to.parent_path());
    syncFolder(store.from.parent_path());
    return {Result::moved};
}

} // namespace

DataFolder DataFolder::under(const std::filesystem::path& dataHome) {
    fs::path folder = dataHome / "murmelo";
    return DataFolder{folder, folder, folder / "notes"};
}

DataMove moveOlderData(const std::filesystem::path& dataHome) {
    DataMove done{DataFolder::under(dataHome), {}};
    const fs::path oldJournalFolder = dataHome / "VoxRelay";
    const fs::path oldNotesFolder = dataHome / "Murmelo";
    const OldStore journal{QStringLiteral("the delivery journal"), oldJournalFolder / "delivery-journal.json",
                           done.use.journalFolder / "delivery-journal.json", false};
    const OldStore notes{QStringLiteral("the notes"), oldNotesFolder, done.use.notesFolder, true};

    QStringList moved;
    QStringList stayed;
    auto handle = [&](const OldStore& store, fs::path& useFolder, const fs::path& oldFolder) {
        Outcome outcome = move(store);
        switch (outcome.result) {
        case Result::nothing:
            break;
        case Result::targetPresent:
            stayed.append(QStringLiteral("Didn't move %1 from %2: %3 already exists. Murmelo uses that one, and "
                                         "never overwrites or merges one with the other; remove or move %2 once "
                                         "you have checked it, and this warning goes.")
                              .arg(store.what, shown(store.from), shown(store.to)));
            break;
        case Result::notOnlyOurs:
            useFolder = oldFolder;
            stayed.append(QStringLiteral("Didn't move %1 from %2 to %3: the folder also holds %4, and it moves "
                                         "only whole. Murmelo uses %1 where they are.")
                              .arg(store.what, shown(store.from), shown(store.to), shown(outcome.stranger)));
            break;
        case Result::alreadyThere:
            useFolder = oldFolder;
            break;
        case Result::moved:
            moved.append(QStringLiteral("%1 from %2 to %3").arg(store.what, shown(store.from), shown(store.to)));
            break;
        case Result::failed:
            useFolder = oldFolder;
            stayed.append(QStringLiteral("Couldn't move %1 from %2 to %3 (%4). Murmelo uses %2 until a later start "
                                         "moves it.")
                              .arg(store.what, shown(store.from), shown(store.to),
                                   QString::fromLocal8Bit(std::strerror(outcome.error))));
            break;
        }
    };
    handle(journal, done.use.journalFolder, oldJournalFolder);
    handle(notes, done.use.notesFolder, oldNotesFolder);

    // What is left of the old places once their stores are in: the journal's folder, removed only when nothing
    // else is in it, and the receiver lock the older version kept among its notes, which moved along with them.
    if (done.use.journalFolder != oldJournalFolder)
        (void)::rmdir(oldJournalFolder.c_str());
    if (done.use.notesFolder != oldNotesFolder)
        (void)::unlink((done.use.notesFolder / "receiver.lock").c_str());

    if (!moved.isEmpty())
        done.notices.push_back({ActivityEvent::Level::info, QStringLiteral("Moved your data"),
                                QStringLiteral("Moved ") + moved.join(QStringLiteral(", and ")) + QLatin1Char('.')});
    if (!stayed.isEmpty())
        done.notices.push_back(
            {ActivityEvent::Level::warning, QStringLiteral("Couldn't move your data"), stayed.join(QLatin1Char(' '))});
    return done;
}

} // namespace murmelo
