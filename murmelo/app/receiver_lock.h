#pragma once

// Tells whether a receiver is running for this user: a running receiver holds a lock on a file in the data
// folder for as long as it lives. The lock goes with the process, however it ends, so it can never go stale.

#include "harbor/result.h"

#include <QString>
#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace murmelo {

class ReceiverLock {
public:
    /// The lock file inside the per-user data folder.
    static std::filesystem::path file(const std::filesystem::path& dataFolder);

    /// Takes the lock without waiting, and the one older versions took where that one's folder is. Nothing, with
    /// `holder` set to the process that has it (0 when unknown), when another process holds either. Errors: the
    /// folder or file cannot be made or opened (the path and the reason).
    static harbor::Result<std::optional<ReceiverLock>, QString> tryTake(const std::filesystem::path& dataFolder,
                                                                        pid_t* holder = nullptr);

    ReceiverLock(ReceiverLock&& other) noexcept;
    ReceiverLock& operator=(ReceiverLock&& other) noexcept;
    ReceiverLock(const ReceiverLock&) = delete;
    ~ReceiverLock();

private:
    ReceiverLock(int fd, int olderFd) : fd_(fd), olderFd_(olderFd) {}
    void release();
    int fd_;
    int olderFd_; ///< the older versions' lock, or -1
};

} // namespace murmelo
