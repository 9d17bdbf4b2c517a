/*
 * Tests the Dictation record: lowercasing of the id by the constructor; isValid checks of age,
 * text content, byte size and id form; JSON encoding and decoding; and conversion of time between
 * doubles and Clock time points. Shared values such as createdAt, now and sampleDictation come
 * from the helpers. Most checks are tables run in a loop, with each failure labelled by its case.
 */
#include "test_helpers.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace harbor {
namespace {

using namespace harbor::testing;
using namespace std::chrono_literals;

TEST(Dictation, ConstructorLowercasesTheIdButJSONKeepsIt) {
    Dictation built("3F2504E0-4F89-11D3-9A0C-0305E82C3301", "x", createdAt);
    // Decoding below does not lowercase, so a decoded id can differ in case from a constructed
    // one.
    EXPECT_EQ(built.id, "3f2504e0-4f89-11d3-9a0c-0305e82c3301");

    auto read = decodeJSON<Dictation>(R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","text":"x","createdAt":1})");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->id, "3F2504E0-4F89-11D3-9A0C-0305E82C3301");

    // The whole text is mapped, beyond ASCII too.
    EXPECT_EQ(Dictation("ÄÖÜ-ΣΑΣ-İ", "x", 0).id, "äöü-σας-i̇");
}

TEST(Dictation, IsValid) {
    struct Case {
        const char* name;
        Dictation dictation;
        Clock::time_point at;
        bool expected;
    };
    // Builds the sample dictation with one field changed, so each case differs from a valid one in
    // a single way.
    auto with = [](auto change) {
        Dictation dictation = sampleDictation();
        change(dictation);
        return dictation;
    };
    auto text = [&](std::string value) { return with([&](Dictation& d) { d.text = std::move(value); }); };
    auto id = [&](std::string value) { return with([&](Dictation& d) { d.id = std::move(value); }); };
    // Turns an age in milliseconds into a check time: a positive age is after createdAt, and a
    // negative one places the dictation in the future.
    auto at = [](double ageMilliseconds) { return timeFromMillisecondsSince1970(createdAt + ageMilliseconds); };

    // A dictation is valid from 30 seconds ahead up to just under five minutes (300000 ms) old:
    // 300000 is too old, -30001 is too far ahead, and 299999.5 still passes. Text needs something
    // other than white space, no NUL, and at most 65536 UTF-8 bytes: 65534 'a's plus the two-byte
    // é makes exactly 65536.
    Case cases[] = {
        {"fresh", sampleDictation(), now, true},
        {"one millisecond under five minutes", sampleDictation(), at(299999), true},
        {"exactly five minutes", sampleDictation(), at(300000), false},
        {"thirty seconds ahead", sampleDictation(), at(-30000), true},
        {"one millisecond more ahead", sampleDictation(), at(-30001), false},
        {"half a millisecond under five minutes", sampleDictation(), at(299999.5), true},
        {"only spaces and a newline", text("  \n"), now, false},
        {"only Unicode white space", text("\u00a0\u2028\u2029\u3000\u0085\u000b\t\r"), now, false},
        {"text with surrounding space", text("  hi  "), now, true},
        {"zero-width space is not white space", text("\u200b"), now, true},
        {"65536 bytes", text(std::string(65536, 'a')), now, true},
        {"65537 bytes", text(std::string(65537, 'a')), now, false},
        {"65536 bytes counted in UTF-8", text(std::string(65534, 'a') + "é"), now, true},
        {"65537 bytes counted in UTF-8", text(std::string(65535, 'a') + "é"), now, false},
        {"NUL character", text(std::string("a\0b", 3)), now, false},
        {"uppercase UUID", id("3F2504E0-4F89-11D3-9A0C-0305E82C3301"), now, true},
        {"not a UUID", id("not-a-uuid"), now, false},
        {"UUID without hyphens", id("3f2504e04f8911d39a0c0305e82c3301"), now, false},
        {"UUID with braces", id("{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"), now, false},
        {"UUID with a non-hex digit", id("3f2504e0-4f89-11d3-9a0c-0305e82c330g"), now, false},
        {"NaN createdAt", with([](Dictation& d) { d.createdAt = std::nan(""); }), now, false},
        {"infinite createdAt", with([](Dictation& d) { d.createdAt = -std::numeric_limits<double>::infinity(); }), now,
         false},
        {"from is not examined", with([](Dictation& d) { d.from = std::string(100000, '\0'); }), now, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.dictation.isValid(c.at), c.expected) << c.name;
}

TEST(Dictation, JSONForm) {
    // A createdAt with no fraction is written as a whole number, and the quotes inside the text
    // are escaped.
    EXPECT_EQ(*encodeJSON(sampleDictation("Hi \"you\"")),
              R"({"id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","text":"Hi \"you\"","createdAt":1700000000000,)"
              R"("from":"Ada's Watch"})");
    Dictation anonymous("3f2504e0-4f89-11d3-9a0c-0305e82c3301", "x", 1.5);
    EXPECT_EQ(*encodeJSON(anonymous), R"({"id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","text":"x","createdAt":1.5})")
        << "absent from is left out";

    // Round-trips non-ASCII text, an emoji, control characters, a quote and a backslash, as well
    // as a dictation with no from.
    for (const Dictation& original : {sampleDictation("ünïcödé 🎙 \t\n\u0001\"\\"), anonymous}) {
        auto back = decodeJSON<Dictation>(*encodeJSON(original));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, original);
        // The streaming writer that sealing uses writes the very same text.
        Bytes streamed;
        // appendJSON adds to a byte buffer and must produce the same text as encodeJSON.
        ASSERT_TRUE(original.appendJSON(streamed).ok());
        EXPECT_EQ(asText(streamed), *encodeJSON(original));
    }
    Dictation notFinite = anonymous;
    notFinite.createdAt = std::nan("");
    Bytes ignored;
    // A NaN createdAt cannot be written as JSON, so appending fails.
    EXPECT_FALSE(notFinite.appendJSON(ignored).ok());
}

TEST(Dictation, ReadingJSON) {
    struct Case {
        const char* json;
        bool ok;
    };
    // Key order does not matter, from may be null, unknown keys are skipped however deep they go,
    // and createdAt may be negative with an exponent; each required key must be present with its
    // type, and the top level must be an object.
    Case cases[] = {
        {R"({"createdAt":5,"text":"t","id":"i"})", true},
        {R"({"id":"i","text":"t","createdAt":5,"from":null})", true},
        {R"({"id":"i","text":"t","createdAt":5,"unknown":{"deep":[1,2,3]}})", true},
        {R"({"id":"i","text":"t","createdAt":-1.25e3})", true},
        {R"({"id":"i","text":"t"})", false},
        {R"({"id":"i","createdAt":5})", false},
        {R"({"text":"t","createdAt":5})", false},
        {R"({"id":1,"text":"t","createdAt":5})", false},
        {R"({"id":"i","text":null,"createdAt":5})", false},
        {R"({"id":"i","text":"t","createdAt":"5"})", false},
        {R"({"id":"i","text":"t","createdAt":5,"from":3})", false},
        {R"(["i","t",5])", false},
        {R"("text")", false},
    };
    for (const auto& c : cases) {
        auto result = decodeJSON<Dictation>(c.json);
        EXPECT_EQ(result.ok(), c.ok) << c.json;
        if (!result.ok()) {
            // Every decoding failure is reported as a reading error, whatever its cause.
            EXPECT_EQ(result.error().operation, JSONError::Operation::reading) << c.json;
        }
    }
    auto read = decodeJSON<Dictation>(R"({"id":"i","text":"t","createdAt":5,"from":null})");
    EXPECT_FALSE(read->from.has_value());
}

TEST(Dictation, ErrorsNeverQuoteTheText) {
    std::string secret = "my bank PIN is 4711";
    // The wrong type for createdAt makes decoding fail after the text value has been read; the
    // error detail must still hold no part of that text.
    auto result = decodeJSON<Dictation>(R"({"id":"i","text":")" + secret + R"(","createdAt":"soon"})");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().detail.find("4711"), std::string::npos) << result.error().detail;
    // A raw control character inside the string breaks parsing in the middle of the text; that
    // error detail must also keep the text out.
    auto broken = decodeJSON<Dictation>(R"({"id":"i","text":")" + secret + "\u0001\"}");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().detail.find("4711"), std::string::npos) << broken.error().detail;
}

TEST(Time, MillisecondsRoundTripExactly) {
    // Whole milliseconds, negatives included, survive conversion to a time point and back with no
    // rounding.
    for (double milliseconds : {0.0, 1.0, 1700000000000.0, 1767225600123.0, 4102444800000.0, -5.0}) {
        EXPECT_EQ(millisecondsSince1970(timeFromMillisecondsSince1970(milliseconds)), milliseconds);
    }
    EXPECT_EQ(millisecondsSince1970(Clock::time_point(1500ms)), 1500.0);
    EXPECT_EQ(secondsSince2001(timeFromSecondsSince2001(700000000.25)), 700000000.25);
}

TEST(Time, NumbersBeyondATimePointLandOnItsEnds) {
    // Stored files and the wire can hold any double; none may overflow the conversion.
    auto far = timeFromSecondsSince2001(1e300);
    EXPECT_GT(far, timeFromSecondsSince2001(3e9));
    // Infinity and 1e300 both clamp to the same latest time point.
    EXPECT_EQ(far, timeFromSecondsSince2001(std::numeric_limits<double>::infinity()));
    EXPECT_LT(timeFromSecondsSince2001(-1e300), timeFromSecondsSince2001(-3e9));
    // NaN maps to the default time point.
    EXPECT_EQ(timeFromSecondsSince2001(std::nan("")), Clock::time_point{});
    EXPECT_GT(timeFromMillisecondsSince1970(1e300), timeFromMillisecondsSince1970(4e12));
    EXPECT_EQ(timeFromMillisecondsSince1970(-std::numeric_limits<double>::infinity()),
              timeFromMillisecondsSince1970(-1e300));
    // The two ends are far enough apart to subtract without overflow.
    EXPECT_GT(far - timeFromSecondsSince2001(-1e300), Clock::duration::zero());
}

} // namespace
} // namespace harbor
