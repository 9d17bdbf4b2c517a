#pragma once

// Everything a sender needs to reach one desktop: its name, its local listener, the relay, and the shared key.

#include "harbor/bytes.h"
#include "harbor/errors.h"
#include "harbor/json.h"
#include "harbor/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferry {

/// The HMAC message of the relay's bearer token.
inline constexpr std::string_view authenticationLabel = "murmelo-relay-auth-v3";

struct Pairing {
    static constexpr std::int64_t currentVersion = 3;
    static constexpr std::size_t keySize = 32;

    std::int64_t v = currentVersion;
    std::string macName;
    std::string localURL; ///< http://NAME.local:PORT/
    std::string cloudURL; ///< https://relay/...
    harbor::Bytes key;

    Pairing() = default;
    /// v = 3; nothing is checked.
    Pairing(std::string macName, std::string localURL, std::string cloudURL, harbor::Bytes key)
        : macName(std::move(macName)), localURL(std::move(localURL)), cloudURL(std::move(cloudURL)),
          key(std::move(key)) {}

    /// Version 3, a 32-byte key, a name, an http local URL on a ".local" host without user, an https cloud URL
    /// with a host and without user.
    bool isValid() const;
    /// The first rule isValid finds broken, as a sentence for people (naming the field), or nothing.
    std::optional<std::string> firstProblem() const;
    /// The first rule `url` breaks as a `cloudURL` (https, a host, no user part), in firstProblem's words, or
    /// nothing. The desktop checks a relay address the user types with it before it goes into a pairing.
    static std::optional<std::string> cloudURLProblem(std::string_view url);

    /// 32 bytes from the system's secure random generator.
    static harbor::Bytes generateKey();

    /// HMAC-SHA256 of the authentication label under the key, in lower-case hex (64 characters).
    std::string authToken() const;
    /// The first 32 hex characters of SHA-256 over the token's text.
    std::string installationID() const;

    /// {"v","macName","localURL","cloudURL","key"}, the key in standard Base64.
    harbor::Result<harbor::JSON, harbor::JSONError> toJSON() const;
    /// All five keys required with their types; the key must be strict Base64. Nothing else is checked.
    static harbor::Result<Pairing, harbor::JSONError> fromJSON(harbor::JSON json);

    bool operator==(const Pairing&) const = default;
};

/// Lower-case hex of any bytes ("%02x" each, no separator).
inline std::string hex(harbor::ByteView bytes) {
    return harbor::hexEncode(bytes);
}

} // namespace ferry
