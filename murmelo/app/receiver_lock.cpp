#include "app/receiver_lock.h"

#include "harbor/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace murmelo {

std::filesystem::path ReceiverLock::file(const std::filesystem::path& dataFolder) {
    return dataFolder / "Murmelo" / "receiver.lock";
}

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
        if (holder) {
            char buffer[32] = {};
            ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
            *holder = n > 0 ? static_cast<pid_t>(std::atol(buffer)) : 0;
        }
        ::close(fd);
        return std::optional<ReceiverLock>();
    }
    // The holder's process id, for the message another command prints; the lock itself is what counts.
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)written;
    }
    return std::optional<ReceiverLock>(ReceiverLock(fd));
}

ReceiverLock::ReceiverLock(ReceiverLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

ReceiverLock& ReceiverLock::operator=(ReceiverLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ReceiverLock::~ReceiverLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace murmelo
