/*
 * Holds one dictation and its two JSON forms: a tree through toJSON and fromJSON, and a streamed
 * one through appendJSON. It also parses the raw HTTP request that carries the dictation.
 * Request::parse checks framing and headers on plain bytes, then hands the body to
 * DirectCodec::open with the key. Finally it checks the resulting dictation against the current
 * time.
 */
#include "harbor/dictation.h"

#include "harbor/direct_codec.h"
#include "harbor/text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>

namespace harbor {

// Lower-cases the id on construction, so ids compare regardless of letter case.
Dictation::Dictation(std::string_view id, std::string text, double createdAt, std::optional<std::string> from)
    : id(text::lowercased(id)), text(std::move(text)), createdAt(createdAt), from(std::move(from)) {}

bool Dictation::isValid(Clock::time_point now) const {
    if (!isUUID(id))
        return false;
    if (!std::isfinite(createdAt))
        return false;
    // createdAt is in milliseconds since 1970; the accepted age window is [newestAgeMilliseconds,
    // oldestAgeMilliseconds).
    double age = millisecondsSince1970(now) - createdAt;
    if (!(age >= newestAgeMilliseconds && age < oldestAgeMilliseconds))
        return false;
    // A text of only white space or newlines counts as empty.
    if (text::trimmed(text, text::isWhitespaceOrNewline).empty())
        return false;
    if (text.size() > maxTextBytes)
        return false;
    return text.find('\0') == std::string::npos;
}

Result<JSON, JSONError> Dictation::toJSON() const {
    if (!std::isfinite(createdAt))
        return fail(json::writingError("\"createdAt\" is not a finite number"));
    // ordered_json keeps insertion order, so keys come out as id, text, createdAt, then from when
    // present.
    JSON object = JSON::object();
    object["id"] = id;
    object["text"] = text;
    object["createdAt"] = createdAt;
    if (from)
        object["from"] = *from;
    return object;
}

// Writes the same keys in the same order as toJSON, without building a tree. On failure `out`
// keeps what was appended so far.
Result<void, JSONError> Dictation::appendJSON(Bytes& out) const {
    if (!std::isfinite(createdAt))
        return fail(json::writingError("\"createdAt\" is not a finite number"));
    auto put = [&](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
    put("{\"id\":");
    if (auto written = json::appendString(out, id); !written)
        return written;
    put(",\"text\":");
    if (auto written = json::appendString(out, text); !written)
        return written;
    put(",\"createdAt\":");
    if (auto written = json::appendNumber(out, createdAt); !written)
        return written;
    if (from) {
        put(",\"from\":");
        if (auto written = json::appendString(out, *from); !written)
            return written;
    }
    put("}");
    return {};
}

// Takes its argument by value so the string readers can move the texts out. Keys other than these
// four are ignored, and a null or missing "from" reads as absent.
Result<Dictation, JSONError> Dictation::fromJSON(JSON json) {
    if (auto object = json::requireObject(json); !object)
        return fail(object.error());
    auto id = json::requireString(json, "id");
    if (!id)
        return fail(id.error());
    auto text = json::requireString(json, "text");
    if (!text)
        return fail(text.error());
    auto createdAt = json::requireNumber(json, "createdAt");
    if (!createdAt)
        return fail(createdAt.error());
    auto from = json::optionalString(json, "from");
    if (!from)
        return fail(from.error());
    Dictation dictation;
    dictation.id = std::move(id).value(); // kept as written, not lowercased
    dictation.text = std::move(text).value();
    dictation.createdAt = *createdAt;
    dictation.from = std::move(from).value();
    return dictation;
}

namespace {

constexpr std::string_view headTerminator = "\r\n\r\n";
constexpr std::string_view lineBreak = "\r\n";
constexpr std::string_view pingLine = "POST /v2/ping HTTP/1.1";
constexpr std::string_view dictateLine = "POST /v2/dictate HTTP/1.1";

// Digits only, no sign or spaces; leading zeros allowed. Nothing when it does not fit a signed 64-bit integer.
std::optional<std::int64_t> parseContentLength(std::string_view value) {
    if (value.empty())
        return std::nullopt;
    std::int64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        int digit = c - '0';
        // Checked before multiplying, so adding the digit cannot pass the int64 maximum. "007"
        // gives 7, and any value above 9223372036854775807 gives nothing.
        if (result > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return std::nullopt;
        result = result * 10 + digit;
    }
    return result;
}

} // namespace

// Three answers: a failure, an empty optional meaning more bytes are needed, or a complete
// request.
Request::ParseResult Request::parse(ByteView data, std::optional<ByteView> key, Clock::time_point now) {
    if (data.size() > maxRequest)
        return fail(RequestError::tooLarge);

    std::string_view buffer = asText(data);
    std::size_t headEnd = buffer.find(headTerminator);
    // No blank line yet, so wait for more bytes, unless those received already exceed maxHeader.
    if (headEnd == std::string_view::npos) {
        if (buffer.size() > maxHeader)
            return fail(RequestError::tooLarge);
        return std::optional<Request>();
    }
    std::size_t bodyStart = headEnd + headTerminator.size();
    if (bodyStart > maxHeader)
        return fail(RequestError::invalid);

    std::string_view head = buffer.substr(0, headEnd);
    if (!text::isValidUTF8(head))
        return fail(RequestError::invalid);

    // Only CR LF ends a line; a bare LF stays inside it.
    std::size_t lineEnd = head.find(lineBreak);
    std::string_view requestLine = head.substr(0, lineEnd);
    bool isPing;
    // The request line must match one of two lines exactly, including method, path, version and
    // letter case.
    if (requestLine == pingLine)
        isPing = true;
    else if (requestLine == dictateLine)
        isPing = false;
    else
        return fail(RequestError::invalid);

    // Seen names, lower-cased, so a header sent twice is rejected.
    std::unordered_set<std::string> names;
    std::optional<std::string_view> contentLength;
    bool transferEncoding = false;
    while (lineEnd != std::string_view::npos) {
        std::size_t lineStart = lineEnd + lineBreak.size();
        lineEnd = head.find(lineBreak, lineStart);
        // The last line runs to the end of the head.
        std::string_view line = head.substr(lineStart, lineEnd == std::string_view::npos ? lineEnd : lineEnd - lineStart);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return fail(RequestError::invalid);
        // The name is not trimmed: "Content-Length :" names some other header.
        std::string name = text::lowercased(line.substr(0, colon));
        if (!names.insert(name).second)
            return fail(RequestError::invalid);
        // Only spaces and tabs around the value are trimmed; parseContentLength checks the digits
        // themselves.
        if (name == "content-length")
            contentLength = text::trimmed(line.substr(colon + 1), text::isSpaceOrTab);
        else if (name == "transfer-encoding")
            transferEncoding = true;
    }
    // A head that is only the request line has no names and fails, as does any Transfer-Encoding,
    // whatever its value.
    if (names.empty() || transferEncoding || !contentLength)
        return fail(RequestError::invalid);

    auto declared = parseContentLength(*contentLength);
    if (!declared || *declared < 1)
        return fail(RequestError::invalid);
    if (*declared > static_cast<std::int64_t>(maxBody))
        return fail(RequestError::tooLarge);

    // The body must be exactly the declared length. With "Content-Length: 12", 10 body bytes wait
    // for more and 13 are invalid.
    std::size_t available = data.size() - bodyStart;
    auto length = static_cast<std::size_t>(*declared);
    if (available < length)
        return std::optional<Request>();
    if (available > length)
        return fail(RequestError::invalid);

    // The key is needed only once a whole request is in; without one, the request is unauthorized
    // rather than invalid.
    if (!key)
        return fail(RequestError::unauthorized);
    auto dictation = DirectCodec::open<Dictation>(data.subspan(bodyStart), *key, false);
    if (!dictation)
        return fail(std::move(dictation).error());
    // Both ping and dictate carry a dictation, and it must pass isValid.
    if (!dictation->isValid(now))
        return fail(RequestError::invalid);
    return std::optional<Request>(Request{std::move(dictation).value(), isPing});
}

} // namespace harbor
