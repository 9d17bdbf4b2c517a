#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace harbor {

/// Why a direct request was refused.
enum class RequestError {
    invalid,      ///< not an acceptable request: framing, headers, body length, or a dictation that fails isValid
    tooLarge,     ///< a size limit is exceeded
    unauthorized, ///< no usable key: none held, or not 32 bytes long
};

/// The cipher's own errors when opening an envelope.
enum class CipherError {
    envelopeSize,          ///< shorter than nonce + tag (28 bytes)
    authenticationFailure, ///< the tag does not verify: wrong key, wrong direction, or changed bytes
};

/// A record could not be written as JSON, or a text could not be read as the requested record.
/// `detail` names the problem (a missing key, a wrong type, a syntax error and its offset); it never
/// quotes the text that was being read or written.
struct JSONError {
    enum class Operation { writing, reading };
    Operation operation = Operation::reading;
    std::string detail;

    bool operator==(const JSONError&) const = default;
};

/// Every error of sealing, opening and parsing a direct request.
using CodecError = std::variant<RequestError, CipherError, JSONError>;

std::string_view toString(RequestError error);
std::string_view toString(CipherError error);

/// The stable short name of an error: "invalid", "tooLarge", "unauthorized", "envelopeSize",
/// "authenticationFailure" or "json". Tools print it; scripts match on it.
std::string_view errorName(const CodecError& error);

/// A one-line English description for people, without any of the data involved.
std::string describe(const CodecError& error);

} // namespace harbor
