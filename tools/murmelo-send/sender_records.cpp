/*
 * Keeps two sealed files for one pairing: a history and a list of dictations still waiting for a
 * receipt. Both are guarded by an exclusive flock on a per-pairing lock file. open() makes the
 * folder, takes the lock, opens the history, loads the waiting list, drops entries past
 * longestWait and saves when anything changed. The returned SenderRecords holds the lock
 * descriptor until it is destroyed. addWaiting and resolve change the in-memory list and then
 * rewrite the whole file through saveWaiting; addDelivered only appends to the history.
 * WaitingDictation and WaitingList are the JSON form that DirectCodec seals into the waiting file.
 */
#include "sender_records.h"

#include "harbor/direct_codec.h"
#include "harbor/files.h"
#include "harbor/printable.h"
#include "harbor/text.h"
#include "harbor/uuid.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace murmelo_send {

using harbor::fail;

// The date is written as a plain number of seconds since 2001; fromJSON reads it back and rounds
// it to whole milliseconds.
harbor::Result<harbor::JSON, harbor::JSONError> WaitingDictation::toJSON() const {
    harbor::JSON object = harbor::JSON::object();
    object["id"] = id;
    object["text"] = text;
    object["date"] = harbor::secondsSince2001(date);
    return object;
}

// Checks run in this order: an object, a string id that is a UUID, a string text, then a finite
// number date. The first failure is returned and nothing is built. Rounding to milliseconds keeps
// a reloaded entry equal, by operator==, to one that addWaiting made from a rounded time.
harbor::Result<WaitingDictation, harbor::JSONError> WaitingDictation::fromJSON(harbor::JSON json) {
    if (auto object = harbor::json::requireObject(json); !object)
        return fail(object.error());
    auto id = harbor::json::requireString(json, "id");
    if (!id)
        return fail(id.error());
    if (!harbor::isUUID(*id))
        return fail(harbor::json::readingError("\"id\" is not a UUID"));
    auto text = harbor::json::requireString(json, "text");
    if (!text)
        return fail(text.error());
    auto date = harbor::json::requireNumber(json, "date");
    if (!date)
        return fail(date.error());
    if (!std::isfinite(*date))
        return fail(harbor::json::readingError("\"date\" is not a finite number"));
    return WaitingDictation{std::move(id).value(), std::move(text).value(),
                            std::chrono::round<std::chrono::milliseconds>(harbor::timeFromSecondsSince2001(*date))};
}

// Any entry's error ends the conversion; the array keeps the order of entries, newest first.
harbor::Result<harbor::JSON, harbor::JSONError> WaitingList::toJSON() const {
    harbor::JSON array = harbor::JSON::array();
    for (const auto& entry : entries) {
        auto object = entry.toJSON();
        if (!object)
            return fail(object.error());
        array.push_back(std::move(object).value());
    }
    return array;
}

// All or nothing: one malformed element fails the whole list, which open() then reports as an
// unreadable waiting file instead of keeping the good entries.
harbor::Result<WaitingList, harbor::JSONError> WaitingList::fromJSON(harbor::JSON json) {
    if (!json.is_array())
        return fail(harbor::json::readingError("expected an array"));
    WaitingList list;
    for (auto& element : json) {
        auto entry = WaitingDictation::fromJSON(std::move(element));
        if (!entry)
            return fail(entry.error());
        list.entries.push_back(std::move(entry).value());
    }
    return list;
}

// The three files share one stem, so two pairings in one folder never touch each other's files or
// lock.
SenderRecords::Files SenderRecords::filesFor(const std::filesystem::path& folder, const ferry::Pairing& pairing) {
    // Named by the pairing's installation id: it tells pairings apart without giving anything of the key away.
    std::string name = pairing.installationID();
    return Files{folder / (name + ".history"), folder / (name + ".waiting"), folder / (name + ".lock")};
}

std::optional<std::filesystem::path> SenderRecords::defaultFolder() {
    auto data = harbor::files::userDataFolder();
    if (!data)
        return std::nullopt;
    return *data / "murmelo-send";
}

namespace {

// Used for both the history and the waiting file; the message names --reset and --no-history, and
// the tests look for "--reset" on standard error.
std::string unreadable(const std::filesystem::path& file, const std::string& reason) {
    return "the file " + harbor::text::printable(file.string()) + " cannot be opened with this pairing (" + reason +
           "); it was left as it is. Use --reset to start it afresh, or --no-history to send without it";
}

} // namespace

harbor::Result<SenderRecords, std::string> SenderRecords::open(const std::filesystem::path& folder,
                                                               const ferry::Pairing& pairing,
                                                               harbor::Clock::time_point now, bool reset) {
    if (auto made = harbor::files::createFolders(folder, harbor::HistoryStore::folderMode); !made)
        return fail("cannot make the folder " + harbor::text::printable(folder.string()) + ": " +
                    harbor::describe(made.error()));
    Files files = filesFor(folder, pairing);
    // O_CREAT makes the lock file on first use with mode 0600. O_NOFOLLOW refuses a symbolic link
    // in the lock's place, and O_CLOEXEC keeps the descriptor from passing to child processes.
    int fd = ::open(files.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail("cannot open " + harbor::text::printable(files.lock.string()) + ": " + std::strerror(errno));
    // LOCK_EX blocks until any other run closes its lock; a signal interrupting the wait gives
    // EINTR, so the call is simply repeated.
    int locked = 0;
    do
        locked = ::flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // errno is read before close(), which could change it.
        std::string reason = std::strerror(errno);
        ::close(fd);
        return fail("cannot lock " + harbor::text::printable(files.lock.string()) + ": " + reason);
    }
    // From here on the descriptor belongs to a value that closes it.
    auto closeLock = [&] { ::close(fd); };

    // Only the history is removed here. The waiting file is still read, but with reset its
    // contents are ignored below and an empty list is saved over it.
    if (reset) {
        std::error_code ignored; // a file that is not there is as good as removed; one that stays fails below
        std::filesystem::remove(files.history, ignored);
    }
    auto history = harbor::HistoryStore::open(files.history, pairing.key, now);
    if (!history) {
        closeLock();
        return fail(unreadable(files.history, harbor::describe(history.error())));
    }
    // From this line the lock descriptor is owned by records, whose destructor closes it, so later
    // failures return without calling closeLock.
    SenderRecords records(fd, files, std::move(history).value(), pairing.key);

    // The read limit is 1000 bytes above the size saveWaiting trims to, leaving room for a file
    // that saveWaiting wrote.
    auto data = harbor::files::readIfExists(files.waiting, largestWaitingFile + 1000);
    if (!data)
        return fail(unreadable(files.waiting, harbor::describe(data.error())));
    if (*data && !reset) {
        auto list = harbor::DirectCodec::open<WaitingList>(**data, pairing.key, true);
        if (!list)
            return fail(unreadable(files.waiting, harbor::describe(list.error())));
        records.waiting_ = std::move(list->entries);
    }
    // A save is needed when there was no waiting file (so one exists from now on), after reset, or
    // when old entries were dropped. Example: a loaded list with one entry accepted 15 days before
    // now moves that entry to givenUp_, so the file is rewritten without it.
    bool changed = !*data || reset;
    std::erase_if(records.waiting_, [&](const WaitingDictation& entry) {
        // The cut is inclusive: an entry exactly 336 hours (24 * 14) old is given up.
        bool old = now - entry.date >= longestWait;
        if (old)
            records.givenUp_.push_back(entry);
        return old;
    });
    changed = changed || !records.givenUp_.empty();
    if (changed) {
        if (auto saved = records.saveWaiting(); !saved)
            return fail(saved.error());
    }
    return records;
}

// lockFD_ becomes -1 in the moved-from value so its destructor does not close the descriptor now
// held here.
SenderRecords::SenderRecords(SenderRecords&& other) noexcept
    : lockFD_(std::exchange(other.lockFD_, -1)), files_(std::move(other.files_)), history_(std::move(other.history_)),
      key_(std::move(other.key_)), waiting_(std::move(other.waiting_)), givenUp_(std::move(other.givenUp_)) {}

// Closing the descriptor releases the flock taken in open(), letting a waiting run go on.
SenderRecords::~SenderRecords() {
    if (lockFD_ >= 0)
        ::close(lockFD_);
}

harbor::Result<void, std::string> SenderRecords::addDelivered(const std::string& text, harbor::DeliveryOutcome outcome,
                                                              harbor::Clock::time_point now) {
    // The error names the history file so the user can see which file failed.
    if (auto appended = history_.append(text, outcome, now); !appended)
        return fail("cannot save the history " + harbor::text::printable(files_.history.string()) + ": " +
                    harbor::describe(appended.error()));
    return {};
}

// An id already waiting is removed first, so a resent dictation appears once, at the front, with
// the new time. Example: with 200 entries and a new id the list grows to 201, and resize drops the
// last, oldest one.
harbor::Result<void, std::string> SenderRecords::addWaiting(const std::string& id, const std::string& text,
                                                            harbor::Clock::time_point now) {
    std::erase_if(waiting_, [&](const WaitingDictation& entry) { return entry.id == id; });
    waiting_.insert(waiting_.begin(), WaitingDictation{id, text, std::chrono::round<std::chrono::milliseconds>(now)});
    if (waiting_.size() > mostWaiting)
        waiting_.resize(mostWaiting);
    return saveWaiting();
}

// Returns false, with no write, when the id is not waiting. Returns true once the entry is in the
// history and the waiting file no longer holds it.
harbor::Result<bool, std::string> SenderRecords::resolve(const std::string& id, harbor::DeliveryOutcome outcome,
                                                         harbor::Clock::time_point now) {
    auto found =
        std::find_if(waiting_.begin(), waiting_.end(), [&](const WaitingDictation& entry) { return entry.id == id; });
    if (found == waiting_.end())
        return false;
    // Copied because the entry is erased from waiting_ after the history append.
    WaitingDictation entry = *found;
    // Into the history first: a failure there leaves the dictation waiting, to be followed up again.
    if (auto added = addDelivered(entry.text, outcome, now); !added)
        return fail(added.error());
    // The entry is looked up again by id; it is still present because only the history changed
    // since the first search.
    waiting_.erase(std::find_if(waiting_.begin(), waiting_.end(),
                                [&](const WaitingDictation& waiting) { return waiting.id == id; }));
    if (auto saved = saveWaiting(); !saved)
        return fail(saved.error());
    return true;
}

// Rewrites the whole waiting file from waiting_; callers change waiting_ first, so the file
// follows memory.
harbor::Result<void, std::string> SenderRecords::saveWaiting() {
    WaitingList list{waiting_};
    auto sealed = harbor::DirectCodec::seal(list, key_, true);
    // Cut from the oldest while the file would be too large, as the history does.
    while (sealed && sealed->size() > largestWaitingFile && !list.entries.empty()) {
        list.entries.pop_back();
        sealed = harbor::DirectCodec::seal(list, key_, true);
    }
    if (!sealed)
        return fail("cannot seal the waiting list: " + harbor::describe(sealed.error()));
    // waiting_ takes the trimmed list, so memory matches what is about to be written even if the
    // write then fails.
    waiting_ = std::move(list.entries);
    // The sealed list is written with the history store's file mode and atomic durability, so both
    // files get the same permissions.
    if (auto written = harbor::files::replace(files_.waiting, *sealed, harbor::HistoryStore::fileMode,
                                              harbor::files::Durability::atomic);
        !written)
        return fail("cannot save " + harbor::text::printable(files_.waiting.string()) + ": " +
                    harbor::describe(written.error()));
    return {};
}

} // namespace murmelo_send
