#include "harbor/files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace harbor {

int FileSystem::open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
ssize_t FileSystem::read(int fd, void* buffer, std::size_t size) {
    return ::read(fd, buffer, size);
}
ssize_t FileSystem::write(int fd, const void* buffer, std::size_t size) {
    return ::write(fd, buffer, size);
}
int FileSystem::fsync(int fd) {
    return ::fsync(fd);
}
int FileSystem::close(int fd) {
    return ::close(fd);
}
int FileSystem::fstat(int fd, struct stat* status) {
    return ::fstat(fd, status);
}
int FileSystem::fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
int FileSystem::rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int FileSystem::unlink(const char* path) {
    return ::unlink(path);
}
int FileSystem::mkdir(const char* path, mode_t mode) {
    return ::mkdir(path, mode);
}

FileSystem& FileSystem::system() {
    static FileSystem real;
    return real;
}

namespace files {

namespace {

FileError systemError(const char* operation, int error = errno) {
    return FileError{FileError::Code::fileSystem, error, operation};
}

// One name per process and thread: unique among concurrent writers, yet the same from one save to the next, so
// that a file rewritten many times does not spread new names through its folder (each costs the file system
// more when the rename and the folder are forced to storage).
std::string temporaryName(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
}

Result<void, FileError> writeAll(FileSystem& fs, int fd, ByteView bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = fs.write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(systemError("write"));
        }
        if (n == 0)
            return fail(systemError("write", EIO));
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// A folder's entry is durable only once the folder itself is synced. Some file systems cannot sync a
// folder at all (EINVAL); that is no failure of ours.
Result<void, FileError> syncFolder(FileSystem& fs, const std::filesystem::path& folder) {
    int fd = fs.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return {};
    Descriptor descriptor(fs, fd);
    if (fs.fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
        return fail(FileError{FileError::Code::fileWriteUnknown, errno, "fsync of the folder"});
    return {};
}

} // namespace

Result<std::optional<Bytes>, FileError> readIfExists(const std::filesystem::path& path, std::size_t limit,
                                                     FileSystem& fs) {
    // O_NONBLOCK: a FIFO put where the file should be must fail the regular-file check below, not hang here.
    int fd = fs.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<Bytes>();
        return fail(systemError("open"));
    }
    Descriptor descriptor(fs, fd);
    struct stat status {};
    if (fs.fstat(fd, &status) != 0)
        return fail(systemError("fstat"));
    if (S_ISDIR(status.st_mode))
        return fail(systemError("open", EISDIR));
    if (!S_ISREG(status.st_mode))
        return fail(FileError{FileError::Code::notRegularFile, 0, ""});
    if (static_cast<std::size_t>(status.st_size) > limit)
        return fail(FileError{FileError::Code::fileReadCorruptFile, 0, "size check"});

    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        // One byte past the limit is enough to know the file grew over it since fstat.
        std::size_t left = limit - bytes.size();
        std::size_t wanted = left < sizeof buffer ? left + 1 : sizeof buffer;
        ssize_t n = fs.read(fd, buffer, wanted);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(systemError("read"));
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (bytes.size() > limit)
            return fail(FileError{FileError::Code::fileReadCorruptFile, 0, "size check"});
    }
    return std::optional<Bytes>(std::move(bytes));
}

Result<void, FileError> createFolders(const std::filesystem::path& folder, mode_t mode, FileSystem& fs) {
    if (folder.empty())
        return {};
    // The common case, an existing folder, costs one call instead of one per path component.
    struct stat existing {};
    if (::stat(folder.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
        return {};
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        if (fs.mkdir(current.c_str(), mode) == 0) {
            // The umask may have taken bits the owner needs; folders made here get exactly `mode`.
            if (::chmod(current.c_str(), mode) != 0)
                return fail(systemError("chmod"));
            continue;
        }
        if (errno == EEXIST)
            continue;
        return fail(systemError("mkdir"));
    }
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0)
        return fail(systemError("stat"));
    if (!S_ISDIR(status.st_mode))
        return fail(systemError("mkdir", ENOTDIR));
    return {};
}

Result<void, FileError> replace(const std::filesystem::path& path, ByteView bytes, mode_t mode, Durability durability,
                                FileSystem& fs) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    std::filesystem::path temporary = folder / temporaryName(path);

    int fd = fs.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier process with the same id that died mid-save: nobody else can be using it.
        fs.unlink(temporary.c_str());
        fd = fs.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    }
    if (fd < 0) {
        FileError error = systemError("open of a temporary file");
        error.fileUnchanged = true;
        return fail(std::move(error));
    }
    // Every failure up to and including the rename leaves `path` as it was: callers may then undo what they
    // meant to record, as nothing on disk says it happened.
    auto discard = [&](FileError error) -> Result<void, FileError> {
        fs.unlink(temporary.c_str());
        error.fileUnchanged = true;
        return fail(std::move(error));
    };
    {
        Descriptor descriptor(fs, fd);
        if (auto written = writeAll(fs, fd, bytes); !written)
            return discard(written.error());
        // The umask may have taken bits away from the mode the file was created with.
        if (fs.fchmod(fd, mode) != 0)
            return discard(systemError("fchmod"));
        // Before the rename, or a crash could leave the name pointing at a file whose data never arrived.
        if (durability == Durability::durable && fs.fsync(fd) != 0)
            return discard(FileError{FileError::Code::fileWriteUnknown, errno, "fsync"});
        if (descriptor.closeChecked() != 0)
            return discard(systemError("close"));
    }
    // The file already has its mode: setting it again after the rename would only dirty the inode that was
    // just forced to storage.
    if (fs.rename(temporary.c_str(), path.c_str()) != 0)
        return discard(systemError("rename"));
    if (durability == Durability::atomic)
        return {};
    // The file's data and inode were forced out before the rename; what is left to force is the folder entry
    // that names it.
    return syncFolder(fs, folder);
}

std::optional<std::filesystem::path> homeFolder() {
    if (const char* variable = std::getenv("HOME"); variable && variable[0] == '/')
        return std::filesystem::path(variable);
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> userDataFolder() {
    // Relative values are to be ignored, as if unset.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
        return std::filesystem::path(data);
    auto home = homeFolder();
    if (!home)
        return std::nullopt;
    return *home / ".local" / "share";
}

} // namespace files
} // namespace harbor
