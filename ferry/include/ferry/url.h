#pragma once

// The parts of an absolute URL that pairing checks and relay paths need.

#include <optional>
#include <string>
#include <string_view>

namespace ferry {

struct URLParts {
    std::string scheme; ///< as written, case kept
    std::string user;   ///< empty when there is no user part
    bool hasUser = false;
    std::string host;
    std::string port; ///< empty when none is written
    std::string path; ///< as written, "/" at least
};

/// The parts of an absolute URL with an authority ("scheme://host..."), or nothing when the text is not one.
std::optional<URLParts> parseURL(std::string_view url);

/// `base` with `path` appended as segments: one "/" between them however `base` ends, characters that may
/// not stand in a path percent-encoded (the "/" of `path` separate segments and stay). Query and fragment of
/// `base` are dropped. Nothing when `base` is not an absolute URL.
std::optional<std::string> appendingPath(std::string_view base, std::string_view path);

/// `url` with its scheme replaced, host, port and path kept.
std::optional<std::string> replacingScheme(std::string_view url, std::string_view scheme);

} // namespace ferry
