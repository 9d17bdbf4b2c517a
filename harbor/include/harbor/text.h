#pragma once

// The few Unicode rules the wire format depends on, on UTF-8 text.

#include <string>
#include <string_view>

namespace harbor::text {

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes);

/// The Unicode lowercase mapping of the whole text (full mapping, no locale). Bytes that are not valid
/// UTF-8 cannot be mapped; such text has only its ASCII letters lowered and keeps every other byte.
std::string lowercased(std::string_view text);

/// White space and newlines: general category Z (Zs, Zl, Zp), U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

/// Spaces and tabs: general category Zs and U+0009.
bool isSpaceOrTab(char32_t scalar);

/// The text without leading and trailing scalars for which `strip` is true. Invalid UTF-8 bytes are never
/// stripped.
std::string_view trimmed(std::string_view text, bool (*strip)(char32_t));

} // namespace harbor::text
