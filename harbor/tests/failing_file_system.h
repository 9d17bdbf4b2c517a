/*
 * Wraps the real FileSystem calls so that a test can make one chosen system call fail once, or
 * fail every time, with a chosen errno, while every call is counted by kind. Each override goes
 * through step, which adds to the counter for its kind, runs the beforeCall hook, and then decides
 * whether to fail; otherwise the call is passed on to the base FileSystem. failAt and failAll are
 * separate settings, and fired reports whether either has triggered since construction. callNamed
 * and toString convert between call kinds and system call names.
 */
#pragma once

// A file system that fails, or stops the process, at a chosen system call: I/O faults as ordinary test inputs.

#include "harbor/files.h"

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace harbor::testing {

class FailingFileSystem : public FileSystem {
public:
    enum class Call { open, read, write, fsync, close, fstat, fchmod, rename, unlink, mkdir };

    /// Fails the `nth` call (1-based, counted from now) of `call` with `error`.
    void failAt(Call call, int nth, int error = EIO) {
        // failAfter_ is an absolute count: after 2 earlier writes, failAt(write, 1) sets it to 3,
        // so the next write fails.
        failCall_ = call;
        failAfter_ = calls_[call] + nth;
        error_ = error;
        // Setting this replaces any earlier failAt, so only one single-shot failure can be waiting
        // at a time.
        armed_ = true;
    }
    /// Fails every call of `call` with `error` until failNone().
    void failAll(Call call, int error = EIO) {
        failingAll_ = call;
        // failAll and failAt share error_, so whichever was called last sets the errno for both.
        error_ = error;
    }
    void failNone() {
        failingAll_.reset();
        // Call counts and fired_ are kept; only the pending failures are cleared.
        armed_ = false;
    }
    /// Runs before every call, with the call and how many of its kind came before (1-based, this one counted).
    std::function<void(Call, int)> beforeCall;

    // Uses find rather than operator[] so a const lookup adds no entry, and a kind never called
    // counts as 0.
    int count(Call call) const {
        auto it = calls_.find(call);
        return it == calls_.end() ? 0 : it->second;
    }
    // Once set, this stays true; nothing here clears it.
    bool fired() const { return fired_; }

    int open(const char* path, int flags, mode_t mode) override {
        return step(Call::open) ? FileSystem::open(path, flags, mode) : -1;
    }
    ssize_t read(int fd, void* buffer, std::size_t size) override {
        return step(Call::read) ? FileSystem::read(fd, buffer, size) : -1;
    }
    ssize_t write(int fd, const void* buffer, std::size_t size) override {
        return step(Call::write) ? FileSystem::write(fd, buffer, size) : -1;
    }
    int fsync(int fd) override { return step(Call::fsync) ? FileSystem::fsync(fd) : -1; }
    int close(int fd) override {
        // The descriptor is released even when the call reports failure, as close does.
        bool ok = step(Call::close);
        int status = FileSystem::close(fd);
        if (!ok) {
            errno = error_;
            return -1;
        }
        return status;
    }
    int fstat(int fd, struct stat* status) override { return step(Call::fstat) ? FileSystem::fstat(fd, status) : -1; }
    int fchmod(int fd, mode_t mode) override { return step(Call::fchmod) ? FileSystem::fchmod(fd, mode) : -1; }
    int rename(const char* from, const char* to) override {
        return step(Call::rename) ? FileSystem::rename(from, to) : -1;
    }
    int unlink(const char* path) override { return step(Call::unlink) ? FileSystem::unlink(path) : -1; }
    int mkdir(const char* path, mode_t mode) override { return step(Call::mkdir) ? FileSystem::mkdir(path, mode) : -1; }

private:
    // The count is raised before deciding, so a failed call still counts and beforeCall sees this
    // call's number. failAll is checked first and does not disarm failAt, so a failAt aimed at the
    // same kind has its target call skipped while failAll is active.
    bool step(Call call) {
        int n = ++calls_[call];
        if (beforeCall)
            beforeCall(call, n);
        if (failingAll_ == call) {
            fired_ = true;
            errno = error_;
            return false;
        }
        // Single-shot: it disarms when it fires, so the next call of that kind succeeds.
        if (armed_ && call == failCall_ && n == failAfter_) {
            armed_ = false;
            fired_ = true;
            errno = error_;
            return false;
        }
        return true;
    }

    std::map<Call, int> calls_;
    Call failCall_ = Call::open;
    int failAfter_ = 0;
    int error_ = EIO;
    bool armed_ = false;
    bool fired_ = false;
    std::optional<Call> failingAll_;
};

std::string toString(FailingFileSystem::Call call);

inline FailingFileSystem::Call callNamed(std::string_view name) {
    using Call = FailingFileSystem::Call;
    for (Call call : {Call::open, Call::read, Call::write, Call::fsync, Call::close, Call::fstat, Call::fchmod,
                      Call::rename, Call::unlink, Call::mkdir})
        if (toString(call) == name)
            return call;
    // An unmatched name throws, so a mistyped test parameter stops the test instead of quietly
    // meaning some other call.
    throw std::invalid_argument("no system call named " + std::string(name));
}

// Declared earlier so that callNamed can use it; the "?" covers a value outside the enum.
inline std::string toString(FailingFileSystem::Call call) {
    switch (call) {
    case FailingFileSystem::Call::open:
        return "open";
    case FailingFileSystem::Call::read:
        return "read";
    case FailingFileSystem::Call::write:
        return "write";
    case FailingFileSystem::Call::fsync:
        return "fsync";
    case FailingFileSystem::Call::close:
        return "close";
    case FailingFileSystem::Call::fstat:
        return "fstat";
    case FailingFileSystem::Call::fchmod:
        return "fchmod";
    case FailingFileSystem::Call::rename:
        return "rename";
    case FailingFileSystem::Call::unlink:
        return "unlink";
    case FailingFileSystem::Call::mkdir:
        return "mkdir";
    }
    return "?";
}

} // namespace harbor::testing
