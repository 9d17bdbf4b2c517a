#include "harbor/files.h"
#include "testsupport/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harbor {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(Files, ReplaceSetsTheModeWhateverTheUmask) {
    testsupport::TempDir dir;
    mode_t previous = ::umask(0077 | 0200); // even one that takes the owner's write bit away
    auto replaced = files::replace(dir / "f", asBytes("one"), 0600, files::Durability::durable);
    ::umask(previous);
    ASSERT_TRUE(replaced.ok()) << describe(replaced.error());
    EXPECT_EQ(modeOf(dir / "f"), 0600u);
    ASSERT_TRUE(files::replace(dir / "f", asBytes("two"), 0600, files::Durability::atomic).ok());
    EXPECT_EQ(asText(**files::readIfExists(dir / "f", 100)), "two");
}

TEST(Files, AStaleTemporaryFileDoesNotBlockTheNextSave) {
    testsupport::TempDir dir;
    // What a process with this id left behind when it died between creating and renaming its temporary file.
    std::string stale = ".f.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
    std::ofstream(dir / stale) << "half";
    ASSERT_TRUE(files::replace(dir / "f", asBytes("whole"), 0600, files::Durability::durable).ok());
    EXPECT_EQ(asText(**files::readIfExists(dir / "f", 100)), "whole");
    EXPECT_FALSE(std::filesystem::exists(dir / stale));
}

TEST(Files, ReadIfExists) {
    testsupport::TempDir dir;
    auto missing = files::readIfExists(dir / "none", 10);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());

    std::ofstream(dir / "eleven") << "01234567890";
    auto tooLarge = files::readIfExists(dir / "eleven", 10);
    ASSERT_FALSE(tooLarge.ok());
    EXPECT_EQ(tooLarge.error().code, FileError::Code::fileReadCorruptFile);
    EXPECT_EQ(files::readIfExists(dir / "eleven", 11)->value().size(), 11u);

    auto folder = files::readIfExists(dir.path(), 10);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().code, FileError::Code::fileSystem);

    // A FIFO where the file should be has no writer: reading must fail at once, not wait for one.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(files::readIfExists(dir / "fifo", 10).ok());
}

TEST(Files, CreateFoldersGivesNewFoldersTheirModeAndLeavesOldOnesAlone) {
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir / "old");
    std::filesystem::permissions(dir / "old", std::filesystem::perms(0755));
    mode_t previous = ::umask(0277); // one that would leave the owner unable to write into a new folder
    auto created = files::createFolders(dir / "old" / "a" / "b", 0700);
    ::umask(previous);
    ASSERT_TRUE(created.ok()) << describe(created.error());
    EXPECT_EQ(modeOf(dir / "old"), 0755u);
    EXPECT_EQ(modeOf(dir / "old" / "a"), 0700u);
    EXPECT_EQ(modeOf(dir / "old" / "a" / "b"), 0700u);

    std::ofstream(dir / "file") << "x";
    auto notAFolder = files::createFolders(dir / "file" / "sub", 0700);
    ASSERT_FALSE(notAFolder.ok());
}

} // namespace
} // namespace harbor
