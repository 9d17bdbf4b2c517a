#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harbor {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes toBytes(std::string_view text) {
    auto view = asBytes(text);
    return {view.begin(), view.end()};
}

/// Standard Base64 with "=" fill, as byte strings travel inside JSON.
std::string base64Encode(ByteView bytes);

/// Strict standard Base64: the alphabet A-Z a-z 0-9 + /, length a multiple of four, "=" fill only at the
/// end and zero bits under it. Returns nothing for anything else (white space included).
std::optional<Bytes> base64Decode(std::string_view text);

/// Lower-case hexadecimal.
std::string hexEncode(ByteView bytes);

} // namespace harbor
