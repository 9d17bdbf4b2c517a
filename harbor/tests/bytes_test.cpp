/*
 * Checks base64 encoding and decoding against fixed vectors, that decoding is strict about length,
 * padding, alphabet and whitespace, that all byte values round-trip, and that hex comes out
 * lowercase.
 */
#include "harbor/bytes.h"

#include <gtest/gtest.h>

namespace harbor {
namespace {

// The test vectors of RFC 4648, section 10.
TEST(Base64, RFC4648Vectors) {
    std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), toBytes(plain)) << encoded;
    }
}

TEST(Base64, StrictDecoding) {
    // Each string breaks one rule. "Zh==" has a valid length but leftover bits that are not zero,
    // and "Zm-v" and "Zm_v" use the URL-safe letters.
    for (const char* text : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm9=v", "Zh==", "Zm9w=", "Zm-v", "Zm_v", "===="})
        EXPECT_EQ(base64Decode(text), std::nullopt) << '"' << text << '"';
    // Every byte value 0–255 appears once, so the round trip covers every output character.
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(Hex, LowerCase) {
    EXPECT_EQ(hexEncode(Bytes{0x00, 0xab, 0xff, 0x10}), "00abff10");
}

} // namespace
} // namespace harbor
