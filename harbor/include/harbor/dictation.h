#pragma once

#include "harbor/bytes.h"
#include "harbor/errors.h"
#include "harbor/json.h"
#include "harbor/result.h"
#include "harbor/time.h"
#include "harbor/uuid.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace harbor {

/// One piece of dictated text on its way from a sending device to the receiver.
struct Dictation {
    std::string id;                  ///< UUID text; retries carry the same id
    std::string text;                ///< delivered verbatim, never trimmed
    double createdAt = 0;            ///< milliseconds since 1970-01-01 UTC
    std::optional<std::string> from; ///< display name of the sending device

    Dictation() = default;
    /// Stores `id` lowercased; records read from JSON keep their id as written.
    Dictation(std::string_view id, std::string text, double createdAt, std::optional<std::string> from = std::nullopt);

    static constexpr double oldestAgeMilliseconds = 300000.0;  // refused at exactly this age
    static constexpr double newestAgeMilliseconds = -30000.0;  // accepted at exactly this age
    static constexpr std::size_t maxTextBytes = 65536;

    /// The freshness and sanity rule both ends apply before acting on a dictation. Never fails.
    bool isValid(Clock::time_point now) const;

    /// {"id","text","createdAt","from"}; "from" left out when absent. Fails for a non-finite createdAt.
    Result<JSON, JSONError> toJSON() const;
    /// The same text as toJSON gives, written straight into `out`: sealing a long dictation needs no copy of
    /// its text in a tree.
    Result<void, JSONError> appendJSON(Bytes& out) const;
    /// Requires "id", "text" (strings) and "createdAt" (number); "from" may be missing or null.
    static Result<Dictation, JSONError> fromJSON(JSON json);

    bool operator==(const Dictation&) const = default;
};

/// A complete, opened and validated direct request.
struct Request {
    Dictation dictation;
    bool isPing = false;

    static constexpr std::size_t maxHeader = 8192;
    static constexpr std::size_t maxBody = 131072;
    static constexpr std::size_t maxRequest = maxHeader + maxBody;

    /// A request, nothing yet (read more bytes and call again with the longer buffer), or an error.
    using ParseResult = Result<std::optional<Request>, CodecError>;

    /// Frames, opens and validates the bytes received so far on one connection, from its first byte.
    /// `key` is the receiver's pairing key, or absent when it is not paired. Keeps no state between calls.
    /// Errors: RequestError::tooLarge (buffer over maxRequest, unterminated head over maxHeader, declared
    /// body over maxBody); RequestError::invalid (framing, request line, headers, Content-Length, extra
    /// bytes, or a dictation that fails isValid(now)); RequestError::unauthorized (no key, or a key that is
    /// not 32 bytes); CipherError::envelopeSize and CipherError::authenticationFailure from opening the
    /// body; JSONError when the opened body is not a Dictation.
    static ParseResult parse(ByteView data, std::optional<ByteView> key, Clock::time_point now = Clock::now());

    bool operator==(const Request&) const = default;
};

} // namespace harbor
