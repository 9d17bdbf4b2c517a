/*
 * Reads a local API request head from raw bytes without allocating more than the parts it returns.
 * headEnd finds where the head stops, parseHead takes the request line and the first Authorization
 * line, authorizes compares that against the token, and parseTarget splits the target into a
 * decoded path and query map. listLimit and isUUIDText then read single values out of that map and
 * path. None of these functions fails: unreadable input comes back empty or as the fallback, and
 * the caller turns that into 401 or 404.
 */
#include "engine/local_api_head.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace murmelo::local_api {

namespace {

// Splits on the space character only, so runs of spaces collapse: "GET  /v1/notes HTTP/1.1" gives
// three words, while a tab stays inside a word.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        std::size_t start = at;
        while (at < line.size() && line[at] != ' ')
            ++at;
        if (at > start)
            result.push_back(line.substr(start, at - start));
    }
    return result;
}

// Only `text` is folded, and only ASCII letters; `lowerPrefix` must already be lower case.
bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size())
        return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerPrefix[i])
            return false;
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding; a "%" without two hexadecimal digits after it makes the text unreadable.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Needs two characters after the "%": "%4" at the end (i 0, size 2) is refused, "%41"
        // (size 3) decodes to 'A'.
        if (i + 2 >= text.size())
            return std::nullopt;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47; any byte value can come out this way.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

} // namespace

// The offset is that of the first CR, so cutting `received` there leaves the blank line out of the
// head.
std::optional<std::size_t> headEnd(std::string_view received) {
    std::size_t at = received.find("\r\n\r\n");
    if (at == std::string_view::npos)
        return std::nullopt;
    return at;
}

RequestHead parseHead(std::string_view head) {
    RequestHead result;
    bool first = true;
    std::size_t at = 0;
    // Using <= reads a last line that has no CR LF after it; an empty head yields one empty first
    // line and so no request line.
    while (at <= head.size()) {
        std::size_t end = head.find("\r\n", at);
        std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (first) {
            auto parts = words(line);
            if (parts.size() >= 2) {
                result.method = std::string(parts[0]);
                result.target = std::string(parts[1]);
                result.hasRequestLine = true;
            }
            first = false;
        } else if (startsWithIgnoringCase(line, "authorization:")) {
            // The value is what follows the first run of spaces: "Bearer <token>" for a well-formed header.
            std::size_t space = line.find(' ');
            std::string value;
            if (space != std::string_view::npos) {
                std::size_t after = line.find_first_not_of(' ', space);
                if (after != std::string_view::npos)
                    value = std::string(line.substr(after));
            }
            result.authorization = std::move(value);
            // Later Authorization lines and everything after the first one are not looked at.
            break;
        }
        if (end == std::string_view::npos)
            break;
        at = end + 2;
    }
    return result;
}

bool authorizes(const std::optional<std::string>& authorization, std::string_view token) {
    constexpr std::string_view scheme = "Bearer ";
    // An empty token refuses every request, so no header can match it.
    if (!authorization || token.empty())
        return false;
    const std::string& value = *authorization;
    // The length of the token is no secret (it is always 64); its bytes are.
    if (value.size() != scheme.size() + token.size())
        return false;
    unsigned difference = 0;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        difference |= static_cast<unsigned char>(value[i]) ^ static_cast<unsigned char>(scheme[i]);
    for (std::size_t i = 0; i < token.size(); ++i)
        difference |= static_cast<unsigned char>(value[scheme.size() + i]) ^ static_cast<unsigned char>(token[i]);
    // Read through a volatile so that the compiler cannot end the loops early once a difference is known.
    volatile unsigned settled = difference;
    return settled == 0;
}

Target parseTarget(std::string_view target) {
    Target result;
    // The fragment is dropped first, so a "#" can never reach the path or the query.
    std::size_t fragment = target.find('#');
    if (fragment != std::string_view::npos)
        target = target.substr(0, fragment);
    if (target.empty() || target.front() != '/')
        return result;
    std::size_t question = target.find('?');
    // The split at "?" is made on the raw target, so an encoded "%3F" stays part of the decoded
    // path.
    auto path = percentDecoded(target.substr(0, question));
    if (!path)
        return result;
    std::map<std::string, std::string> query;
    if (question != std::string_view::npos) {
        std::string_view items = target.substr(question + 1);
        std::size_t at = 0;
        while (at <= items.size()) {
            std::size_t end = items.find('&', at);
            std::string_view item = items.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
            if (!item.empty()) {
                std::size_t equals = item.find('=');
                auto name = percentDecoded(item.substr(0, equals));
                // A name without "=" gets an empty value: "a&b=1" gives a = "" and b = "1".
                auto value = equals == std::string_view::npos ? std::optional<std::string>("")
                                                              : percentDecoded(item.substr(equals + 1));
                // One unreadable item discards the whole target, path included, so routing sees an
                // empty path and answers 404.
                if (!name || !value)
                    return result;
                query.emplace(std::move(*name), std::move(*value)); // the first value of a name stays
            }
            if (end == std::string_view::npos)
                break;
            at = end + 1;
        }
    }
    result.path = std::move(*path);
    result.query = std::move(query);
    return result;
}

int listLimit(const std::optional<std::string>& text, int fallback, int largest) {
    if (!text || text->empty())
        return fallback;
    std::string_view digits = *text;
    bool negative = false;
    // The sign is taken off here because from_chars into an unsigned type accepts no sign.
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return fallback;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Trailing characters make the text no number: "12abc" gives `fallback`, not 12.
    if (end != digits.data() + digits.size())
        return fallback;
    // Too large to hold is still a number, and a large one.
    if (error == std::errc::result_out_of_range || value > static_cast<std::uint64_t>(largest))
        return negative ? 0 : largest;
    if (error != std::errc())
        return fallback;
    // Here `value` is at most `largest`, so it fits an int; "-7" gives 0.
    return negative ? 0 : static_cast<int>(value);
}

bool isUUIDText(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The dashes at offsets 8, 13, 18 and 23 make the groups of 8, 4, 4, 4 and 12 hexadecimal
        // digits.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : hexValue(text[i]) < 0)
            return false;
    }
    return true;
}

} // namespace murmelo::local_api
