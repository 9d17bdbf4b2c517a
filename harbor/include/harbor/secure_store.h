#pragma once

// Small secrets (the pairing record with its key) kept per service name where only this user can reach them. On
// Linux the store is a folder of the user's, one file per service; the file name is an encoding of the service
// name, so that no name can point anywhere else.

#include "harbor/bytes.h"
#include "harbor/errors.h"
#include "harbor/files.h"
#include "harbor/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace harbor {

/// Every failure is one of two codes: FileError::Code::fileReadNoPermission for reading and
/// FileError::Code::fileWriteNoPermission for writing and removing; `posixError` and `operation` only say why, for
/// people. A folder or file that anyone but its owner may read, write or search, or that another user owns, is
/// refused rather than used, and left as it is. Holds no state beyond its folder: safe to use from any thread.
class SecureStore {
public:
    static constexpr mode_t folderMode = 0700;
    static constexpr mode_t fileMode = 0600;
    /// Secrets are small. A larger value is refused when written, so that nothing is stored that cannot be read.
    static constexpr std::size_t largestItem = 1 << 20;

    /// A store in `folder`, which the first write creates (with its missing parents) as 0700.
    explicit SecureStore(std::filesystem::path folder, FileSystem& fs = FileSystem::system())
        : folder_(std::move(folder)), fs_(&fs) {}

    /// $XDG_DATA_HOME/murmelo/secure-store; XDG_DATA_HOME defaults to ~/.local/share, also when it is set to a
    /// relative path. Nothing when no home folder can be found.
    static std::optional<std::filesystem::path> defaultFolder();
    /// The store in defaultFolder(); when there is none, every operation fails.
    static SecureStore forCurrentUser(FileSystem& fs = FileSystem::system());

    const std::filesystem::path& folder() const { return folder_; }

    /// The bytes stored under `service`, or nothing when none are (also when the folder does not exist yet).
    /// Errors: fileReadNoPermission when the folder or the file is open to others or not the user's, the file is
    /// not a regular file (a link, a folder) or is over largestItem, or a system call fails.
    Result<std::optional<Bytes>, FileError> read(std::string_view service) const;

    /// Stores `data` under `service`, replacing what was there: atomically, as 0600, and on stable storage
    /// before it returns. Of two concurrent writes one whole value remains.
    /// Errors: fileWriteNoPermission when `data` is over largestItem, the folder or an existing file is open to
    /// others or not the user's, the existing item is not a regular file, or a system call fails (the previous
    /// value then stays, unless the failure came after the replacement in forcing it to storage).
    Result<void, FileError> write(ByteView data, std::string_view service) const;

    /// Removes the item under `service` (named `delete` elsewhere, a keyword in C++). Succeeds when there was
    /// none. An item open to others may be removed; the folder must still be private.
    /// Errors: fileWriteNoPermission when the folder is open to others or not the user's, or a system call fails.
    Result<void, FileError> remove(std::string_view service) const;

    /// The name of the file that holds `service`: "x-" and the lower-case hexadecimal of its bytes, or, for names
    /// over 96 bytes, "h-" and the hexadecimal SHA-256 of them. Never empty, "." or "..", never holds "/" or NUL,
    /// and short enough for any file system together with a temporary file's additions.
    static std::string fileName(std::string_view service);

private:
    std::filesystem::path folder_;
    FileSystem* fs_;
};

} // namespace harbor
