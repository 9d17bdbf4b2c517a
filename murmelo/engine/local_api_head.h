#pragma once

// Reading the head of a local API request: plain C++ on bytes, no Qt, so that the fuzz build can take it alone.
// The local API reads heads only; no endpoint takes a body.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace murmelo::local_api {

/// A head this long or longer is refused (413), whether or not it is complete.
inline constexpr std::size_t maxHeadBytes = 65536;

/// Where the head ends in what was received: the offset of the first CR LF CR LF, or none while it has not come.
std::optional<std::size_t> headEnd(std::string_view received);

struct RequestHead {
    /// The request line's words: method and request target. Empty when the line has fewer than two words.
    std::string method;
    std::string target;
    bool hasRequestLine = false;
    /// What follows the first run of spaces on the first "Authorization:" line (the name in any case); none when
    /// there is no such line.
    std::optional<std::string> authorization;
};

/// Splits the head (the bytes before CR LF CR LF) into what routing needs. Never fails: what is missing is left
/// empty and refused by the caller.
RequestHead parseHead(std::string_view head);

/// True when `authorization` is exactly "Bearer " and the token. The token's bytes are compared in time that does
/// not depend on where they differ, so that a caller cannot find the token a byte at a time.
bool authorizes(const std::optional<std::string>& authorization, std::string_view token);

struct Target {
    /// The percent-decoded path; empty when the target cannot be read as one (it must start with "/").
    std::string path;
    /// Query items, percent-decoded; a name given twice keeps its first value, a name without "=" has an empty value.
    std::map<std::string, std::string> query;
};

Target parseTarget(std::string_view target);

/// The "limit" query value: absent or not a decimal integer gives `fallback`; the result is clamped to
/// [0, largest], so a negative limit lists nothing.
int listLimit(const std::optional<std::string>& text, int fallback, int largest);

/// The text as a note's id: the 8-4-4-4-12 hexadecimal form, in either case, and nothing else.
bool isUUIDText(std::string_view text);

} // namespace murmelo::local_api
