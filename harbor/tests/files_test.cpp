/*
 * Tests files::replace, files::readIfExists and files::createFolders against a real temporary
 * directory. replace must set the requested mode whatever the process umask is, and must succeed
 * over a leftover temporary file named for this process and thread. readIfExists must report a
 * missing file as an empty optional, refuse files over the byte limit and targets that are not
 * regular files without waiting on them, and read only one byte past the limit even when fstat
 * reports less. createFolders must give its mode only to the folders it creates. Tests that change
 * the umask restore it straight after the call under test, before any assertion.
 */
#include "harbor/files.h"
#include "testsupport/temp_dir.h"

#include "test_files.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harbor {
namespace {

using testing_files::modeOf;

TEST(Files, ReplaceSetsTheModeWhateverTheUmask) {
    testsupport::TempDir dir;
    // 0077 | 0200 is 0277, which would turn a plain 0600 creation into 0400. A 0600 result
    // therefore shows that replace sets the mode itself.
    mode_t previous = ::umask(0077 | 0200); // even one that takes the owner's write bit away
    auto replaced = files::replace(dir / "f", asBytes("one"), 0600, files::Durability::durable);
    ::umask(previous);
    ASSERT_TRUE(replaced.ok()) << describe(replaced.error());
    EXPECT_EQ(modeOf(dir / "f"), 0600u);
    // A second replace over the existing file, this time with atomic durability, must also succeed
    // and leave only the new contents.
    ASSERT_TRUE(files::replace(dir / "f", asBytes("two"), 0600, files::Durability::atomic).ok());
    // readIfExists returns a result that wraps an optional, hence the double dereference. The
    // limit of 100 is well above the three bytes.
    EXPECT_EQ(asText(**files::readIfExists(dir / "f", 100)), "two");
}

TEST(Files, AStaleTemporaryFileDoesNotBlockTheNextSave) {
    testsupport::TempDir dir;
    // What a process with this id left behind when it died between creating and renaming its temporary file.
    std::string stale = ".f.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
    std::ofstream(dir / stale) << "half";
    ASSERT_TRUE(files::replace(dir / "f", asBytes("whole"), 0600, files::Durability::durable).ok());
    EXPECT_EQ(asText(**files::readIfExists(dir / "f", 100)), "whole");
    // The leftover must be gone afterwards, not merely ignored.
    EXPECT_FALSE(std::filesystem::exists(dir / stale));
}

TEST(Files, ReadIfExists) {
    testsupport::TempDir dir;
    // A missing file is a success holding an empty optional, not an error.
    auto missing = files::readIfExists(dir / "none", 10);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());

    // The file holds eleven bytes. Against a limit of ten, one byte over is refused as
    // fileReadCorruptFile, while a limit equal to the size reads all eleven.
    std::ofstream(dir / "eleven") << "01234567890";
    auto tooLarge = files::readIfExists(dir / "eleven", 10);
    ASSERT_FALSE(tooLarge.ok());
    EXPECT_EQ(tooLarge.error().code, FileError::Code::fileReadCorruptFile);
    EXPECT_EQ(files::readIfExists(dir / "eleven", 11)->value().size(), 11u);
}

TEST(Files, ReadIfExistsNamesWhatIsInPlaceOfTheFile) {
    testsupport::TempDir dir;
    // A FIFO where the file should be has no writer: reading must fail at once, not wait for one.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // posixError is 0 where the refusal comes from a file-type check rather than a failing system
    // call. reason is a substring searched for in the described error.
    struct Case {
        std::filesystem::path path;
        FileError::Code code;
        int posixError;
        const char* reason;
    };
    // A directory fails in the read itself with EISDIR. The FIFO and the /dev/zero character
    // device are refused as notRegularFile, with no errno.
    const Case cases[] = {
        {dir.path(), FileError::Code::fileSystem, EISDIR, "Is a directory"},
        {dir / "fifo", FileError::Code::notRegularFile, 0, "not a regular file"},
        {"/dev/zero", FileError::Code::notRegularFile, 0, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto read = files::readIfExists(c.path, 10);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().code, c.code);
        EXPECT_EQ(read.error().posixError, c.posixError);
        EXPECT_NE(describe(read.error()).find(c.reason), std::string::npos) << describe(read.error());
    }
}

TEST(Files, ReadIfExistsReadsNoFurtherThanTheLimitOfAFileThatGrew) {
    // What a file looks like that grew between fstat and read.
    struct GrowingFile : FileSystem {
        std::size_t bytesRead = 0;
        int fstat(int fd, struct stat* status) override {
            int result = FileSystem::fstat(fd, status);
            // Reporting a size of zero means the size from fstat cannot bound the read, so the
            // byte limit alone must stop it.
            status->st_size = 0;
            return result;
        }
        ssize_t read(int fd, void* buffer, std::size_t size) override {
            ssize_t n = FileSystem::read(fd, buffer, size);
            // Only positive returns are counted, so -1 errors and end of file add nothing.
            bytesRead += n > 0 ? static_cast<std::size_t>(n) : 0;
            return n;
        }
    } growing;
    testsupport::TempDir dir;
    std::ofstream(dir / "big") << std::string(200000, 'x');
    auto read = files::readIfExists(dir / "big", 10, growing);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, FileError::Code::fileReadCorruptFile);
    // With a limit of 10, exactly 11 bytes are read. One byte past the limit is enough to prove
    // the file too large, and nothing more of the 200000 bytes is read.
    EXPECT_EQ(growing.bytesRead, 11u);
}

TEST(Files, CreateFoldersGivesNewFoldersTheirModeAndLeavesOldOnesAlone) {
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir / "old");
    std::filesystem::permissions(dir / "old", std::filesystem::perms(0755));
    mode_t previous = ::umask(0277); // one that would leave the owner unable to write into a new folder
    // Under this umask, 0700 would become 0500. The 0700 checks below therefore show that
    // createFolders sets each new folder's mode itself.
    auto created = files::createFolders(dir / "old" / "a" / "b", 0700);
    ::umask(previous);
    ASSERT_TRUE(created.ok()) << describe(created.error());
    // The folder that already existed keeps 0755 rather than being changed to the requested 0700.
    EXPECT_EQ(modeOf(dir / "old"), 0755u);
    EXPECT_EQ(modeOf(dir / "old" / "a"), 0700u);
    EXPECT_EQ(modeOf(dir / "old" / "a" / "b"), 0700u);

    std::ofstream(dir / "file") << "x";
    // A path that runs through a regular file cannot be created and is reported as a failure.
    auto notAFolder = files::createFolders(dir / "file" / "sub", 0700);
    ASSERT_FALSE(notAFolder.ok());
}

} // namespace
} // namespace harbor
