#pragma once

// What the relay reads from and writes to the wire: ids, Base64, the JSON bodies and frames.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

using JSON = nlohmann::ordered_json;

/// A request for a device to start dictating, as the devices and the desktop read it.
struct RemoteRequest {
    std::string id;
    std::int64_t expiresAt = 0; ///< milliseconds since 1970
    std::string state;          ///< "requested", "accepted" or "expired"

    bool operator==(const RemoteRequest&) const = default;
};

constexpr char lowercased(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lowercased(std::string_view text);

std::string hexEncode(std::string_view bytes);

/// A random (version 4) UUID in lower-case text form.
std::string randomUUID();

/// Strict standard Base64: the alphabet A-Z a-z 0-9 + /, a length that is a multiple of four, "=" fill only
/// at the end. Nothing else, white space included, passes.
bool isStrictBase64(std::string_view text);

/// Message ids are 1 to 128 letters, digits and "-._:~" (a UUID always fits); they travel unescaped in paths.
bool isMessageID(std::string_view text);

/// Decodes %XX escapes; nothing for a malformed escape or an escaped "/" or NUL.
std::optional<std::string> percentDecoded(std::string_view segment);

/// The text as a JSON object nested at most a few levels deep, or nothing.
std::optional<JSON> parseObject(std::string_view text);

/// The value of a string member, or nothing when it is absent or not a string.
std::optional<std::string> stringMember(const JSON& object, const char* key);

JSON toJSON(const RemoteRequest& request);

/// The frames sent to the desktop.
std::string messageFrame(std::string_view id, std::string_view payload);
std::string requestStateFrame(const RemoteRequest& request);

} // namespace relay
