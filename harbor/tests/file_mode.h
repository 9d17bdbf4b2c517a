#pragma once

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace harbor::testing_files {

/// The permission bits of the file at `path`, following a link.
inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

} // namespace harbor::testing_files
