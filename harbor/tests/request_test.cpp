/*
 * Tests Request::parse, which takes the bytes received so far, an optional key and the current
 * time. It reports incomplete, tooLarge, invalid, an authentication, envelope or JSON error, or a
 * parsed dictation or ping; outcomeOf names the result. The fixture seals a sample dictation with
 * keyOf(7) and wraps it in well-formed requests. The tests pin the limits on the head and the
 * whole buffer, the exact request line, the header rules, Content-Length values, the body length,
 * key and envelope errors, the dictation's own checks, and which error wins when several apply.
 */
#include "test_helpers.h"

#include <gtest/gtest.h>

namespace harbor {
namespace {

using namespace harbor::testing;

class RequestParse : public ::testing::Test {
protected:
    Bytes key = keyOf(7);
    Dictation dictation = sampleDictation();
    Bytes body = sealed(dictation, key);

    Request::ParseResult parse(const Bytes& data) { return Request::parse(data, ByteView(key), now); }
    // Builds a Host header, a content type and a matching Content-Length ahead of the sealed body,
    // under the given request line.
    Bytes valid(std::string_view requestLine = "POST /v2/dictate HTTP/1.1") {
        return request("Host: desk.local:8765\r\nContent-Type: application/octet-stream\r\n" +
                           contentLength(body.size()),
                       body, requestLine);
    }
    // A head padded with a filler header so that its CR LF CR LF ends exactly at `end`.
    Bytes withHeadEndingAt(std::size_t end) {
        std::string start = "POST /v2/dictate HTTP/1.1\r\n" + contentLength(body.size()) + "X-Fill: ";
        // The 4 subtracted bytes are the filler line's CR LF plus the blank line's CR LF, so the
        // head including its terminator is end bytes long.
        std::string head = start + std::string(end - start.size() - 4, 'a') + "\r\n\r\n";
        EXPECT_EQ(head.size(), end);
        Bytes out = toBytes(head);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};

TEST_F(RequestParse, AcceptsDictateAndPing) {
    auto dictate = parse(valid());
    ASSERT_TRUE(dictate.ok()) << describe(dictate.error());
    ASSERT_TRUE(dictate->has_value());
    EXPECT_EQ((*dictate)->dictation, dictation);
    EXPECT_FALSE((*dictate)->isPing);

    auto ping = parse(valid("POST /v2/ping HTTP/1.1"));
    ASSERT_TRUE(ping.ok()) << describe(ping.error());
    ASSERT_TRUE(ping->has_value());
    EXPECT_TRUE((*ping)->isPing);
}

TEST_F(RequestParse, EveryPrefixOfAValidRequestIsIncomplete) {
    Bytes full = valid();
    // Every shorter buffer, down to zero bytes, must be incomplete and never invalid, so a request
    // read in pieces is not refused early.
    for (std::size_t size = 0; size < full.size(); ++size) {
        auto result = parse(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size)));
        ASSERT_EQ(outcomeOf(result), "incomplete") << "prefix of " << size << " bytes";
    }
    EXPECT_EQ(outcomeOf(parse(full)), "request");
}

TEST_F(RequestParse, SizeLimits) {
    struct Case {
        const char* name;
        Bytes data;
        const char* expected;
    };
    // maxRequest + 1 bytes are refused on size alone. Given the 8192-byte head and the largest
    // accepted Content-Length of 131072, maxRequest is 8192 + 131072 = 139264.
    Bytes overLimit(Request::maxRequest + 1, 'x');
    std::copy_n("GET / HTTP/1.0\r\n\r\n", 18, overLimit.begin()); // a malformed head changes nothing
    // A head, including its CR LF CR LF, may be 8192 bytes. A buffer of 8192 bytes without a
    // terminator may still complete, but one of 8193 cannot. A head ending at byte 8193 is found
    // yet invalid, not tooLarge. Bare LF lines never form a terminator, so such a request stays
    // incomplete until it passes 8192 bytes.
    Case cases[] = {
        {"8192 bytes without a head end", Bytes(8192, 'a'), "incomplete"},
        {"8193 bytes without a head end", Bytes(8193, 'a'), "tooLarge"},
        {"head ending exactly at byte 8192", withHeadEndingAt(8192), "request"},
        {"head ending at byte 8193", withHeadEndingAt(8193), "invalid"},
        {"buffer over 139264 bytes", overLimit, "tooLarge"},
        {"bare LF lines never end the head", toBytes("POST /v2/dictate HTTP/1.1\nContent-Length: 5\n\n12345"),
         "incomplete"},
        {"bare LF head past 8192 bytes",
         toBytes("POST /v2/dictate HTTP/1.1\nContent-Length: 5\n\n" + std::string(8192, 'b')), "tooLarge"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcomeOf(parse(c.data)), c.expected) << c.name;
}

TEST_F(RequestParse, RequestLineMustMatchExactly) {
    // The method, path, version and single spaces are compared byte for byte, so every line here
    // is invalid.
    const char* lines[] = {
        "GET /v2/dictate HTTP/1.1",   "post /v2/dictate HTTP/1.1",  "POST /v2/dictate HTTP/1.0",
        "POST /v2/dictate  HTTP/1.1", "POST /v2/dictate HTTP/1.1 ", "POST /v2/dictate?x=1 HTTP/1.1",
        "POST /v2/Ping HTTP/1.1",     "POST /v1/dictate HTTP/1.1",  "",
    };
    for (const char* line : lines)
        EXPECT_EQ(outcomeOf(parse(valid(line))), "invalid") << '"' << line << '"';
}

TEST_F(RequestParse, HeaderRules) {
    std::string length = std::to_string(body.size());
    struct Case {
        const char* name;
        std::string headers;
        const char* expected;
    };
    // Header names match case-insensitively, including when detecting duplicates among non-ASCII
    // names. Spaces, tabs and no-break spaces around a value are trimmed. Any repeated header, any
    // Transfer-Encoding even if empty, a line without a colon, a missing Content-Length, white
    // space before the name or the colon, and a bare LF inside a line all make the request
    // invalid.
    Case cases[] = {
        {"lowercase name", "content-length: " + length + "\r\n", "request"},
        {"several spaces before the value", "Content-Length:     " + length + "\r\n", "request"},
        {"tabs and no-break spaces around the value", "Content-Length:\t\u00a0" + length + " \t\r\n", "request"},
        {"other headers ignored, even odd ones", "X-A: 1:2:3\r\nX-Empty:\r\n" + contentLength(body.size()), "request"},
        {"same name in two cases", "content-length: " + length + "\r\nCONTENT-LENGTH: " + length + "\r\n", "invalid"},
        {"two Host headers", "Host: a\r\nhost: b\r\n" + contentLength(body.size()), "invalid"},
        {"repeated non-ASCII name in two cases", "X-\u00c4: 1\r\nx-\u00e4: 2\r\n" + contentLength(body.size()),
         "invalid"},
        {"transfer-encoding alone", "Transfer-Encoding: chunked\r\n", "invalid"},
        {"transfer-encoding with a valid length", contentLength(body.size()) + "Transfer-Encoding: identity\r\n",
         "invalid"},
        {"transfer-encoding with an empty value", contentLength(body.size()) + "transfer-encoding:\r\n", "invalid"},
        {"line without a colon", contentLength(body.size()) + "Broken header\r\n", "invalid"},
        {"no content-length", "Host: a\r\n", "invalid"},
        {"space before the colon names another header", "Content-Length : " + length + "\r\n", "invalid"},
        {"space before the name names another header", " Content-Length: " + length + "\r\n", "invalid"},
        {"bare LF stays inside a header line", "X-A: 1\nContent-Length: " + length + "\r\n", "invalid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcomeOf(parse(request(c.headers, body))), c.expected) << c.name;

    // A head with no header lines lacks Content-Length, and a head that is not UTF-8 is refused
    // outright.
    EXPECT_EQ(outcomeOf(parse(toBytes("POST /v2/dictate HTTP/1.1\r\n\r\n"))), "invalid") << "no headers at all";
    Bytes notUTF8 = request("X-A: \xff\xfe\r\n" + contentLength(body.size()), body);
    EXPECT_EQ(outcomeOf(parse(notUTF8)), "invalid") << "head that is not UTF-8";
}

TEST_F(RequestParse, ContentLengthValues) {
    struct Case {
        std::string value;
        const char* expected;
    };
    // Only ASCII digits that fit in 64 bits form a value, and zero is refused. A well-formed value
    // over 131072 is tooLarge rather than invalid.
    Case cases[] = {
        {"0", "invalid"},
        {"-5", "invalid"},
        {"+5", "invalid"},
        {"4 2", "invalid"},
        {"", "invalid"},
        {"0x10", "invalid"},
        {"\u0664\u0662", "invalid"},         // Arabic-Indic digits are not ASCII digits
        {"99999999999999999999", "invalid"}, // does not fit 64 bits
        {"131073", "tooLarge"},
        {"9223372036854775807", "tooLarge"},
    };
    for (const auto& c : cases) {
        auto result = parse(request("Content-Length: " + c.value + "\r\n", body));
        EXPECT_EQ(outcomeOf(result), c.expected) << "Content-Length: \"" << c.value << '"';
    }

    // Leading zeros are fine: "007" is 7, so seven bytes complete the body and an eighth is one too many.
    auto sevenBytes = [&](std::size_t bodySize) { return request("Content-Length: 007\r\n", Bytes(bodySize, 1)); };
    EXPECT_EQ(outcomeOf(parse(sevenBytes(6))), "incomplete");
    // Seven bytes complete the body but are too short to be an envelope, so the parse gets as far
    // as the envelope and reports envelopeSize.
    EXPECT_EQ(outcomeOf(parse(sevenBytes(7))), "envelopeSize");
    EXPECT_EQ(outcomeOf(parse(sevenBytes(8))), "invalid");
}

TEST_F(RequestParse, BodyLengthMustMatch) {
    std::string header = contentLength(body.size());
    Bytes shorter(body.begin(), body.end() - 1);
    Bytes longer = body;
    longer.push_back(0);
    // A body shorter than declared is waited for, while a longer one can never become valid.
    EXPECT_EQ(outcomeOf(parse(request(header, shorter))), "incomplete");
    EXPECT_EQ(outcomeOf(parse(request(header, longer))), "invalid");
}

TEST_F(RequestParse, KeysAndEnvelopeErrorsPassThrough) {
    Bytes complete = valid();
    // Without a key, or with a 16-byte one, a complete request is unauthorized.
    EXPECT_EQ(outcomeOf(Request::parse(complete, std::nullopt, now)), "unauthorized");
    Bytes shortKey(16, 7);
    EXPECT_EQ(outcomeOf(Request::parse(complete, ByteView(shortKey), now)), "unauthorized");
    // Without a key an incomplete request is still only incomplete: it is never answered early.
    Bytes partial(complete.begin(), complete.end() - 1);
    EXPECT_EQ(outcomeOf(Request::parse(partial, std::nullopt, now)), "incomplete");

    Bytes otherKey = keyOf(8);
    // keyOf(8) is not the sealing key, so the envelope fails authentication.
    EXPECT_EQ(outcomeOf(Request::parse(complete, ByteView(otherKey), now)), "authenticationFailure");

    struct Case {
        const char* name;
        Bytes body;
        const char* expected;
    };
    auto receipt = DirectCodec::seal(DirectReceipt(dictation.id, "copied"), key, false);
    // A body sealed for the reply direction fails authentication. Ten bytes are too short for an
    // envelope, while 28 random bytes are long enough to be tried and fail. A properly sealed
    // receipt passes authentication but is not a dictation, so it fails as JSON.
    Case cases[] = {
        {"a reply-direction envelope", sealed(dictation, key, true), "authenticationFailure"},
        {"ten bytes", Bytes(10, 3), "envelopeSize"},
        {"28 random bytes", Bytes(28, 3), "authenticationFailure"},
        {"a sealed receipt instead of a dictation", *receipt, "json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcomeOf(parse(request(contentLength(c.body.size()), c.body))), c.expected) << c.name;
}

TEST_F(RequestParse, DictationMustBeValid) {
    using namespace std::chrono_literals;
    Bytes ping = valid("POST /v2/ping HTTP/1.1");
    // A ping six minutes older than the parse's time, or 31 seconds ahead of it, is outside the
    // accepted window.
    EXPECT_EQ(outcomeOf(Request::parse(ping, ByteView(key), now + 6min)), "invalid") << "ping six minutes old";
    EXPECT_EQ(outcomeOf(Request::parse(ping, ByteView(key), now - 31s)), "invalid") << "from the future";

    // A text of only white space is invalid.
    Dictation blank = sampleDictation(" \n");
    Bytes blankBody = sealed(blank, key);
    EXPECT_EQ(outcomeOf(parse(request(contentLength(blankBody.size()), blankBody))), "invalid");
}

// U+FEFF is text inside a dictation, never a byte-order mark to drop, and not white space that would leave it
// empty; whether the sender's JSON writes it as it is or as an escape.
TEST_F(RequestParse, KeepsAByteOrderMarkInTheTextVerbatim) {
    struct Case {
        const char* name;
        std::string text;        // UTF-8
        std::string escapedJSON; // the same text as a JSON string with \u escapes
    };
    const Case cases[] = {
        {"leading", "\xEF\xBB\xBFhello", R"("\ufeffhello")"},
        {"alone", "\xEF\xBB\xBF", R"("\uFEFF")"},
        {"trailing", "a\xEF\xBB\xBF", R"("a\ufeff")"},
    };
    for (const Case& c : cases) {
        Dictation sent = sampleDictation(c.text);
        std::string escaped = R"({"id":")" + sent.id + R"(","text":)" + c.escapedJSON +
                              R"(,"createdAt":1700000000000,"from":"Ada's Watch"})";
        auto escapedBody = DirectCodec::sealPlaintext(asBytes(escaped), key, false);
        ASSERT_TRUE(escapedBody.ok()) << c.name;
        // The helper's sealed dictation and the hand-escaped one must both parse to the same UTF-8
        // text, mark included.
        for (const Bytes& sealedBody : {sealed(sent, key), *escapedBody}) {
            auto parsed = parse(request(contentLength(sealedBody.size()), sealedBody));
            ASSERT_EQ(outcomeOf(parsed), "request") << c.name;
            EXPECT_EQ((**parsed).dictation.text, c.text) << c.name;
        }
    }
}

TEST_F(RequestParse, OrderOfChecksDecidesTheError) {
    // A malformed request line and a missing key: the request line is looked at first.
    EXPECT_EQ(outcomeOf(Request::parse(valid("GET / HTTP/1.1"), std::nullopt, now)), "invalid");
    // An oversized declared body is refused before any key is needed.
    EXPECT_EQ(outcomeOf(Request::parse(request("Content-Length: 131073\r\n", {}), std::nullopt, now)), "tooLarge");
    // A bad key is found before a bad envelope.
    Bytes shortKey(31, 1);
    EXPECT_EQ(outcomeOf(Request::parse(request(contentLength(5), Bytes(5, 0)), ByteView(shortKey), now)),
              "unauthorized");
}

} // namespace
} // namespace harbor
