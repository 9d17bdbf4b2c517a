/*
 * Finds a request header's value by name, ignoring ASCII case.
 */
#include "ferry/http.h"

#include <algorithm>
#include <cctype>

namespace ferry {

std::string HTTPRequest::header(std::string_view name) const {
    auto same = [&](const std::string& candidate) {
        return candidate.size() == name.size() &&
               std::equal(candidate.begin(), candidate.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    };
    // The first match wins; a missing header and one with an empty value both give an empty
    // string.
    for (const auto& [key, value] : headers)
        if (same(key))
            return value;
    return {};
}

} // namespace ferry
