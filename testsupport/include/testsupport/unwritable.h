#pragma once

#include <filesystem>
#include <sys/types.h>

namespace testsupport {

/// Makes a file or folder unwritable for this process: by its mode, or, for root, whom modes do not stop, by
/// the file system's immutable flag. Undone when the object goes, so that the folder can be removed.
class Unwritable {
public:
    Unwritable(const std::filesystem::path& path, mode_t mode, mode_t restore);
    ~Unwritable();
    Unwritable(const Unwritable&) = delete;
    Unwritable& operator=(const Unwritable&) = delete;

    /// False where neither works (root on a file system without the flag): the test cannot run here.
    bool usable() const { return usable_; }

private:
    std::filesystem::path path_;
    mode_t restore_;
    bool usable_ = false;
    bool immutable_ = false;
};

} // namespace testsupport
