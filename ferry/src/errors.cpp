/*
 * Turns transport error codes and each alternative of the Error variant into short one-line
 * descriptions. toString gives each URLError its enumerator's own spelling, and describe
 * dispatches on the variant with a visitor, wrapping each of the three codec alternatives in
 * harbor::CodecError and handing it to harbor::describe.
 */
#include "ferry/errors.h"

namespace ferry {

std::string_view toString(URLError code) {
    switch (code) {
    case URLError::timedOut:
        return "timedOut";
    case URLError::notConnectedToInternet:
        return "notConnectedToInternet";
    case URLError::cannotFindHost:
        return "cannotFindHost";
    case URLError::dnsLookupFailed:
        return "dnsLookupFailed";
    case URLError::cannotConnectToHost:
        return "cannotConnectToHost";
    case URLError::badServerResponse:
        return "badServerResponse";
    case URLError::cancelled:
        return "cancelled";
    case URLError::unsupportedURL:
        return "unsupportedURL";
    case URLError::other:
        return "other";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer;
    // it reads as "other".
    return "other";
}

std::string describe(const Error& error) {
    struct Describe {
        std::string operator()(const TransportError& e) const {
            // The detail follows a colon only when present: {timedOut, ""} gives "timedOut", and
            // {timedOut, "reset"} gives "timedOut: reset".
            return std::string(toString(e.code)) + (e.detail.empty() ? "" : ": " + e.detail);
        }
        std::string operator()(const CloudError& e) const {
            // Any kind other than macOffline prints its HTTP code, so 503 becomes "status 503".
            return e.kind == CloudError::Kind::macOffline ? "macOffline" : "status " + std::to_string(e.code);
        }
        std::string operator()(const RelayError& e) const { return "relay: " + e.message; }
        std::string operator()(const DeliveryFailed& e) const {
            // Only the number of attempts is shown; two recorded attempts give "delivery failed
            // after 2 attempt(s)".
            return "delivery failed after " + std::to_string(e.attempts.size()) + " attempt(s)";
        }
        std::string operator()(harbor::RequestError e) const { return harbor::describe(harbor::CodecError(e)); }
        std::string operator()(harbor::CipherError e) const { return harbor::describe(harbor::CodecError(e)); }
        std::string operator()(const harbor::JSONError& e) const { return harbor::describe(harbor::CodecError(e)); }
    };
    return std::visit(Describe{}, error);
}

} // namespace ferry
