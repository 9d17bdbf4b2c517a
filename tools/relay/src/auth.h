#pragma once

// Authentication without stored state: a pairing's installation id is derived from its bearer token, so the
// relay checks one against the other and keeps no list of pairings.

#include <optional>
#include <string>
#include <string_view>

namespace relay {

/// The first 32 lower-case hex characters of SHA-256 over the token's bytes.
std::string installationIDOf(std::string_view token);

/// The token of an "Authorization" value "Bearer TOKEN" (scheme in any case), or nothing.
std::optional<std::string_view> bearerToken(std::string_view authorization);

/// True when `authorization` carries a bearer token whose installation id is `installationID`. The comparison
/// takes the same time wherever the two differ.
bool isAuthorized(std::string_view authorization, std::string_view installationID);

} // namespace relay
