/*
 * Validates, lowercases and trims UTF-8 text held in string views. A private decoder reads one
 * scalar at a time, rejecting overlong forms, surrogates and values above U+10FFFF, and on failure
 * advances exactly one byte; a backward helper finds where the last scalar begins. Validation and
 * trimming are built on these two, and trimming walks inward from both ends. Lowercasing
 * lowercases only A–Z for ASCII or invalid input. Otherwise it goes through ICU, from UTF-8 to
 * UTF-16, lowercased with the root locale, and back to UTF-8, falling back to the ASCII path
 * whenever an ICU step fails.
 */
#include "harbor/text.h"

#include <optional>
#include <unicode/ustring.h>
#include <unicode/utypes.h>
#include <vector>

namespace harbor::text {

namespace {

// Decodes the scalar at `pos` and moves past it; returns nothing (and moves one byte) for an invalid sequence.
std::optional<char32_t> decodeNext(std::string_view bytes, std::size_t& pos) {
    // Callers keep pos below bytes.size(), so the lead byte read here is always in range.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length;
    char32_t scalar;
    char32_t minimum;
    // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, and leads from 0xF5 up would
    // pass U+10FFFF, so they fall through to the invalid branch with the lone continuation bytes
    // 0x80–0xBF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, scalar = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, scalar = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, scalar = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return std::nullopt;
    }
    // Checked before any continuation byte is read, so a sequence cut short at the end never reads
    // past the view: E2 82 as the last two bytes leaves 2 bytes for a length of 3.
    if (bytes.size() - pos < length) {
        ++pos;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char continuation = byte(pos + i);
        if ((continuation & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        // Each continuation adds six bits: E2 82 AC gives 0x2, then (0x2 << 6) | 0x02 = 0x82, then
        // (0x82 << 6) | 0x2C = 0x20AC.
        scalar = (scalar << 6) | (continuation & 0x3F);
    }
    // E0 80 80 decodes to 0, below the three-byte minimum 0x800, and is rejected as overlong. F4
    // leads can reach past 0x10FFFF, and ED A0 80 lands in the surrogate range.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        ++pos;
        return std::nullopt;
    }
    pos += length;
    return scalar;
}

// The start of the scalar that ends at `end`, or end - 1 when the bytes before it are not one valid scalar.
std::size_t previousStart(std::string_view bytes, std::size_t end) {
    // Needs end of at least 1. The loop steps back over at most three continuation bytes, because
    // a scalar is at most four bytes long, and it stops at index 0.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80)
        --start;
    std::size_t pos = start;
    auto scalar = decodeNext(bytes, pos);
    // The candidate counts only when it decodes to exactly the bytes up to end. Otherwise the last
    // byte stands alone, just as decodeNext skips one byte on an invalid sequence.
    return scalar && pos == end ? start : end - 1;
}

bool isASCII(std::string_view bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

std::string asciiLowercased(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

bool isValidUTF8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!decodeNext(bytes, pos))
            return false;
    }
    return true;
}

std::string lowercased(std::string_view text) {
    // Invalid input is never handed to ICU. Only A–Z change, and every other byte passes through
    // as it was.
    if (isASCII(text) || !isValidUTF8(text))
        return asciiLowercased(text);

    UErrorCode status = U_ZERO_ERROR;
    int32_t utf16Length = 0;
    // Preflight: with a null buffer ICU only reports the UTF-16 length it needs and sets an
    // overflow status, which the next line clears.
    u_strFromUTF8(nullptr, 0, &utf16Length, text.data(), static_cast<int32_t>(text.size()), &status);
    status = U_ZERO_ERROR;
    std::vector<UChar> utf16(static_cast<std::size_t>(utf16Length) + 1);
    u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16Length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status))
        return asciiLowercased(text);

    // The empty locale is the root locale: the language-independent mapping.
    std::vector<UChar> lower(utf16.size() * 3 + 1);
    status = U_ZERO_ERROR;
    // Three times the UTF-16 length is tried first. On overflow ICU reports the exact length, and
    // the call is repeated once with a buffer that size.
    int32_t lowerLength = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), utf16Length,
                                       "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower.resize(static_cast<std::size_t>(lowerLength) + 1);
        status = U_ZERO_ERROR;
        lowerLength = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), utf16Length, "",
                                   &status);
    }
    if (U_FAILURE(status))
        return asciiLowercased(text);

    int32_t utf8Length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &utf8Length, lower.data(), lowerLength, &status);
    std::string out(static_cast<std::size_t>(utf8Length), '\0');
    status = U_ZERO_ERROR;
    // A capacity one past utf8Length covers the string's terminator slot, so ICU can add its NUL
    // without an overflow status.
    u_strToUTF8(out.data(), utf8Length + 1, &utf8Length, lower.data(), lowerLength, &status);
    if (U_FAILURE(status))
        return asciiLowercased(text);
    return out;
}

// Tab plus the space separator characters listed here and the U+2000–U+200A range caught in the
// default branch. Line breaks are left to isWhitespaceOrNewline.
bool isSpaceOrTab(char32_t scalar) {
    switch (scalar) {
    case 0x0009: // tab
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return scalar >= 0x2000 && scalar <= 0x200A;
    }
}

bool isWhitespaceOrNewline(char32_t scalar) {
    if (scalar >= 0x0009 && scalar <= 0x000D)
        return true;
    if (scalar == 0x0085 || scalar == 0x2028 || scalar == 0x2029) // NEL, Zl, Zp
        return true;
    // Tab has already returned true through the 0x09–0x0D range, so only the space separators are
    // decided here.
    return scalar != 0x0009 && isSpaceOrTab(scalar);
}

// Strips scalars from the front and then from the back while strip accepts them. An invalid
// sequence stops either side, so malformed bytes are never removed. When everything is stripped,
// begin reaches the size and an empty view is returned.
std::string_view trimmed(std::string_view text, bool (*strip)(char32_t)) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        auto scalar = decodeNext(text, next);
        if (!scalar || !strip(*scalar))
            break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = previousStart(text, end);
        std::size_t pos = start;
        auto scalar = decodeNext(text, pos);
        // pos != end means the bytes before end are not one whole scalar, for example a stray
        // continuation byte, and trimming from the back stops there.
        if (!scalar || pos != end || !strip(*scalar))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace harbor::text

