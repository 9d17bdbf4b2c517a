#pragma once

// What murmelo-send remembers for one pairing, as a phone does: the history of recent dictations and their
// outcomes, and the dictations the relay holds for the desktop until their receipts come back. Both files are
// sealed with the pairing's key (so no dictated text lies on disk in the clear) in one folder per user, and are
// changed under a lock, so that runs at the same time do not lose each other's entries.

#include "ferry/pairing.h"
#include "harbor/delivery_outcome.h"
#include "harbor/history_store.h"
#include "harbor/json.h"
#include "harbor/result.h"
#include "harbor/time.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murmelo_send {

/// A dictation the relay accepted for the desktop and whose receipt has not been seen yet.
struct WaitingDictation {
    std::string id; ///< the dictation's id, as it was sent
    std::string text;
    harbor::Clock::time_point date; ///< when the relay accepted it; whole milliseconds

    /// {"id","text","date"}, the date in seconds since 2001 as in the history file.
    harbor::Result<harbor::JSON, harbor::JSONError> toJSON() const;
    static harbor::Result<WaitingDictation, harbor::JSONError> fromJSON(harbor::JSON json);
    bool operator==(const WaitingDictation&) const = default;
};

/// The sealed plaintext of the waiting file: the JSON array of its dictations, newest first.
struct WaitingList {
    std::vector<WaitingDictation> entries;

    harbor::Result<harbor::JSON, harbor::JSONError> toJSON() const;
    static harbor::Result<WaitingList, harbor::JSONError> fromJSON(harbor::JSON json);
};

class SenderRecords {
public:
    /// The relay keeps a dictation and then its receipt for 7 days each (its default); after twice that, no
    /// receipt can come any more.
    static constexpr std::chrono::hours longestWait{24 * 14};
    static constexpr std::size_t mostWaiting = 200;
    static constexpr std::size_t largestWaitingFile = 4'000'000;

    struct Files {
        std::filesystem::path history; ///< <installationID>.history
        std::filesystem::path waiting; ///< <installationID>.waiting
        std::filesystem::path lock;    ///< <installationID>.lock
    };
    static Files filesFor(const std::filesystem::path& folder, const ferry::Pairing& pairing);

    /// $XDG_DATA_HOME/murmelo-send (or ~/.local/share/murmelo-send); nothing when neither can be found.
    static std::optional<std::filesystem::path> defaultFolder();

    /// Takes the lock (waiting for another run to let go), then reads both files, making the folder (0700) and
    /// empty files (0600) where there are none. A file that cannot be read or opened (sealed with another key,
    /// damaged) is an error naming it, and is left exactly as it is, unless `reset`, which starts it afresh.
    /// Waiting dictations older than `longestWait` are dropped (`givenUp` lists them).
    static harbor::Result<SenderRecords, std::string> open(const std::filesystem::path& folder,
                                                           const ferry::Pairing& pairing, harbor::Clock::time_point now,
                                                           bool reset = false);

    SenderRecords(SenderRecords&& other) noexcept;
    SenderRecords& operator=(SenderRecords&&) = delete;
    /// Lets go of the lock.
    ~SenderRecords();

    const harbor::HistoryStore& history() const { return history_; }
    /// Newest first.
    const std::vector<WaitingDictation>& waiting() const { return waiting_; }
    /// Dropped by open() as too old for any receipt to come.
    const std::vector<WaitingDictation>& givenUp() const { return givenUp_; }

    /// A delivered dictation enters the history.
    harbor::Result<void, std::string> addDelivered(const std::string& text, harbor::DeliveryOutcome outcome,
                                                   harbor::Clock::time_point now);
    /// A queued one waits for its receipt. When the list is full, the oldest is no longer followed.
    harbor::Result<void, std::string> addWaiting(const std::string& id, const std::string& text,
                                                 harbor::Clock::time_point now);
    /// Its receipt came: the waiting dictation `id` moves into the history with `outcome`. Nothing happens for an
    /// id that is not waiting (another run resolved it meanwhile).
    harbor::Result<bool, std::string> resolve(const std::string& id, harbor::DeliveryOutcome outcome,
                                              harbor::Clock::time_point now);

private:
    SenderRecords(int lockFD, Files files, harbor::HistoryStore history, harbor::Bytes key)
        : lockFD_(lockFD), files_(std::move(files)), history_(std::move(history)), key_(std::move(key)) {}

    harbor::Result<void, std::string> saveWaiting();

    int lockFD_ = -1;
    Files files_;
    harbor::HistoryStore history_;
    harbor::Bytes key_;
    std::vector<WaitingDictation> waiting_;
    std::vector<WaitingDictation> givenUp_;
};

} // namespace murmelo_send
