#include "app/receiver_lock.h"

#include "harbor/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace murmelo {

std::filesystem::path ReceiverLock::file(const std::filesystem::path& dataFolder) {
    return dataFolder / "murmelo" / "receiver.lock";
}

namespace {

pid_t holderOf(int fd) {
    char buffer[32] = {};
    ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    return n > 0 ? static_cast<pid_t>(std::atol(buffer)) : 0;
}

// Versions before the one data folder locked "receiver.lock" among their notes, in "Murmelo". One of them may
// still run (an upgrade does not stop it), and its journal and notes must not be moved from under it; holding that
// lock as well also keeps one from starting while they move. The file is made only where the folder already is,
// so that no old folder comes back. -1 when there is nothing to hold; -2, with `holder` set, when a process holds
// it.
int takeOlderLock(const std::filesystem::path& dataFolder, int current, pid_t* holder) {
    std::filesystem::path path = dataFolder / "Murmelo" / "receiver.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // On a file system that ignores case, "Murmelo" is "murmelo": the lock already held.
    struct stat ours {};
    struct stat older {};
    if (::fstat(current, &ours) == 0 && ::fstat(fd, &older) == 0 && ours.st_dev == older.st_dev &&
        ours.st_ino == older.st_ino) {
        ::close(fd);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        bool held = errno == EWOULDBLOCK;
        if (held && holder)
            *holder = holderOf(fd);
        ::close(fd);
        return held ? -2 : -1;
    }
    return fd;
}

} // namespace

harbor::Result<std::optional<ReceiverLock>, QString> ReceiverLock::tryTake(const std::filesystem::path& dataFolder,
                                                                           pid_t* holder) {
    std::filesystem::path path = file(dataFolder);
    QString where = QString::fromStdString(path.string());
    if (auto created = harbor::files::createFolders(path.parent_path(), 0700); !created)
        return harbor::fail(QStringLiteral("Cannot create the folder for ") + where + QStringLiteral(": ") +
                            QString::fromStdString(harbor::describe(created.error())));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return harbor::fail(QStringLiteral("Cannot open ") + where + QStringLiteral(": ") +
                            QString::fromLocal8Bit(std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            return harbor::fail(QStringLiteral("Cannot lock ") + where + QStringLiteral(": ") +
                                QString::fromLocal8Bit(std::strerror(error)));
        }
        if (holder)
            *holder = holderOf(fd);
        ::close(fd);
        return std::optional<ReceiverLock>();
    }
    int older = takeOlderLock(dataFolder, fd, holder);
    if (older == -2) {
        ::close(fd);
        return std::optional<ReceiverLock>();
    }
    // The holder's process id, for the message another command prints; the lock itself is what counts.
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)written;
    }
    return std::optional<ReceiverLock>(ReceiverLock(fd, older));
}

ReceiverLock::ReceiverLock(ReceiverLock&& other) noexcept : fd_(other.fd_), olderFd_(other.olderFd_) {
    other.fd_ = -1;
    other.olderFd_ = -1;
}

ReceiverLock& ReceiverLock::operator=(ReceiverLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        olderFd_ = std::exchange(other.olderFd_, -1);
    }
    return *this;
}

ReceiverLock::~ReceiverLock() {
    release();
}

void ReceiverLock::release() {
    if (fd_ >= 0)
        ::close(fd_);
    if (olderFd_ >= 0)
        ::close(olderFd_);
    fd_ = -1;
    olderFd_ = -1;
}

} // namespace murmelo
