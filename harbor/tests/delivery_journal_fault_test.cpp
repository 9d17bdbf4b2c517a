// The promise under faults: an effect never runs unless its prepared mark is on disk, and never runs twice,
// whichever system call fails and wherever the process dies.

#include "failing_file_system.h"
#include "harbor/delivery_journal.h"
#include "testsupport/temp_dir.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harbor {
namespace {

using testing::FailingFileSystem;
using Call = FailingFileSystem::Call;

const std::string id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

std::size_t filesIn(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

std::string codeOf(const StorageError& error) {
    if (auto file = std::get_if<FileError>(&error))
        return std::string(toString(file->code));
    return "not a file error";
}

// One step of a save, counted from the start of that save, and what failing it must look like.
struct SaveFault {
    Call call;
    int nth;
    int error;            // the errno the call fails with
    const char* expected; // the error code, or "ok" for a failure the save may ignore
    bool renamed;         // whether the new file is already in place when the failure strikes
};

const SaveFault saveFaults[] = {
    {Call::open, 1, ENOSPC, "fileSystem", false}, // the temporary file
    {Call::write, 1, ENOSPC, "fileSystem", false},
    {Call::fchmod, 1, EIO, "fileSystem", false},
    {Call::fsync, 1, EIO, "fileWriteUnknown", false}, // the temporary file, before it takes the name
    {Call::close, 1, EDQUOT, "fileSystem", false},
    {Call::rename, 1, ENOSPC, "fileSystem", false},
    {Call::fsync, 2, EIO, "fileWriteUnknown", true}, // the folder: without it the new name may not survive
    {Call::open, 2, EMFILE, "ok", true},             // a folder that cannot be opened cannot be synced either
};

std::string describeFault(const SaveFault& fault) {
    return toString(fault.call) + " #" + std::to_string(fault.nth);
}

// The error names the failed step's reason, and says whether the file can still be trusted to be the old one.
void expectReported(const Result<DeliveryOutcome, StorageError>& result, const SaveFault& fault) {
    ASSERT_FALSE(result.ok());
    const auto* file = std::get_if<FileError>(&result.error());
    ASSERT_NE(file, nullptr) << describe(result.error());
    EXPECT_EQ(toString(file->code), fault.expected);
    EXPECT_EQ(file->posixError, fault.error);
    EXPECT_EQ(file->fileUnchanged, !fault.renamed);
    EXPECT_NE(describe(result.error()).find(std::strerror(fault.error)), std::string::npos) << describe(result.error());
}

class JournalFaults : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::filesystem::path url = dir / "VoxRelay" / "delivery-journal.json";
    FailingFileSystem fs;

    void SetUp() override { ASSERT_TRUE(DeliveryJournal::open(url).ok()); }

    // A new journal on disk, opened through the failing file system.
    DeliveryJournal freshJournal() {
        std::filesystem::remove_all(url.parent_path());
        EXPECT_TRUE(DeliveryJournal::open(url).ok());
        auto journal = DeliveryJournal::open(url, fs);
        EXPECT_TRUE(journal.ok());
        return std::move(journal).value();
    }
};

// A failed prepared mark never lets the effect run. When the file was left as it was, memory forgets the mark
// too and a retry delivers, in the same run or after a restart; once the new file may have taken the name, the id
// stays prepared and every retry is uncertain. Either way memory and file give the same answer.
TEST_F(JournalFaults, FailedPrepare) {
    for (const auto& fault : saveFaults) {
        for (bool restart : {false, true}) {
            SCOPED_TRACE(describeFault(fault) + (restart ? ", retried after a restart" : ", retried in the same run"));
            DeliveryJournal journal = freshJournal();
            DeliveryCoordinator coordinator(journal);
            int runs = 0;
            auto effect = [&](const std::string&, bool) {
                ++runs;
                return DeliveryOutcome::pasteRequested;
            };

            fs.failAt(fault.call, fault.nth, fault.error);
            auto result = coordinator.acceptReceipt(id, "t", true, effect);
            ASSERT_TRUE(fs.fired());
            if (std::string(fault.expected) == "ok") {
                ASSERT_TRUE(result.ok()) << describe(result.error());
                EXPECT_EQ(runs, 1);
                continue;
            }
            expectReported(result, fault);
            EXPECT_EQ(runs, 0);
            EXPECT_EQ(journal.wasPrepared(id), fault.renamed);
            EXPECT_EQ(filesIn(url.parent_path()), 1u) << "no temporary file is left behind";

            DeliveryOutcome answer = fault.renamed ? DeliveryOutcome::uncertain : DeliveryOutcome::pasteRequested;
            int runsAfterRetry = fault.renamed ? 0 : 1;
            if (restart) {
                // Space is freed and another dictation is saved before the receiver restarts: whatever memory
                // held for the failed one reaches the file now.
                auto copied = [](const std::string&, bool) { return DeliveryOutcome::copied; };
                ASSERT_TRUE(coordinator.acceptReceipt("another", "t", true, copied).ok());
                auto reopened = DeliveryJournal::open(url);
                ASSERT_TRUE(reopened.ok()) << "the file is whole after any failure";
                DeliveryCoordinator afterRestart(*reopened);
                EXPECT_EQ(*afterRestart.acceptReceipt(id, "t", true, effect), answer);
            } else {
                EXPECT_EQ(*coordinator.acceptReceipt(id, "t", true, effect), answer);
            }
            EXPECT_EQ(runs, runsAfterRetry);

            auto later = DeliveryJournal::open(url);
            ASSERT_TRUE(later.ok());
            DeliveryCoordinator afterLaterRestart(*later);
            EXPECT_EQ(*afterLaterRestart.acceptReceipt(id, "t", true, effect), answer) << "the file agrees";
            EXPECT_EQ(runs, runsAfterRetry);
        }
    }
}

// Whatever a failed prepare leaves in memory is what the file says: an undone prepare restores the entry it
// replaced and the old entries it dropped.
TEST_F(JournalFaults, AFailedPrepareLeavesMemoryAsTheFileHasIt) {
    const auto now = timeFromSecondsSince2001(1'000'000);
    const DeliveryJournal::Entry delivered{true, now - std::chrono::hours(1), DeliveryOutcome::copied};
    const DeliveryJournal::Entry expired{true, now - DeliveryJournal::retention, DeliveryOutcome::pasteRequested};
    const DeliveryJournal::Entry future{false, now + std::chrono::hours(1), std::nullopt};
    struct Before {
        const char* name;
        std::map<std::string, DeliveryJournal::Entry> entries;
    };
    const Before befores[] = {
        {"a new id", {{"other", delivered}, {"old", expired}, {"later", future}}},
        {"an id with an entry", {{id, delivered}, {"old", expired}}},
        {"an id whose entry has expired", {{id, expired}, {"old", expired}, {"later", future}}},
    };
    for (const auto& before : befores) {
        for (const auto& fault : saveFaults) {
            SCOPED_TRACE(std::string(before.name) + ", " + describeFault(fault));
            DeliveryJournal journal = freshJournal();
            journal.state.entries = before.entries;
            ASSERT_TRUE(journal.save().ok());
            const DeliveryJournal::State saved = journal.state;

            fs.failAt(fault.call, fault.nth, fault.error);
            auto prepared = journal.prepare(id, now);
            ASSERT_TRUE(fs.fired());
            EXPECT_EQ(prepared.ok(), std::string(fault.expected) == "ok");

            auto onDisk = DeliveryJournal::open(url);
            ASSERT_TRUE(onDisk.ok());
            EXPECT_EQ(*DeliveryJournal::encode(journal.state), *DeliveryJournal::encode(onDisk->state));
            if (!fault.renamed) {
                EXPECT_EQ(*DeliveryJournal::encode(journal.state), *DeliveryJournal::encode(saved));
            } else {
                EXPECT_EQ(journal.outcome(id), DeliveryOutcome::uncertain);
                EXPECT_FALSE(journal.wasPrepared("old"));
            }
        }
    }
}

TEST_F(JournalFaults, FailedDeliveredMarkKeepsTheOutcomeInMemoryOnly) {
    for (const auto& fault : saveFaults) {
        SCOPED_TRACE(describeFault(fault));
        DeliveryJournal journal = freshJournal();
        DeliveryCoordinator coordinator(journal);
        int runs = 0;
        auto effect = [&](const std::string&, bool) {
            ++runs;
            // the prepared mark is safely down; fail the delivered mark
            fs.failAt(fault.call, fault.nth, fault.error);
            return DeliveryOutcome::pasteRequested;
        };

        auto result = coordinator.acceptReceipt(id, "t", true, effect);
        ASSERT_TRUE(fs.fired());
        EXPECT_EQ(runs, 1);
        if (std::string(fault.expected) == "ok") {
            EXPECT_TRUE(result.ok());
            continue;
        }
        expectReported(result, fault);

        // The effect has run: a delivered mark is never taken back, even when the file provably missed it.
        EXPECT_EQ(*coordinator.acceptReceipt(id, "t", true, effect), DeliveryOutcome::pasteRequested)
            << "delivered in memory";
        EXPECT_EQ(runs, 1);

        auto onDisk = DeliveryJournal::open(url);
        ASSERT_TRUE(onDisk.ok());
        DeliveryCoordinator afterRestart(*onDisk);
        EXPECT_EQ(*afterRestart.acceptReceipt(id, "t", true, effect),
                  fault.renamed ? DeliveryOutcome::pasteRequested : DeliveryOutcome::uncertain);
        EXPECT_EQ(runs, 1);
    }
}

TEST_F(JournalFaults, AFailedFsyncIsReportedEveryTime) {
    auto journal = DeliveryJournal::open(url, fs);
    ASSERT_TRUE(journal.ok());
    DeliveryCoordinator coordinator(*journal);
    int runs = 0;
    auto effect = [&](const std::string&, bool) {
        ++runs;
        return DeliveryOutcome::copied;
    };
    for (const char* next : {"a", "b", "c"}) {
        fs.failAt(Call::fsync, 1);
        auto result = coordinator.acceptReceipt(next, "t", false, effect);
        ASSERT_FALSE(result.ok()) << next;
        EXPECT_EQ(codeOf(result.error()), "fileWriteUnknown");
    }
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(coordinator.acceptReceipt("d", "t", false, effect).ok());
    EXPECT_EQ(runs, 1);
}

TEST_F(JournalFaults, AMissingFolderIsMadeAgainOnEverySave) {
    auto journal = DeliveryJournal::open(url, fs);
    ASSERT_TRUE(journal.ok());
    DeliveryCoordinator coordinator(*journal);
    int runs = 0;
    auto effect = [&](const std::string&, bool) {
        ++runs;
        return DeliveryOutcome::copied;
    };

    std::filesystem::remove_all(url.parent_path());
    fs.failAt(Call::mkdir, 1, EACCES);
    auto refused = coordinator.acceptReceipt("a", "t", false, effect);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(std::get<FileError>(refused.error()), (FileError{FileError::Code::fileSystem, EACCES, "mkdir", true}));
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(journal->wasPrepared("a")) << "no file, so no mark: a retry may deliver";

    ASSERT_TRUE(coordinator.acceptReceipt("b", "t", false, effect).ok());
    EXPECT_EQ(runs, 1);
    struct stat status {};
    ASSERT_EQ(::stat(url.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(DeliveryJournal::open(url)->wasDelivered("b"));
}

// Where the receiver process dies during one acceptReceipt, and what the retry after a restart must answer.
struct CrashPoint {
    const char* name;
    Call call; // die just before this system call...
    int nth;   // ...the nth of its kind in the process, counting the one read of the journal (open #1)
    enum When { atCall, effectStart, effectEnd, afterReturn } when;
    int runsAfterRetry;     // effects in both processes together
    DeliveryOutcome answer; // what the retry returns
};

const CrashPoint crashPoints[] = {
    {"before the prepared mark", Call::open, 2, CrashPoint::atCall, 1, DeliveryOutcome::pasteRequested},
    {"prepared mark written, not yet named", Call::rename, 1, CrashPoint::atCall, 1, DeliveryOutcome::pasteRequested},
    {"prepared mark named, not yet forced", Call::fsync, 2, CrashPoint::atCall, 0, DeliveryOutcome::uncertain},
    {"prepared, effect not started", Call::open, 0, CrashPoint::effectStart, 0, DeliveryOutcome::uncertain},
    {"inside the effect, after it acted", Call::open, 0, CrashPoint::effectEnd, 1, DeliveryOutcome::uncertain},
    {"delivered mark written, not yet named", Call::rename, 2, CrashPoint::atCall, 1, DeliveryOutcome::uncertain},
    {"delivered mark named, not yet forced", Call::fsync, 4, CrashPoint::atCall, 1, DeliveryOutcome::pasteRequested},
    {"after the delivered mark", Call::open, 0, CrashPoint::afterReturn, 1, DeliveryOutcome::pasteRequested},
};

// The effect's visible trace: one byte appended per run, in a file that outlives the process.
void recordRun(const std::filesystem::path& runs) {
    int fd = ::open(runs.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || ::write(fd, "x", 1) != 1)
        _exit(3);
    ::close(fd);
}

std::size_t countRuns(const std::filesystem::path& runs) {
    return std::filesystem::exists(runs) ? static_cast<std::size_t>(std::filesystem::file_size(runs)) : 0;
}

TEST_F(JournalFaults, CrashAtEveryStep) {
    for (const auto& point : crashPoints) {
        SCOPED_TRACE(point.name);
        std::filesystem::remove_all(url.parent_path());
        ASSERT_TRUE(DeliveryJournal::open(url).ok());
        std::filesystem::path runs = dir / "runs";
        std::filesystem::remove(runs);

        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FailingFileSystem dying;
            dying.beforeCall = [&](Call call, int n) {
                if (point.when == CrashPoint::atCall && call == point.call && n == point.nth)
                    raise(SIGKILL);
            };
            auto journal = DeliveryJournal::open(url, dying);
            if (!journal)
                _exit(2);
            DeliveryCoordinator coordinator(*journal);
            auto result = coordinator.acceptReceipt(id, "t", true, [&](const std::string&, bool) {
                if (point.when == CrashPoint::effectStart)
                    raise(SIGKILL);
                recordRun(runs);
                if (point.when == CrashPoint::effectEnd)
                    raise(SIGKILL);
                return DeliveryOutcome::pasteRequested;
            });
            if (point.when == CrashPoint::afterReturn && result)
                raise(SIGKILL);
            _exit(4); // the kill point was never reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child did not die at its point, exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

        auto journal = DeliveryJournal::open(url);
        ASSERT_TRUE(journal.ok()) << "the journal is readable after a crash: " << describe(journal.error());
        DeliveryCoordinator coordinator(*journal);
        std::string sameIdUpperCase = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
        auto retry = coordinator.acceptReceipt(sameIdUpperCase, "t", true, [&](const std::string&, bool) {
            recordRun(runs);
            return DeliveryOutcome::pasteRequested;
        });
        ASSERT_TRUE(retry.ok());
        EXPECT_EQ(*retry, point.answer);
        EXPECT_EQ(countRuns(runs), static_cast<std::size_t>(point.runsAfterRetry));
        EXPECT_LE(countRuns(runs), 1u);
    }
}

} // namespace
} // namespace harbor
