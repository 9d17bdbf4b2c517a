#include "auth.h"

#include "wire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace relay {

namespace {

// Longer tokens than this are refused before hashing; real ones are 64 characters.
constexpr std::size_t maxTokenLength = 1024;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowercased(a[i]) != lowercased(b[i]))
            return false;
    return true;
}

} // namespace

std::string installationIDOf(std::string_view token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length)).substr(0, 32);
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
    constexpr std::string_view scheme = "bearer ";
    if (authorization.size() <= scheme.size() || !equalsIgnoringCase(authorization.substr(0, scheme.size()), scheme))
        return std::nullopt;
    std::string_view token = authorization.substr(scheme.size());
    while (!token.empty() && token.front() == ' ')
        token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ')
        token.remove_suffix(1);
    if (token.empty() || token.size() > maxTokenLength)
        return std::nullopt;
    return token;
}

bool isAuthorized(std::string_view authorization, std::string_view installationID) {
    auto token = bearerToken(authorization);
    if (!token)
        return false;
    std::string derived = installationIDOf(*token);
    if (installationID.size() != derived.size())
        return false;
    return CRYPTO_memcmp(derived.data(), installationID.data(), derived.size()) == 0;
}

} // namespace relay
