/*
 * Creates a uniquely named directory under the system temporary directory when constructed, and
 * removes it with everything inside it when destroyed.
 */
#include "testsupport/temp_dir.h"

#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace testsupport {

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so the string's own buffer becomes the new
    // directory's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "murmelo-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // All failures are collected in ignored instead of being thrown, so cleanup never throws out
    // of the destructor.
    std::error_code ignored;
    // Tests take permissions away on purpose; give them back so that everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

} // namespace testsupport
