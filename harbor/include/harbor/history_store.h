#pragma once

// A sender's short list of recent dictations and their outcomes, kept in one sealed file so that no dictated
// text lies on disk in the clear.

#include "harbor/bytes.h"
#include "harbor/delivery_outcome.h"
#include "harbor/errors.h"
#include "harbor/files.h"
#include "harbor/json.h"
#include "harbor/result.h"
#include "harbor/time.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace harbor {

/// One remembered dictation. Made by HistoryStore::append or read from the history file.
struct HistoryEntry {
    std::string id; ///< upper-case UUID
    std::string text;
    Clock::time_point date; ///< when it was appended; whole milliseconds, so that it survives the file exactly
    DeliveryOutcome outcome = DeliveryOutcome::copied;

    /// {"id","text","date","outcome"}, the date in seconds since 2001. Never fails; writing the JSON out fails
    /// when the text is not valid UTF-8.
    Result<JSON, JSONError> toJSON() const;
    /// Requires all four keys: "id" a UUID (kept upper-case), "text" a string, "date" a number, "outcome" a raw
    /// value of DeliveryOutcome.
    static Result<HistoryEntry, JSONError> fromJSON(JSON json);

    bool operator==(const HistoryEntry&) const = default;
};

/// The sealed plaintext of the history file: the JSON array of the entries, newest first.
struct HistoryList {
    std::vector<HistoryEntry> entries;

    Result<JSON, JSONError> toJSON() const;
    /// Requires an array whose every element is an entry.
    static Result<HistoryList, JSONError> fromJSON(JSON json);
};

/// The history file: DirectCodec's acknowledgement-direction envelope around the list. At most 30 entries, none
/// older than 24 hours or dated later than the latest `now`. Use from one thread at a time.
class HistoryStore {
public:
    static constexpr std::chrono::seconds retention{86400};
    static constexpr std::size_t mostEntries = 30;
    static constexpr std::size_t largestFileWritten = 4'000'000;
    static constexpr std::size_t largestFileRead = 5'000'000;
    static constexpr mode_t folderMode = 0700;
    static constexpr mode_t fileMode = 0600;

    /// Loads the file at `url` (when there is one) with `key`, then prunes at `now`; a store without a file
    /// writes one at once. A file that cannot be read or opened is left exactly as it is.
    /// Errors: FileError (fileReadCorruptFile for a file over 5,000,000 bytes, which is not opened; fileSystem
    /// for a failed system call); RequestError::unauthorized for a key that is not 32 bytes;
    /// CipherError::envelopeSize and CipherError::authenticationFailure (wrong key, another direction, changed
    /// bytes); JSONError when the opened file is not a list of entries; and the errors of saving.
    static Result<HistoryStore, StorageError> open(std::filesystem::path url, Bytes key, Clock::time_point now,
                                                   FileSystem& fs = FileSystem::system());

    HistoryStore(HistoryStore&&) noexcept = default;
    HistoryStore& operator=(HistoryStore&& other) noexcept;
    /// Wipes the key from memory.
    ~HistoryStore();

    /// Newest first.
    const std::vector<HistoryEntry>& entries() const { return entries_; }
    const std::filesystem::path& url() const { return url_; }
    ByteView key() const { return key_; }

    /// Puts a new entry (fresh random id, `date` = `now`) at the front, prunes at `now` and saves.
    /// Errors: JSONError (writing) for a text that is not valid UTF-8, which leaves the list untouched;
    /// otherwise the errors of saving, after which the list keeps the new entry.
    Result<void, StorageError> append(std::string text, DeliveryOutcome outcome, Clock::time_point now);

    /// Drops entries 24 hours old or older and entries dated after `now`, keeps the 30 newest, and saves when
    /// the count changed or the file is missing. Errors: those of saving.
    Result<void, StorageError> prune(Clock::time_point now);

    /// Drops every entry with this id (compared without regard to letter case) and saves, also when there was
    /// none. Errors: those of saving.
    Result<void, StorageError> remove(std::string_view id);

    /// Drops every entry and saves. Errors: those of saving.
    Result<void, StorageError> clear();

    /// Seals the list and replaces the file (folder 0700 when created, file 0600, atomic, not forced to
    /// storage). Drops the oldest entries while the sealed list is over 4,000,000 bytes. On failure the list
    /// keeps its new state and the file its old content.
    /// Errors: FileError::fileSystem for a failed system call; RequestError::unauthorized for a key that is not
    /// 32 bytes.
    Result<void, StorageError> save();

private:
    HistoryStore(std::filesystem::path url, Bytes key, FileSystem& fs)
        : url_(std::move(url)), key_(std::move(key)), fs_(&fs) {}

    bool fileExists() const;

    std::vector<HistoryEntry> entries_;
    std::filesystem::path url_;
    Bytes key_;
    FileSystem* fs_;
};

} // namespace harbor
