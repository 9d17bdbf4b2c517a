#include "harbor/printable.h"

#include <gtest/gtest.h>

namespace harbor::text {
namespace {

TEST(Printable, EscapesWhatCouldForgeOrDriveATerminal) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text and non-ASCII stay",
         "Anna\xe2\x80\x99s Watch \xc2\xb7 K\xc3\xbc"
         "che",
         "Anna\xe2\x80\x99s Watch \xc2\xb7 K\xc3\xbc"
         "che"},
        {"a forged event line", "Watch\n2026-01-01T00:00:00Z\tsuccess\tFake",
         "Watch\\n2026-01-01T00:00:00Z\\tsuccess\\tFake"},
        {"carriage return", "a\rb", "a\\rb"},
        {"escape sequences", "\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7F"},
        {"C1 controls",
         "\xc2\x9b"
         "31m\xc2\x85",
         "\\u009B31m\\u0085"},
        {"Unicode line separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029"},
        {"a backslash cannot start a forged escape", "C:\\n", "C:\\\\n"},
        {"invalid UTF-8 bytes", "a\xff\xc3", "a\\xFF\\xC3"},
        {"an overlong newline", "\xc0\x8a", "\\xC0\\x8A"},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable(c.in), c.out) << c.name;
}

TEST(Fitted, OneLineCutToTheColumnsWithAnEllipsis) {
    struct Case {
        const char* name;
        std::string in;
        int columns;
        std::string out;
    };
    const std::string ellipsis = "\xe2\x80\xa6";
    // fitted counts characters, not bytes, against columns, and 0 means no limit. The ellipsis
    // takes one column, so six columns hold five letters and the ellipsis. Each control or line
    // separator becomes one space, a character is never cut in half, and an invalid byte becomes
    // the replacement character.
    const Case cases[] = {
        {"fits exactly", "abcdef", 6, "abcdef"},
        {"one too many", "abcdefg", 6, "abcde" + ellipsis},
        {"no limit", "abcdefg", 0, "abcdefg"},
        {"line breaks and tabs become spaces",
         "a\nb\tc\r\xe2\x80\xa8"
         "d",
         0, "a b c  d"},
        {"escape sequences cannot drive the terminal", "\x1b[2Jx", 0, " [2Jx"},
        {"a multi-byte character is never split",
         "K\xc3\xbc"
         "che",
         3, "K\xc3\xbc" + ellipsis},
        {"invalid UTF-8 is replaced", "a\xff", 0, "a\xef\xbf\xbd"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fitted(c.in, c.columns), c.out) << c.name;
}

} // namespace
} // namespace harbor::text
