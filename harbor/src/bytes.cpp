/*
 * Converts bytes to and from text: standard base64 with "=" padding both ways, and lower-case
 * hexadecimal for encoding only. Decoding is strict, so each byte sequence has exactly one
 * accepted base64 text.
 */
#include "harbor/bytes.h"

#include <array>

namespace harbor {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time. Every byte maps to -1 except the 64 alphabet characters, which map to
// their index. "=" therefore reads as invalid wherever decoding does not expect padding.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto decodeTable = makeDecodeTable();

} // namespace

std::string base64Encode(ByteView bytes) {
    std::string out;
    // Four characters per started group of three bytes; for example, 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One leftover byte gives two characters and "==", and two leftover bytes give three
    // characters and "=".
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Padding is honoured only in the last group; anywhere else "=" hits the table's -1 and
        // the decode fails. A last group with "=" in the third place but not the fourth fails the
        // same way.
        bool last = i + 4 == text.size();
        int fill = 0;
        if (last) {
            if (text[i + 3] == '=')
                fill = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t n = 0;
        for (int j = 0; j < 4; ++j) {
            // Padded positions shift in zero bits, so the bytes stay aligned at bits 16, 8 and 0.
            if (j >= 4 - fill) {
                n <<= 6;
                continue;
            }
            auto value = decodeTable[static_cast<unsigned char>(text[i + static_cast<std::size_t>(j)])];
            if (value < 0)
                return std::nullopt;
            n = (n << 6) | static_cast<std::uint32_t>(value);
        }
        // Bits under the fill must be zero, or two texts would decode to the same bytes.
        if ((fill == 1 && (n & 0xFF) != 0) || (fill == 2 && (n & 0xFFFF) != 0))
            return std::nullopt;
        // "QQ==": Q is index 16, so n = 0x410000, which gives the single byte 0x41. "QR==" leaves
        // 0x1000 under the fill and is refused.
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (fill < 2)
            out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (fill < 1)
            out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

std::string hexEncode(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        // High nibble first: 0xA5 becomes "a5".
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

} // namespace harbor
