#pragma once

// At most one effect per dictation, across crashes: the id is recorded as prepared and forced to disk before
// the effect runs, and recorded as delivered with its outcome afterwards.

#include "harbor/delivery_outcome.h"
#include "harbor/errors.h"
#include "harbor/files.h"
#include "harbor/result.h"
#include "harbor/time.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace harbor {

/// The write-ahead journal: one JSON file, rewritten and forced to stable storage on every change.
/// Ids are used verbatim; the journal never changes their case. Use from one thread at a time.
class DeliveryJournal {
public:
    struct Entry {
        bool delivered = false;
        Clock::time_point updatedAt;
        std::optional<DeliveryOutcome> outcome;

        bool operator==(const Entry&) const = default;
    };

    struct State {
        std::string receiverID; ///< upper-case UUID made with the file, never changed afterwards
        std::map<std::string, Entry> entries;

        bool operator==(const State&) const = default;
    };

    static constexpr std::chrono::seconds retention{86400};
    static constexpr mode_t folderMode = 0700;
    static constexpr mode_t fileMode = 0600;
    /// No journal of ours comes near this; a larger file is refused rather than read into memory.
    static constexpr std::size_t largestFile = 64u << 20;

    /// Loads the journal at `url`, or creates it (with its folders) when there is no file. An unreadable or
    /// undecodable file is left exactly as it is. Errors: FileError (reading, or saving a new journal),
    /// JSONError (the file is not a journal).
    static Result<DeliveryJournal, StorageError> open(const std::filesystem::path& url,
                                                      FileSystem& fs = FileSystem::system());

    State state;
    const std::filesystem::path& url() const { return url_; }
    const std::string& receiverID() const { return state.receiverID; }

    /// Nothing for an unknown id, `uncertain` for a prepared one, else the recorded outcome (`copied` when
    /// none was recorded).
    std::optional<DeliveryOutcome> outcome(const std::string& id) const;
    bool wasDelivered(const std::string& id) const;
    bool wasPrepared(const std::string& id) const;

    /// Drops entries 24 hours old or older, records `id` as prepared at `now` and saves. When the save fails
    /// before the file was replaced (a FileError with `fileUnchanged`, or a JSONError), memory is put back
    /// exactly as it was, dropped entries included, so that memory and file agree and the id can be prepared
    /// again. When the file may have changed, the change stays in memory. Errors: as save(); JSONError
    /// (writing) for an id that is not UTF-8, which changes nothing.
    Result<void, StorageError> prepare(const std::string& id, Clock::time_point now);
    /// Records `id` as delivered at `now` with `outcome` and saves. Drops nothing. Errors: as save().
    Result<void, StorageError> markDelivered(const std::string& id, Clock::time_point now, DeliveryOutcome outcome);

    /// Writes the state durably: the folder (0700), an atomic replacement of the file (0600), the file and
    /// the folder forced to stable storage. Errors: FileError (fileSystem for a failed call, with its errno in
    /// `posixError`; fileWriteUnknown when the data may not have reached stable storage; `fileUnchanged` set
    /// when the failure came before the file was replaced, see files::replace), JSONError (nothing written).
    Result<void, StorageError> save();

    /// The file's JSON text for a state.
    static Result<std::string, JSONError> encode(const State& state);
    /// The same into `out`, replacing its contents and reusing its memory.
    static Result<void, JSONError> encode(const State& state, std::string& out);
    /// Reads a journal file's JSON text; an unknown outcome, a missing key or a wrong type fails.
    static Result<State, JSONError> decode(std::string_view text);

private:
    DeliveryJournal(std::filesystem::path url, FileSystem& fs) : url_(std::move(url)), fs_(&fs) {}

    std::filesystem::path url_;
    FileSystem* fs_;
    // Kept between saves: a fresh buffer the size of the file each time costs page faults on every save.
    std::string buffer_;
};

/// Runs each dictation's effect at most once, keyed on its lowercased id, behind the journal.
class DeliveryCoordinator {
public:
    enum class Outcome { delivered, duplicate, uncertain };

    using ReceiptEffect = std::function<DeliveryOutcome(const std::string& text, bool allowPaste)>;
    using Effect = std::function<bool(const std::string& text, bool allowPaste)>;

    explicit DeliveryCoordinator(DeliveryJournal& journal, std::function<Clock::time_point()> clock = Clock::now)
        : journal(journal), clock_(std::move(clock)) {}

    DeliveryJournal& journal;

    /// The recorded outcome of an id seen before (`uncertain` when it never reached the delivered mark);
    /// otherwise prepares, runs `effect` once and records its outcome. An `uncertain` effect leaves the id
    /// prepared. Errors: the journal's save errors (describe() gives the reason). When the prepared mark's
    /// save fails the effect does not run: with `fileUnchanged` nothing was recorded and a retry runs the
    /// effect, otherwise the id stays prepared and a retry answers `uncertain`. When the delivered mark's save
    /// fails the effect has run and the id stays delivered in memory, whatever the error says about the file.
    /// After any error, journal.wasPrepared(lowercased id) is false exactly when nothing was recorded.
    Result<DeliveryOutcome, StorageError> acceptReceipt(const std::string& id, const std::string& text,
                                                        bool allowPaste, const ReceiptEffect& effect);

    /// `duplicate` for a delivered id, `uncertain` for a prepared one; otherwise prepares, runs `effect` once
    /// and, when it succeeds, records `copied` and answers `delivered`. Errors: as acceptReceipt.
    Result<Outcome, StorageError> accept(const std::string& id, const std::string& text, bool allowPaste,
                                         const Effect& effect);

private:
    std::function<Clock::time_point()> clock_;
};

std::string_view rawValue(DeliveryCoordinator::Outcome outcome);

} // namespace harbor
