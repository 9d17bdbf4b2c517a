#pragma once

#include "harbor/dictation.h"
#include "harbor/direct_codec.h"

#include <gtest/gtest.h>
#include <string>

namespace harbor::testing {

inline const double createdAt = 1'700'000'000'000.0;
inline const Clock::time_point now = timeFromMillisecondsSince1970(createdAt);

inline Bytes keyOf(std::uint8_t fill) { return Bytes(32, fill); }

inline Dictation sampleDictation(std::string text = "Buy oat milk") {
    return Dictation("3f2504e0-4f89-11d3-9a0c-0305e82c3301", std::move(text), createdAt, "Ada's Watch");
}

inline Bytes sealed(const Dictation& dictation, const Bytes& key, bool response = false) {
    auto envelope = DirectCodec::seal(dictation, key, response);
    EXPECT_TRUE(envelope.ok()) << describe(envelope.error());
    return envelope.ok() ? *envelope : Bytes{};
}

inline std::string head(std::string_view requestLine, std::string_view headers) {
    return std::string(requestLine) + "\r\n" + std::string(headers) + "\r\n";
}

/// A complete request: `headers` are the header lines, each ending in CR LF; the blank line is added.
inline Bytes request(const std::string& headers, const Bytes& body,
                     std::string_view requestLine = "POST /v2/dictate HTTP/1.1") {
    Bytes out = toBytes(std::string(requestLine) + "\r\n" + headers + "\r\n");
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline std::string contentLength(std::size_t size) { return "Content-Length: " + std::to_string(size) + "\r\n"; }

/// "request", "incomplete" or the error name: one string that a table can hold and a failure message shows.
inline std::string outcomeOf(const Request::ParseResult& result) {
    if (!result)
        return std::string(errorName(result.error()));
    return *result ? "request" : "incomplete";
}

} // namespace harbor::testing
