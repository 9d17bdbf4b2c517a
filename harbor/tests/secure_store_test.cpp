/*
 * Exercises SecureStore, a byte store that keeps one file per service name inside a private
 * folder, through its read, write and remove calls. The fixture builds each store on a fresh
 * temporary tree whose folder does not exist until the first write, so tests can check what gets
 * created and with which modes. Between calls, tests tamper with the folder, the file or the
 * umask, then expect a refusal with the read or write error kind and untouched contents. A
 * FailingFileSystem injects EIO into named system calls, and a threaded test races writers against
 * a reader. The SecureStoreFolder tests cover where the default store lives, driven by
 * XDG_DATA_HOME and HOME.
 */
#include "failing_file_system.h"
#include "harbor/secure_store.h"

#include "testsupport/scoped_variable.h"
#include "testsupport/temp_dir.h"

#include "test_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace harbor {
namespace {

namespace fs = std::filesystem;
using Code = FileError::Code;

/// The permission bits of the entry at `path` itself, a link included.
mode_t entryModeOf(const fs::path& path) {
    // lstat rather than stat, so a symlink's own bits are reported; the 07777 mask keeps the
    // permission, setuid, setgid and sticky bits and drops the file type bits.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

using testing_files::readFile;

using testing::FailingFileSystem;

class SecureStoreTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // Three levels below the temporary dir, none of them created here, so tests can see that a
    // write makes missing parents and that a read makes nothing.
    fs::path folder = dir / "data" / "murmelo" / "secure-store";
    // Declared after folder, so member initialisation order hands it an already built path.
    SecureStore store{folder};

    // Non-fatal on error so the test goes on; an error and an absent value both come back as
    // nullopt, and only the logged EXPECT tells them apart.
    std::optional<Bytes> readBack(std::string_view service) {
        auto value = store.read(service);
        EXPECT_TRUE(value.ok()) << describe(value.error());
        return value.ok() ? *value : std::nullopt;
    }
    // ASSERT_TRUE inside a void helper returns only from this helper, not from the calling test,
    // so later steps still run after a failed put.
    void put(const Bytes& data, std::string_view service) {
        auto written = store.write(data, service);
        ASSERT_TRUE(written.ok()) << describe(written.error());
    }
    // Uses the store's own name-to-file mapping, so tests can reach the file on disk without
    // knowing how names are encoded.
    fs::path fileOf(std::string_view service) { return folder / SecureStore::fileName(service); }
};

TEST_F(SecureStoreTest, ReadOfANeverWrittenServiceIsNothing) {
    EXPECT_EQ(readBack("pairing"), std::nullopt);
    EXPECT_FALSE(fs::exists(folder)) << "reading creates nothing";

    // This write creates the folder, so the next read covers a folder that exists while this
    // service's file does not.
    put(toBytes("other"), "other");
    EXPECT_EQ(readBack("pairing"), std::nullopt);
}

TEST_F(SecureStoreTest, WriteReadReplaceAndRemove) {
    // All 256 byte values, to show that no byte is treated as text or as a terminator.
    Bytes every;
    for (int i = 0; i < 256; ++i)
        every.push_back(static_cast<std::uint8_t>(i));
    put(every, "pairing");
    EXPECT_EQ(readBack("pairing"), every);

    put(toBytes("second"), "pairing");
    EXPECT_EQ(readBack("pairing"), toBytes("second"));

    put(Bytes{}, "pairing");
    EXPECT_EQ(readBack("pairing"), Bytes{}) << "an empty value is a value, not nothing";

    ASSERT_TRUE(store.remove("pairing").ok());
    EXPECT_EQ(readBack("pairing"), std::nullopt);
    ASSERT_TRUE(store.remove("pairing").ok()) << "removing what is not there succeeds";
    EXPECT_TRUE(SecureStore(dir / "never-made").remove("pairing").ok()) << "also without a folder";
}

TEST_F(SecureStoreTest, ServicesAreIndependent) {
    put(toBytes("one"), "com.brenik.voxrelay.mac.pairing.v3");
    put(toBytes("two"), "com.brenik.voxrelay.mac.pairing.v2");
    ASSERT_TRUE(store.remove("com.brenik.voxrelay.mac.pairing.v2").ok());
    EXPECT_EQ(readBack("com.brenik.voxrelay.mac.pairing.v3"), toBytes("one"));
    EXPECT_EQ(readBack("com.brenik.voxrelay.mac.pairing.v2"), std::nullopt);
}

// Each name, however hostile, must map to exactly one file directly inside the folder, distinct
// from the file of every other name.
TEST_F(SecureStoreTest, NoServiceNameReachesOutsideTheFolder) {
    const std::string names[] = {
        "",
        ".",
        "..",
        "../",
        "../../../../etc/passwd",
        "/",
        "/etc/passwd",
        "a/b",
        std::string("a\0b", 3),
        std::string("\0", 1),
        "a",
        std::string("a\0", 2),
        "A",
        "x-61", // looks like the name of the file that holds "a"
        "h-" + std::string(64, '0'),
        "\n\r\t ",
        "\xff\xfe not UTF-8",
        "ünïcödé/🎙",
        std::string(96, 'a'),
        std::string(97, 'a'), // the first length that is hashed
        std::string(255, 'a'),
        std::string(256, 'a'),
        std::string(10'000, '/'),
        std::string(10'000, 'x'),
        std::string(9'999, 'x') + "y",
        [] {
            // Grows in steps of three until it reaches at least 10,000 bytes: 3,334 repetitions,
            // 10,002 bytes.
            std::string climb;
            while (climb.size() < 10'000)
                climb += "../";
            return climb;
        }(),
    };
    std::size_t count = std::size(names);
    // The first byte differs per index, and indices stay below 256, so every name gets its own
    // value; the 0 and 0xff bytes keep the content binary.
    auto valueOf = [](std::size_t i) { return Bytes{static_cast<std::uint8_t>(i), 0, 0xff}; };

    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        put(valueOf(i), names[i]);
        std::string file = SecureStore::fileName(names[i]);
        // NAME_MAX bounds a single path component, so names of up to 10,000 bytes must come out of
        // fileName short enough to leave 18 more bytes for the name used while writing.
        EXPECT_LE(file.size() + 18, static_cast<std::size_t>(NAME_MAX)) << "room for the temporary file's name";
    }
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(readBack(names[i]), valueOf(i)) << "name " << i;

    // One regular file per name, all directly in the folder, and nothing anywhere else.
    std::set<fs::path> files;
    // Walks the whole temporary dir, not just the folder, so a file that some name placed anywhere
    // else under it would be caught.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (entry.is_directory())
            continue;
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        EXPECT_EQ(entry.path().parent_path(), folder) << entry.path();
        files.insert(entry.path());
    }
    // Each put wrote a distinct value and every one read back, so as many files as names means no
    // two names share a file.
    EXPECT_EQ(files.size(), count);
    std::set<fs::path> folders;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        if (entry.is_directory())
            folders.insert(entry.path());
    // Exactly the three folders on the store's path; a name that created a directory would add an
    // entry here.
    EXPECT_EQ(folders, (std::set<fs::path>{dir / "data", dir / "data" / "murmelo", folder}));

    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(store.remove(names[i]).ok()) << "name " << i;
        EXPECT_EQ(readBack(names[i]), std::nullopt) << "name " << i;
    }
    // Empty after removing every name, so each remove deleted exactly the file its write made.
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(SecureStoreTest, FolderAndFileArePrivateWhateverTheUmask) {
    // With umask 0, any loose creation mode would stay in place, so the private modes must be set
    // by the store itself; the second put checks the replacing write as well.
    mode_t previous = ::umask(0);
    put(toBytes("secret"), "pairing");
    put(toBytes("secret 2"), "pairing");
    ::umask(previous);

    EXPECT_EQ(entryModeOf(folder), 0700u);
    EXPECT_EQ(entryModeOf(folder.parent_path()), 0700u) << "missing parents too";
    EXPECT_EQ(entryModeOf(fileOf("pairing")), 0600u);
}

TEST_F(SecureStoreTest, AFolderOpenToOthersIsRefusedAndLeftAlone) {
    put(toBytes("secret"), "pairing");
    // Each mode adds some group or other bits to the owner's rwx, and every one must be refused.
    for (mode_t mode : {0755, 0750, 0705, 0770, 0707, 0701, 0710}) {
        SCOPED_TRACE(mode);
        fs::permissions(folder, static_cast<fs::perms>(mode));

        auto read = store.read("pairing");
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().code, Code::fileReadNoPermission);
        auto absent = store.read("never written");
        ASSERT_FALSE(absent.ok()) << "refused before looking for the file";
        EXPECT_EQ(absent.error().code, Code::fileReadNoPermission);

        auto written = store.write(toBytes("replacement"), "pairing");
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().code, Code::fileWriteNoPermission);
        auto removed = store.remove("pairing");
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(removed.error().code, Code::fileWriteNoPermission);

        EXPECT_EQ(entryModeOf(folder), mode) << "not repaired";
        EXPECT_EQ(readFile(fileOf("pairing")), toBytes("secret"));
    }
    // Back at 0700 the old value reads back, showing that the refused calls changed nothing.
    fs::permissions(folder, static_cast<fs::perms>(0700));
    EXPECT_EQ(readBack("pairing"), toBytes("secret"));
}

TEST_F(SecureStoreTest, AFileOpenToOthersIsRefusedAndLeftAlone) {
    put(toBytes("secret"), "pairing");
    // Owner read and write plus some group or other bits; every one of these modes must be
    // refused.
    for (mode_t mode : {0644, 0640, 0604, 0620, 0602, 0660, 0606}) {
        SCOPED_TRACE(mode);
        fs::permissions(fileOf("pairing"), static_cast<fs::perms>(mode));

        auto read = store.read("pairing");
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().code, Code::fileReadNoPermission);
        auto written = store.write(toBytes("replacement"), "pairing");
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().code, Code::fileWriteNoPermission);

        EXPECT_EQ(entryModeOf(fileOf("pairing")), mode) << "not repaired";
        EXPECT_EQ(readFile(fileOf("pairing")), toBytes("secret"));
    }
    // Removing is what one does with a secret that leaked.
    ASSERT_TRUE(store.remove("pairing").ok());
    EXPECT_FALSE(fs::exists(fileOf("pairing")));
}

TEST_F(SecureStoreTest, SomethingElseInPlaceOfTheFileIsRefused) {
    put(toBytes("placeholder"), "pairing");
    fs::path elsewhere = dir / "elsewhere";
    {
        // The decoy is outside the folder and has a private mode, so a mode check made through a
        // link would pass; the store must refuse anyway.
        std::ofstream(elsewhere) << "decoy";
        fs::permissions(elsewhere, static_cast<fs::perms>(0600));
    }
    const std::pair<const char*, void (*)(const fs::path&, const fs::path&)> replacements[] = {
        {"a link to a private file",
         [](const fs::path& file, const fs::path& target) { fs::create_symlink(target, file); }},
        {"a folder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); }},
        {"a named pipe", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
    };
    // After each refusal the decoy still holds its text, so nothing was read or written through
    // the replacement.
    for (const auto& [name, makeIt] : replacements) {
        SCOPED_TRACE(name);
        // remove_all also clears the folder left by the previous round.
        fs::remove_all(fileOf("pairing"));
        makeIt(fileOf("pairing"), elsewhere);

        auto read = store.read("pairing");
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().code, Code::fileReadNoPermission);
        auto written = store.write(toBytes("replacement"), "pairing");
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().code, Code::fileWriteNoPermission);
        EXPECT_EQ(readFile(elsewhere), toBytes("decoy"));
    }
}

// largestItem + 1 is refused up front with the write error kind while exactly largestItem
// round-trips, so the bound is inclusive.
TEST_F(SecureStoreTest, ValuesOverTheLimitAreRefused) {
    auto written = store.write(Bytes(SecureStore::largestItem + 1, 1), "big");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, Code::fileWriteNoPermission);
    put(Bytes(SecureStore::largestItem, 1), "big");
    EXPECT_EQ(readBack("big"), Bytes(SecureStore::largestItem, 1));

    // A file grown behind the store's back.
    std::ofstream(fileOf("big"), std::ios::app) << "x";
    auto read = store.read("big");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, Code::fileReadNoPermission);
}

// Each case fails every call of one name with EIO, then checks the error kind, the errno it
// carries, what a read finds once the failure has passed, and that no temporary file is left.
TEST_F(SecureStoreTest, SystemCallFailuresSurfaceAsTheOperationsErrorKind) {
    enum class Operation { read, write, remove };
    struct Case {
        const char* call;
        Operation operation;
        Code expected;
        std::optional<Bytes> afterwards; ///< what a read finds when the failure has passed
        bool withoutFolder = false;      ///< the folder is removed first
    };
    const Bytes old = toBytes("old"), replacement = toBytes("new");
    const Case cases[] = {
        {"open", Operation::read, Code::fileReadNoPermission, old},
        {"fstat", Operation::read, Code::fileReadNoPermission, old},
        {"read", Operation::read, Code::fileReadNoPermission, old},
        {"mkdir", Operation::write, Code::fileWriteNoPermission, std::nullopt, true},
        {"open", Operation::write, Code::fileWriteNoPermission, old},
        {"fstat", Operation::write, Code::fileWriteNoPermission, old},
        {"write", Operation::write, Code::fileWriteNoPermission, old},
        {"fsync", Operation::write, Code::fileWriteNoPermission, old},
        {"rename", Operation::write, Code::fileWriteNoPermission, old},
        {"open", Operation::remove, Code::fileWriteNoPermission, old},
        {"unlink", Operation::remove, Code::fileWriteNoPermission, old},
        // Gone, but perhaps not for good: a crash could bring it back, so this is no success.
        {"fsync", Operation::remove, Code::fileWriteNoPermission, std::nullopt},
    };
    for (const auto& c : cases) {
        // The operation shows as its enum index: 0 read, 1 write, 2 remove.
        SCOPED_TRACE(std::string(c.call) + " in operation " + std::to_string(static_cast<int>(c.operation)));
        put(old, "pairing");
        // Lets the mkdir case reach mkdir, since the write must then create the folder.
        if (c.withoutFolder)
            fs::remove_all(folder);
        // A fresh FailingFileSystem per case, so no failAll setting carries over; faulty shares
        // the folder with the fixture's store, which later reads back through the real system
        // calls.
        FailingFileSystem failing;
        SecureStore faulty(folder, failing);
        failing.failAll(testing::callNamed(c.call));

        FileError error;
        switch (c.operation) {
        case Operation::read: {
            auto result = faulty.read("pairing");
            ASSERT_FALSE(result.ok());
            error = result.error();
            break;
        }
        case Operation::write: {
            auto result = faulty.write(replacement, "pairing");
            ASSERT_FALSE(result.ok());
            error = result.error();
            break;
        }
        case Operation::remove: {
            auto result = faulty.remove("pairing");
            ASSERT_FALSE(result.ok());
            error = result.error();
            break;
        }
        }
        EXPECT_EQ(error.code, c.expected) << describe(error);
        EXPECT_EQ(error.posixError, EIO) << describe(error);
        // The fixture's store is not failing, so this read shows what the failed operation left on
        // disk.
        EXPECT_EQ(readBack("pairing"), c.afterwards);
        // The mkdir case leaves no folder, and iterating a missing directory would throw.
        if (fs::exists(folder)) {
            for (const auto& entry : fs::directory_iterator(folder))
                EXPECT_EQ(entry.path(), fileOf("pairing")) << "no temporary file is left";
        }
    }
}

// Six writers each write 15 times a 64 KiB value of one repeated letter while a reader polls; a
// read may never see a mixed or short value, and in the end exactly one file is left.
TEST_F(SecureStoreTest, ConcurrentWritesLeaveOneWholeValue) {
    constexpr int writers = 6;
    constexpr int rounds = 15;
    constexpr std::size_t size = 64 * 1024;
    auto valueOf = [&](int writer) { return Bytes(size, static_cast<std::uint8_t>('a' + writer)); };
    // Accepts only the exact size, a first byte from 'a' up to 'a' + 5, and every byte equal to
    // that first one.
    auto whole = [&](const Bytes& value) {
        return value.size() == size && value[0] >= 'a' && value[0] < 'a' + writers &&
               std::all_of(value.begin(), value.end(), [&](std::uint8_t b) { return b == value[0]; });
    };

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        // An absent value, before the first write lands, counts as neither a failure nor torn.
        while (!done) {
            auto value = store.read("pairing");
            if (!value.ok())
                ++failures;
            else if (*value && !whole(**value))
                ++torn;
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r)
                if (!store.write(valueOf(w), "pairing").ok())
                    ++failures;
        });
    for (auto& thread : threads)
        thread.join();
    // Set only after the writers join, so the reader races through all 90 writes.
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    auto last = readBack("pairing");
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(whole(*last));
    // A single entry means no temporary file survived the race.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

using testsupport::ScopedVariable;

TEST(SecureStoreFolder, FollowsTheXDGDataHome) {
    struct Case {
        const char* dataHome;
        const char* home;
        const char* expected;
    };
    // XDG_DATA_HOME is used only when it is set, non-empty and absolute; otherwise the base is
    // HOME/.local/share, as the last three rows show.
    const Case cases[] = {
        {"/x/data", "/home/ada", "/x/data/murmelo/secure-store"},
        {nullptr, "/home/ada", "/home/ada/.local/share/murmelo/secure-store"},
        {"", "/home/ada", "/home/ada/.local/share/murmelo/secure-store"},
        {"relative/data", "/home/ada", "/home/ada/.local/share/murmelo/secure-store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dataHome ? c.dataHome : "(unset)");
        ScopedVariable dataHome("XDG_DATA_HOME", c.dataHome);
        ScopedVariable home("HOME", c.home);
        EXPECT_EQ(SecureStore::defaultFolder(), fs::path(c.expected));
    }
}

TEST(SecureStoreFolder, TheUsersStoreLivesThere) {
    testsupport::TempDir dir;
    // Points the data home at a temporary dir so that forCurrentUser writes there and not into the
    // real user's folder.
    ScopedVariable dataHome("XDG_DATA_HOME", dir.path().c_str());
    SecureStore store = SecureStore::forCurrentUser();
    ASSERT_TRUE(store.write(toBytes("secret"), "pairing").ok());
    EXPECT_TRUE(fs::exists(dir / "murmelo" / "secure-store" / SecureStore::fileName("pairing")));
    // A parent folder that the store creates is private as well.
    EXPECT_EQ(entryModeOf(dir / "murmelo"), 0700u);
}

TEST(SecureStoreFolder, AStoreWithoutAFolderFailsEveryOperation) {
    // With an empty path, read fails with the read kind, and write and remove fail with the write
    // kind.
    SecureStore store{fs::path()};
    auto read = store.read("pairing");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, Code::fileReadNoPermission);
    auto written = store.write(toBytes("secret"), "pairing");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, Code::fileWriteNoPermission);
    auto removed = store.remove("pairing");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().code, Code::fileWriteNoPermission);
}

} // namespace
} // namespace harbor
