/*
 * Makes a path unwritable for the lifetime of an object: it applies the given mode with chmod, and
 * the destructor applies the restore mode. As root, where permission bits do not stop writes, it
 * also sets the filesystem's immutable flag and clears that flag again on destruction. usable_ is
 * true unless running as root and the flag could not be set.
 */
#include "testsupport/unwritable.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

bool setImmutable(const std::filesystem::path& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = false;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

} // namespace

Unwritable::Unwritable(const std::filesystem::path& path, mode_t mode, mode_t restore)
    : path_(path), restore_(restore) {
    ::chmod(path.c_str(), mode);
    if (::geteuid() != 0) {
        usable_ = true;
        return;
    }
    immutable_ = setImmutable(path, true);
    usable_ = immutable_;
}

Unwritable::~Unwritable() {
    if (immutable_)
        setImmutable(path_, false);
    ::chmod(path_.c_str(), restore_);
}

} // namespace testsupport
