#include "ferry/url.h"

#include <curl/curl.h>
#include <memory>

namespace ferry {

namespace {

// Frees the handle with curl_url_cleanup, so every early return releases it.
struct URLDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Handle = std::unique_ptr<CURLU, URLDeleter>;

Handle parsed(std::string_view text) {
    Handle handle(curl_url());
    if (!handle)
        return nullptr;
    // curl_url_set needs a NUL-terminated string, which a string_view does not promise.
    std::string copy(text);
    // Any scheme: the checks on the scheme are the caller's. No guessing of a missing one.
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    return handle;
}

// Returns nullopt both when libcurl reports an error and when the part is absent, so each caller
// picks its own default with value_or.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK)
        return std::nullopt;
    // Copied before curl_free because the buffer belongs to libcurl.
    std::string out(value);
    curl_free(value);
    return out;
}

// Letters, digits, "-._~", the sub-delimiters "!$&'()*+,;=" and also ':' and '@' pass unescaped.
bool allowedInSegment(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
           c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
}

// Keeps '/' so the added text can span several segments. Every other byte outside the allowed set
// becomes %XX in uppercase hex: a space gives "%20", the byte 0xC3 gives "%C3", and '%' itself
// gives "%25".
std::string encodedPath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '/' || allowedInSegment(byte)) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

} // namespace

std::optional<URLParts> parseURL(std::string_view url) {
    Handle handle = parsed(url);
    if (!handle)
        return std::nullopt;
    // libcurl lowercases the scheme and finds a host even behind "///"; pairing rules judge the URL as written.
    auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//" || colon + 3 >= url.size() ||
        url[colon + 3] == '/')
        return std::nullopt;
    URLParts parts;
    // The scheme is kept as written, uppercase included, instead of libcurl's lowercased copy.
    parts.scheme = std::string(url.substr(0, colon));
    // hasUser records that libcurl found a user part at all, apart from its text.
    if (auto user = part(handle.get(), CURLUPART_USER)) {
        parts.hasUser = true;
        parts.user = *user;
    }
    // A missing host or port reads as empty, and a missing path reads as "/".
    parts.host = part(handle.get(), CURLUPART_HOST).value_or("");
    parts.port = part(handle.get(), CURLUPART_PORT).value_or("");
    parts.path = part(handle.get(), CURLUPART_PATH).value_or("/");
    return parts;
}

std::optional<std::string> appendingPath(std::string_view base, std::string_view path) {
    Handle handle = parsed(base);
    if (!handle)
        return std::nullopt;
    std::string prefix = part(handle.get(), CURLUPART_PATH).value_or("/");
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    std::string_view rest = path;
    // Leading slashes are dropped so they cannot double the separator after the prefix.
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    std::string full = prefix + encodedPath(rest);
    if (curl_url_set(handle.get(), CURLUPART_PATH, full.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // Any query or fragment of the base is removed from the result.
    curl_url_set(handle.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return part(handle.get(), CURLUPART_URL, CURLU_NON_SUPPORT_SCHEME);
}

std::optional<std::string> replacingScheme(std::string_view url, std::string_view scheme) {
    Handle handle = parsed(url);
    if (!handle)
        return std::nullopt;
    // Copied for NUL termination. The flag lets any scheme be set.
    std::string copy(scheme);
    if (curl_url_set(handle.get(), CURLUPART_SCHEME, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return part(handle.get(), CURLUPART_URL, CURLU_NON_SUPPORT_SCHEME);
}

} // namespace ferry
