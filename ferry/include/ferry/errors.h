#pragma once

// The errors of sending: one variant that every ferry operation fails with, so that the router can turn any of
// them into a text (Router::describe).

#include "ferry/route.h"
#include "harbor/errors.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ferry {

/// What an HTTP exchange can fail with. The router tells these apart.
enum class URLError {
    timedOut,
    notConnectedToInternet,
    cannotFindHost,
    dnsLookupFailed,
    cannotConnectToHost,
    badServerResponse,
    cancelled, ///< the caller asked to stop
    unsupportedURL,
    other,
};
std::string_view toString(URLError code);

/// A transport failure: the kind, and for people a detail (never the request's or the reply's body).
struct TransportError {
    URLError code = URLError::other;
    std::string detail;

    bool operator==(const TransportError& other) const { return code == other.code; }
};

/// The relay (or the desktop) answered with a status the call does not accept, or the desktop is not connected
/// to the relay.
struct CloudError {
    enum class Kind { status, macOffline };
    Kind kind = Kind::status;
    std::int64_t code = 0; ///< the HTTP status, for Kind::status

    static CloudError status(std::int64_t code) { return {Kind::status, code}; }
    static CloudError macOffline() { return {Kind::macOffline, 0}; }
    bool operator==(const CloudError& other) const {
        return kind == other.kind && (kind == Kind::macOffline || code == other.code);
    }
};

/// A companion that relays for the sender failed with a text for the user.
struct RelayError {
    std::string message;
    bool operator==(const RelayError&) const = default;
};

/// deliver tried every route (possibly none) without success.
struct DeliveryFailed {
    std::vector<Attempt> attempts;
    bool operator==(const DeliveryFailed&) const = default;
};

using Error = std::variant<TransportError, CloudError, RelayError, DeliveryFailed, harbor::RequestError,
                           harbor::CipherError, harbor::JSONError>;

inline Error toError(const harbor::CodecError& error) {
    return std::visit([](const auto& value) -> Error { return value; }, error);
}

/// True when `error` is the transport error `code`.
inline bool isURLError(const Error& error, URLError code) {
    auto transport = std::get_if<TransportError>(&error);
    return transport && transport->code == code;
}

/// One line for logs and diagnostics (never dictated text). What users see comes from Router::describe.
std::string describe(const Error& error);

} // namespace ferry
