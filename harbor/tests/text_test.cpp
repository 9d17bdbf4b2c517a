#include "harbor/text.h"

#include <gtest/gtest.h>

namespace harbor::text {
namespace {

TEST(Text, UTF8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    Case cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"Größe · Wi\u2011Fi…", true},
        {"\xf0\x9f\x8e\x99", true},  // U+1F399, four bytes
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last scalar
        {"\xc3", false},             // truncated
        {"\xc0\xaf", false},         // overlong "/"
        {"\xe0\x80\xaf", false},     // overlong, three bytes
        {"\xed\xa0\x80", false},     // a surrogate
        {"\xf4\x90\x80\x80", false}, // above U+10FFFF
        {"\x80", false},             // a lone continuation byte
        {"a\xff", false},
        {std::string("\0", 1), true}, // NUL is valid UTF-8
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Text, Lowercased) {
    EXPECT_EQ(lowercased("Content-LENGTH"), "content-length");
    EXPECT_EQ(lowercased("ÄÖÜ ΣΑΣ"), "äöü σας"); // final sigma
    EXPECT_EQ(lowercased("İ"), "i̇");             // one scalar becomes two
    EXPECT_EQ(lowercased("\u212a"), "k");        // Kelvin sign
    EXPECT_EQ(lowercased("AB\xff"), "ab\xff");   // not UTF-8: only ASCII letters move
}

TEST(Text, Trimmed) {
    EXPECT_EQ(trimmed(" \t\n\u00a0a b\u3000\u2029\u0085", isWhitespaceOrNewline), "a b");
    EXPECT_EQ(trimmed("\u2028\u2028", isWhitespaceOrNewline), "");
    EXPECT_EQ(trimmed("\u200b", isWhitespaceOrNewline), "\u200b"); // format character, not white space
    EXPECT_EQ(trimmed(" \t42\u2009", isSpaceOrTab), "42");
    EXPECT_EQ(trimmed("\n42\r", isSpaceOrTab), "\n42\r") << "newlines are not spaces or tabs";
    EXPECT_EQ(trimmed(" \xff ", isWhitespaceOrNewline), "\xff");
}

} // namespace
} // namespace harbor::text
