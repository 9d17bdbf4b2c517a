/*
 * Tests json::parse and json::write: round trips to compact output, refusal of malformed text,
 * numbers too small or too large for a double, key order and repeated keys in a large object, the
 * nesting bound, values that cannot be written, and long strings full of escapes. roundTrip parses
 * and rewrites a text, returning the word error when parsing fails, so the table can compare plain
 * strings.
 */
#include "harbor/json.h"

#include <gtest/gtest.h>

namespace harbor {
namespace {

std::string roundTrip(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed)
        return "error";
    return *json::write(*parsed);
}

TEST(JSON, ReadsAndWritesCompactly) {
    struct Case {
        const char* in;
        const char* out;
    };
    Case cases[] = {
        {R"( { "b" : 1 , "a" : [ true , false , null ] } )", R"({"b":1,"a":[true,false,null]})"},
        {R"({"z":1,"a":2,"m":3})", R"({"z":1,"a":2,"m":3})"}, // order kept
        {R"({"k":1,"k":2})", R"({"k":2})"},                   // the last repeated key wins
        {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
        {R"("\u00e9\u20AC\ud83c\udf99")", "\"é€🎙\""},
        {R"("\u0000\u001f")", R"("\u0000\u001f")"},
        {"\"plain é 🎙\"", "\"plain é 🎙\""},
        {"-0", "0"},
        {"1700000000000", "1700000000000"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"1.5e3", "1500"},
        {"0.1", "0.1"},
        {"1e-400", "0"},
        {"123456789012345678901234567890", "1.2345678901234568e+29"},
        {"[]", "[]"},
        {"{}", "{}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
}

TEST(JSON, RefusesMalformedText) {
    // The refusals include empty input, trailing commas, single quotes, leading zeros, bare signs
    // and dots, NaN and Infinity, and a number overflowing a double. They also include bad or lone
    // surrogate escapes, raw tabs and control bytes inside strings, invalid UTF-8 byte sequences,
    // trailing content and comments.
    const char* cases[] = {
        "",           " ",           "{",           "[1,]",
        "{\"a\":1,}", "{'a':1}",     "{\"a\" 1}",   "01",
        "1.",         ".5",          "+1",          "1e",
        "-",          "NaN",         "Infinity",    "1e400",
        "tru",        "nul",         "\"abc",       "\"\\x\"",
        "\"\\u12\"",  "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
        "\"\t\"",     "\"\x01\"",    "\"\xc3\"",    "\"\xed\xa0\x80\"",
        "1 2",        "{} x",        "[1]]",        "/* */ 1",
    };
    for (const char* text : cases) {
        auto parsed = json::parse(text);
        EXPECT_FALSE(parsed.ok()) << ::testing::PrintToString(std::string(text));
        if (!parsed.ok()) {
            EXPECT_EQ(parsed.error().operation, JSONError::Operation::reading);
        }
    }
}

TEST(JSON, NumbersBeyondADoubleAreToldApartByTheirSize) {
    // Too small to hold reads as zero; too large to hold is refused, whatever the exponent's sign says.
    const std::string zeros(400, '0');
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {"1e-400", true},
        {"-0.5e-330", true},
        {"0." + zeros + "1", true},
        {"0e999999999999", true},
        {"1" + zeros + "e-1", false},
        {"0.5e400", false},
        {"-1" + zeros, false},
        {"0." + zeros + "1e800", false},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse(c.text);
        EXPECT_EQ(parsed.ok(), c.accepted) << c.text.substr(0, 40);
        if (parsed.ok()) {
            // Every accepted case reads as zero, the negative one included.
            EXPECT_EQ(parsed->get<double>(), 0.0) << c.text.substr(0, 40);
        }
    }
}

TEST(JSON, LargeObjectsKeepOrderAndTheLastOfARepeatedKey) {
    std::string text = "{";
    // With 40 keys, k3 is repeated early and k30 late. Both must take the last value while keeping
    // their first position, so the object still starts at k0 and ends at k39.
    for (int i = 0; i < 40; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("k3":"again","k30":"again"})";
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed->size(), 40u);
    EXPECT_EQ((*parsed)["k3"], "again") << "repeated before the index exists";
    EXPECT_EQ((*parsed)["k30"], "again") << "repeated after it";
    EXPECT_EQ(parsed->begin().key(), "k0");
    EXPECT_EQ(std::prev(parsed->end()).key(), "k39");
}

TEST(JSON, NestingIsBounded) {
    std::string fine = std::string(500, '[') + std::string(500, ']');
    EXPECT_TRUE(json::parse(fine).ok());
    // 500 levels parse, while 100000 levels are refused with an error whose detail mentions
    // nesting.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto parsed = json::parse(deep);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().detail.find("nested"), std::string::npos) << parsed.error().detail;
}

TEST(JSON, WritingRefusesWhatJSONCannotHold) {
    // NaN and infinity have no JSON form. Bytes that are not UTF-8 are refused in values and keys
    // alike, while DEL (0x7f) is valid and written unescaped.
    EXPECT_FALSE(json::write(JSON(std::numeric_limits<double>::quiet_NaN())).ok());
    EXPECT_FALSE(json::write(JSON::array({1, std::numeric_limits<double>::infinity()})).ok());
    EXPECT_FALSE(json::write(JSON("\xff")).ok());
    EXPECT_FALSE(json::write(JSON({{"\xc3", 1}})).ok()) << "keys are strings too";
    EXPECT_EQ(*json::write(JSON("\x7f")), "\"\x7f\"");
}

TEST(JSON, LongStringsWithEveryKindOfCharacter) {
    // Long enough to cross the vectorised scan's blocks at every offset, with specials in between.
    std::string text;
    // Runs of 0 to 36 letters between the specials shift each special's offset, and the text must
    // come back identical after a write and a parse.
    for (int i = 0; i < 4000; ++i) {
        text += std::string(static_cast<std::size_t>(i % 37), 'a');
        text += "\"\\\n\x01é🎙/";
    }
    auto written = json::write(JSON(text));
    ASSERT_TRUE(written.ok());
    auto back = json::parse(*written);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->get<std::string>(), text);
}

} // namespace
} // namespace harbor
