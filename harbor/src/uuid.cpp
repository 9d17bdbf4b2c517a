/*
 * Checks the 36-character hyphenated hexadecimal UUID form and makes random version 4 UUIDs from
 * OpenSSL's random bytes, written in uppercase.
 */
#include "harbor/uuid.h"

#include "harbor/bytes.h"

#include <cstdint>
#include <openssl/rand.h>
#include <stdexcept>

namespace harbor {

bool isUUID(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Hyphens must sit at 8, 13, 18 and 23. Every other position takes a hex digit of either
        // case.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string randomUUID() {
    std::uint8_t bytes[16];
    // RAND_bytes returns 1 only on success; anything else throws instead of returning an id.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no secure random bytes for a UUID");
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    std::string hex = hexEncode(ByteView(bytes, sizeof bytes));
    // hexEncode gives lowercase, as bytes_test checks, so the letters are raised here.
    for (char& c : hex)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    // The 32 digits are split 8-4-4-4-12, giving 36 characters that isUUID accepts.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

} // namespace harbor
