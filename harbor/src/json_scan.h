#pragma once

// The hot loop of JSON strings: how many leading bytes can be copied as they are (printable ASCII other than
// the quote and the backslash). Dictations are mostly such runs, so writing and reading one is mostly a copy.

#include <cstddef>

namespace harbor::json::detail {

std::size_t plainRun(const char* data, std::size_t size);

} // namespace harbor::json::detail
