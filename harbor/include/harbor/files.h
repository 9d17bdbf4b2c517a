#pragma once

// Reading and durably replacing small files. Every system call goes through FileSystem so that tests can
// make any step fail, or stop the process at it, and see what a real failure would leave behind.

#include "harbor/bytes.h"
#include "harbor/errors.h"
#include "harbor/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

namespace harbor {

/// The system calls the file helpers make, with POSIX meanings (-1 and errno on failure). The default
/// implementations call the system; tests override single calls.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* buffer, std::size_t size);
    virtual ssize_t write(int fd, const void* buffer, std::size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int fstat(int fd, struct stat* status);
    virtual int fchmod(int fd, mode_t mode);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
    virtual int mkdir(const char* path, mode_t mode);

    /// The process's real file system.
    static FileSystem& system();
};

namespace files {

/// Owns a descriptor opened through `fs` and closes it on every path out.
class Descriptor {
public:
    Descriptor(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            fs_.close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    /// Hands the descriptor over; the caller closes it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    /// Closes now and reports what close said: after a write, a failed close can mean lost data.
    int closeChecked() {
        int status = fs_.close(fd_);
        fd_ = -1;
        return status;
    }

private:
    FileSystem& fs_;
    int fd_;
};

/// How hard a replacement tries to survive a crash or power loss.
enum class Durability {
    atomic,  ///< readers see the old or the new file, never a mix
    durable, ///< and the new file and its name are on stable storage before the call returns
};

/// The whole file, or nothing when it does not exist. Reads at most `limit` + 1 bytes, and never waits on a FIFO.
/// Errors: fileSystem (a failed call; EISDIR for a folder), notRegularFile (a FIFO, socket or device),
/// fileReadCorruptFile (over `limit` bytes; a file that is so before reading is not read).
Result<std::optional<Bytes>, FileError> readIfExists(const std::filesystem::path& path, std::size_t limit,
                                                     FileSystem& fs = FileSystem::system());

/// Creates `folder` and its missing parents with `mode`; an existing folder is fine and keeps its mode.
Result<void, FileError> createFolders(const std::filesystem::path& folder, mode_t mode,
                                      FileSystem& fs = FileSystem::system());

/// Replaces `path` with `bytes`: a temporary file in the same folder, set to `mode` and (when durable) forced
/// to storage before it is renamed over `path`, so that a crash can never leave a short file under the name.
/// Durable replacement then forces the folder to stable storage, so that the new name survives too. The folder
/// must exist. On failure the temporary file is removed. Errors, with `posixError` from the failed call:
/// - before the rename, `fileUnchanged` set and `path` exactly as it was: fileSystem (open, write, fchmod,
///   close or rename failed), fileWriteUnknown (the temporary file could not be forced to storage);
/// - after the rename, `fileUnchanged` clear and `path` already replaced: fileWriteUnknown (the folder could not
///   be forced to storage, so the new name may not survive a crash).
Result<void, FileError> replace(const std::filesystem::path& path, ByteView bytes, mode_t mode, Durability durability,
                                FileSystem& fs = FileSystem::system());

/// The user's home folder: $HOME when it is an absolute path, else the one the user database names. Nothing when
/// neither names one. Whether it exists is not checked.
std::optional<std::filesystem::path> homeFolder();

/// The user's data folder: $XDG_DATA_HOME, else ~/.local/share (a relative $XDG_DATA_HOME counts as unset, and
/// without $HOME the home folder comes from the user database). Nothing when no home folder can be found.
std::optional<std::filesystem::path> userDataFolder();

/// True when the mode lets anyone but the owner read, write or search.
inline bool openToOthers(mode_t mode) {
    return (mode & (S_IRWXG | S_IRWXO)) != 0;
}

} // namespace files
} // namespace harbor
