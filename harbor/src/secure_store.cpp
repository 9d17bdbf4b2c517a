#include "harbor/secure_store.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace harbor {

namespace {

using Code = FileError::Code;

constexpr std::string_view spelledPrefix = "x-";
constexpr std::string_view hashedPrefix = "h-";
// "x-" and 192 hexadecimal digits; the temporary file of a replacement adds 18 characters, which keeps it well
// under NAME_MAX (255).
constexpr std::size_t longestSpelledName = 96;

FileError failure(Code code, int error, const char* operation) {
    return FileError{code, error, operation};
}

// The same failure under the code of the operation that met it: callers tell reading from writing by the code.
FileError as(Code code, FileError error) {
    error.code = code;
    return error;
}

using files::Descriptor;

// Why a folder or file may not be used, or nothing when it may: it must be of the expected type, the user's
// own, and closed to everyone else. Nothing is ever changed to make it so.
std::optional<FileError> refusal(Code code, const struct stat& status, bool folder) {
    if (folder && !S_ISDIR(status.st_mode))
        return failure(code, ENOTDIR, "check of the folder");
    if (!folder && !S_ISREG(status.st_mode))
        return failure(code, EINVAL, "check of the file (not a regular file)");
    if (status.st_uid != ::geteuid())
        return failure(code, EPERM,
                       folder ? "check of the folder (another user's)" : "check of the file (another user's)");
    if (files::openToOthers(status.st_mode))
        return failure(code, EACCES,
                       folder ? "check of the folder (open to others)" : "check of the file (open to others)");
    return std::nullopt;
}

// The folder, checked, as an open descriptor for the caller to close; -1 when it does not exist.
Result<int, FileError> openFolder(FileSystem& fs, const std::filesystem::path& folder, Code code) {
    if (folder.empty())
        return fail(failure(code, ENOENT, "no folder for secrets"));
    int fd = fs.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ENOENT)
            return -1;
        return fail(failure(code, errno, "open of the folder"));
    }
    Descriptor descriptor(fs, fd);
    struct stat status {};
    if (fs.fstat(fd, &status) != 0)
        return fail(failure(code, errno, "fstat of the folder"));
    if (auto refused = refusal(code, status, true))
        return fail(*refused);
    return descriptor.release();
}

} // namespace

std::string SecureStore::fileName(std::string_view service) {
    if (service.size() <= longestSpelledName)
        return std::string(spelledPrefix) + hexEncode(asBytes(service));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(service.data(), service.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    return std::string(hashedPrefix) + hexEncode(ByteView(digest, length));
}

std::optional<std::filesystem::path> SecureStore::defaultFolder() {
    auto data = files::userDataFolder();
    if (!data)
        return std::nullopt;
    return *data / "murmelo" / "secure-store";
}

SecureStore SecureStore::forCurrentUser(FileSystem& fs) {
    return SecureStore(defaultFolder().value_or(""), fs);
}

Result<std::optional<Bytes>, FileError> SecureStore::read(std::string_view service) const {
    constexpr Code code = Code::fileReadNoPermission;
    auto folder = openFolder(*fs_, folder_, code);
    if (!folder)
        return fail(folder.error());
    if (*folder < 0)
        return std::optional<Bytes>();
    Descriptor folderDescriptor(*fs_, *folder);

    std::filesystem::path path = folder_ / fileName(service);
    // No following of links, and no waiting on a pipe someone put in its place.
    int fd = fs_->open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<Bytes>();
        return fail(failure(code, errno, "open"));
    }
    Descriptor descriptor(*fs_, fd);
    // Checked on the descriptor that is read, so the file cannot be swapped between the check and the read.
    struct stat status {};
    if (fs_->fstat(fd, &status) != 0)
        return fail(failure(code, errno, "fstat"));
    if (auto refused = refusal(code, status, false))
        return fail(*refused);
    if (static_cast<std::size_t>(status.st_size) > largestItem)
        return fail(failure(code, EFBIG, "size check"));

    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    std::uint8_t buffer[4096];
    for (;;) {
        ssize_t n = fs_->read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(failure(code, errno, "read"));
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (bytes.size() > largestItem)
            return fail(failure(code, EFBIG, "size check"));
    }
    return std::optional<Bytes>(std::move(bytes));
}

Result<void, FileError> SecureStore::write(ByteView data, std::string_view service) const {
    constexpr Code code = Code::fileWriteNoPermission;
    if (data.size() > largestItem)
        return fail(failure(code, EFBIG, "size check"));
    if (folder_.empty())
        return fail(failure(code, ENOENT, "no folder for secrets"));
    if (auto created = files::createFolders(folder_, folderMode, *fs_); !created)
        return fail(as(code, created.error()));
    auto folder = openFolder(*fs_, folder_, code);
    if (!folder)
        return fail(folder.error());
    if (*folder < 0)
        return fail(failure(code, ENOENT, "open of the folder"));
    Descriptor folderDescriptor(*fs_, *folder);

    std::filesystem::path path = folder_ / fileName(service);
    // Replacing an item that others could read would hide that it leaked; the user must see the refusal.
    int fd = fs_->open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd >= 0) {
        Descriptor descriptor(*fs_, fd);
        struct stat status {};
        if (fs_->fstat(fd, &status) != 0)
            return fail(failure(code, errno, "fstat"));
        if (auto refused = refusal(code, status, false))
            return fail(*refused);
    } else if (errno != ENOENT) {
        return fail(failure(code, errno, "open"));
    }

    // Durable: the pairing key must survive a crash, and a short file must never stand under its name.
    if (auto replaced = files::replace(path, data, fileMode, files::Durability::durable, *fs_); !replaced)
        return fail(as(code, replaced.error()));
    return {};
}

Result<void, FileError> SecureStore::remove(std::string_view service) const {
    constexpr Code code = Code::fileWriteNoPermission;
    auto folder = openFolder(*fs_, folder_, code);
    if (!folder)
        return fail(folder.error());
    if (*folder < 0)
        return {};
    Descriptor folderDescriptor(*fs_, *folder);

    std::filesystem::path path = folder_ / fileName(service);
    if (fs_->unlink(path.c_str()) != 0) {
        if (errno == ENOENT)
            return {};
        return fail(failure(code, errno, "unlink"));
    }
    // A removed pairing must not come back after a crash. Some file systems cannot sync a folder (EINVAL).
    if (fs_->fsync(folderDescriptor.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
        return fail(failure(code, errno, "fsync of the folder"));
    return {};
}

} // namespace harbor
