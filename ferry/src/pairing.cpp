/*
 * Validates a pairing with a desktop, derives tokens from its shared key and converts it to and
 * from JSON. firstProblem checks the fields in a fixed order and reports only the first failure,
 * which isValid reduces to a yes or no. fromJSON checks only the JSON types and the Base64 key, so
 * a parsed pairing still needs isValid before use. authToken is an HMAC-SHA256 of a fixed label
 * under the key, and installationID hashes that token again, so both change whenever the key does.
 */
#include "ferry/pairing.h"

#include "ferry/url.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace ferry {

using harbor::fail;
using harbor::JSON;
using harbor::JSONError;

bool Pairing::isValid() const {
    return !firstProblem();
}

std::optional<std::string> Pairing::firstProblem() const {
    // The version is checked first, so a pairing of another version is reported as that even when
    // every other field is also wrong.
    if (v != currentVersion)
        return "\"v\" is " + std::to_string(v) + ", only version 3 is supported";
    if (key.size() != keySize)
        return "\"key\" holds " + std::to_string(key.size()) + " bytes, not 32";
    if (macName.empty())
        return std::string("\"macName\" is empty");
    auto local = parseURL(localURL);
    if (!local || local->scheme != "http")
        return std::string("\"localURL\" is not an http:// address");
    if (local->host.empty() || !local->host.ends_with(".local"))
        return std::string("\"localURL\" does not name a .local host");
    if (local->hasUser)
        return std::string("\"localURL\" holds a user name");
    // The cloud URL is checked last, by the same static check that can also be run on a cloud URL
    // alone.
    return cloudURLProblem(cloudURL);
}

std::optional<std::string> Pairing::cloudURLProblem(std::string_view url) {
    auto cloud = parseURL(url);
    if (!cloud || cloud->scheme != "https")
        return std::string("\"cloudURL\" is not an https:// address");
    if (cloud->host.empty())
        return std::string("\"cloudURL\" has no host");
    if (cloud->hasUser)
        return std::string("\"cloudURL\" holds a user name");
    return std::nullopt;
}

harbor::Bytes Pairing::generateKey() {
    harbor::Bytes key(keySize);
    // Failure throws instead of returning a key that is not fully random.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("no secure random bytes for a pairing key");
    return key;
}

std::string Pairing::authToken() const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(authenticationLabel.data()), authenticationLabel.size(), mac,
              &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    // The tag is hex-encoded; SHA-256 gives 32 bytes, so the token is 64 hex characters.
    return hex(harbor::ByteView(mac, length));
}

std::string Pairing::installationID() const {
    std::string token = authToken();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The hash input is the hex text of the token, not the raw tag bytes.
    if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    // The 64-character hex digest is cut to its first 32 characters, that is the first 16 bytes of
    // the hash.
    return hex(harbor::ByteView(digest, length)).substr(0, 32);
}

harbor::Result<JSON, JSONError> Pairing::toJSON() const {
    JSON object = JSON::object();
    object["v"] = v;
    object["macName"] = macName;
    object["localURL"] = localURL;
    object["cloudURL"] = cloudURL;
    // The key is stored as Base64, which fromJSON reverses with base64Decode.
    object["key"] = harbor::base64Encode(key);
    return object;
}

harbor::Result<Pairing, JSONError> Pairing::fromJSON(JSON json) {
    if (auto object = harbor::json::requireObject(json); !object)
        return fail(object.error());
    auto version = json.find("v");
    if (version == json.end())
        return fail(harbor::json::readingError("missing key \"v\""));
    if (!version->is_number_integer())
        return fail(harbor::json::readingError("\"v\" is not an integer"));
    auto macName = harbor::json::requireString(json, "macName");
    if (!macName)
        return fail(macName.error());
    auto localURL = harbor::json::requireString(json, "localURL");
    if (!localURL)
        return fail(localURL.error());
    auto cloudURL = harbor::json::requireString(json, "cloudURL");
    if (!cloudURL)
        return fail(cloudURL.error());
    auto keyText = harbor::json::requireString(json, "key");
    if (!keyText)
        return fail(keyText.error());
    auto key = harbor::base64Decode(*keyText);
    if (!key)
        return fail(harbor::json::readingError("\"key\" is not standard Base64"));
    Pairing pairing(std::move(macName).value(), std::move(localURL).value(), std::move(cloudURL).value(),
                    std::move(*key));
    // The version is set after construction and not compared here, so a document with "v": 2 loads
    // and is reported later by firstProblem.
    pairing.v = version->get<std::int64_t>();
    return pairing;
}

} // namespace ferry
