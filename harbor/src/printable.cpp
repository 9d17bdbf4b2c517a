/*
 * Turns arbitrary bytes into text that can be shown on one line. printable decodes UTF-8 one
 * sequence at a time through decodeOne and copies most characters as they are. It writes
 * backslashes, line breaks, control and C1 characters, the Unicode line and paragraph separators,
 * and any byte that starts no valid sequence as escapes. fitted decodes the same way, turns
 * invalid bytes into U+FFFD and controls into spaces, then cuts the text to a number of terminal
 * columns measured by wcwidth, ending it with an ellipsis when it does not fit.
 */
#include "harbor/printable.h"

#include "harbor/text.h"

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <vector>

namespace harbor::text {

namespace {

// Appends prefix and then value in uppercase hexadecimal, zero-padded to at least digits; prefix
// \x, value 7 and 2 digits give \x07.
void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%0*X", prefix, digits, value);
    out += buffer;
}

// The length of the valid UTF-8 sequence at the start of `text` and its scalar, or 0 when the first byte does not
// start one.
std::size_t decodeOne(std::string_view text, char32_t& scalar) {
    // text must not be empty. The high bits of the lead byte give the length: 0xC3 gives 2 and
    // 0xE2 gives 3; the whole sequence must also pass isValidUTF8.
    auto byte = static_cast<std::uint8_t>(text[0]);
    std::size_t length = byte < 0x80             ? 1
                         : (byte & 0xE0) == 0xC0 ? 2
                         : (byte & 0xF0) == 0xE0 ? 3
                         : (byte & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (length == 0 || length > text.size() || !isValidUTF8(text.substr(0, length)))
        return 0;
    if (length == 1) {
        scalar = byte;
        return 1;
    }
    // Keeps the payload bits of the lead byte, then shifts in six bits from each continuation
    // byte; C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    scalar = byte & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i)
        scalar = (scalar << 6) | (static_cast<std::uint8_t>(text[i]) & 0x3F);
    return length;
}

} // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t scalar = 0;
        std::size_t length = decodeOne(text, scalar);
        // An undecodable byte is escaped on its own and decoding resumes at the next byte, so one
        // bad byte never swallows the valid text after it.
        if (length == 0) {
            appendHex(out, "\\x", static_cast<std::uint8_t>(text[0]), 2);
            text.remove_prefix(1);
            continue;
        }
        if (scalar == '\\')
            out += "\\\\";
        else if (scalar == '\t')
            out += "\\t";
        else if (scalar == '\n')
            out += "\\n";
        else if (scalar == '\r')
            out += "\\r";
        else if (scalar < 0x20 || scalar == 0x7F)
            appendHex(out, "\\x", static_cast<unsigned>(scalar), 2);
        else if ((scalar >= 0x80 && scalar <= 0x9F) || scalar == 0x2028 || scalar == 0x2029)
            appendHex(out, "\\u", static_cast<unsigned>(scalar), 4);
        else
            out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

namespace {

void appendUTF8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

int columnsOf(char32_t scalar) {
    int width = ::wcwidth(static_cast<wchar_t>(scalar));
    // wcwidth is negative for characters it cannot print; these are counted as one column.
    return width < 0 ? 1 : width;
}

} // namespace

std::string fitted(std::string_view text, int columns) {
    std::vector<char32_t> scalars;
    scalars.reserve(text.size());
    while (!text.empty()) {
        char32_t scalar = 0;
        std::size_t length = decodeOne(text, scalar);
        if (length == 0) {
            scalar = 0xFFFD;
            length = 1;
        }
        text.remove_prefix(length);
        // Controls, including C1 and the line and paragraph separators, become spaces so the
        // result stays on one line.
        bool control = scalar < 0x20 || (scalar >= 0x7F && scalar < 0xA0) || scalar == 0x2028 || scalar == 0x2029;
        scalars.push_back(control ? U' ' : scalar);
    }
    std::string out;
    int used = 0;
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        int width = columnsOf(scalars[i]);
        // The ellipsis needs a column of its own unless this character is the last.
        bool last = i + 1 == scalars.size();
        // A columns value of zero or less means no limit. With columns 3, abcd stops at c because
        // 2 + 1 > 2, giving ab…, while abc fits whole since its last character may use the final
        // column.
        if (columns > 0 && used + width > columns - (last ? 0 : 1)) {
            appendUTF8(out, 0x2026);
            return out;
        }
        used += width;
        appendUTF8(out, scalars[i]);
    }
    return out;
}

} // namespace harbor::text
