/*
 * Tests DirectCodec's sealed envelopes: their byte layout, checked against a separate OpenSSL
 * AES-256-GCM decryption, the direction labels bound as associated data, a fresh nonce for each
 * seal, the order in which errors are checked, and the JSON form of the records. An envelope is a
 * 12-byte nonce, the ciphertext and a 16-byte tag, so 28 bytes is the least any envelope has. The
 * tests tell the error kinds apart by name. A key of the wrong length is "unauthorized" before
 * anything else, and an envelope under 28 bytes is "envelopeSize". A tag mismatch is
 * "authenticationFailure", and a record that cannot be read or written is "json".
 */
#include "test_helpers.h"

#include <gtest/gtest.h>
#include <numeric>
#include <openssl/evp.h>

namespace harbor {
namespace {

using namespace harbor::testing;

Bytes fromHex(std::string_view hex) {
    Bytes out;
    // Reads pairs of hex digits; a final odd digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Decrypts with OpenSSL directly, assuming the documented layout: nonce, ciphertext, tag; the label as AAD.
std::optional<std::string> openIndependently(const Bytes& envelope, const Bytes& key, std::string_view label) {
    // Anything shorter than nonce plus tag cannot be an envelope. The plaintext is whatever lies
    // between them.
    if (envelope.size() < 28)
        return std::nullopt;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::string plaintext(envelope.size() - 28, '\0');
    int length = 0;
    // GCM needs this order. The key and the first 12 bytes as nonce come first, at the default GCM
    // nonce length. Then the label goes in as AAD through a null output buffer, then the
    // ciphertext. The expected tag must be set before Final, which is where it is checked.
    bool ok = EVP_DecryptInit_ex2(context, EVP_aes_256_gcm(), key.data(), envelope.data(), nullptr) == 1 &&
              EVP_DecryptUpdate(context, nullptr, &length, reinterpret_cast<const unsigned char*>(label.data()),
                                static_cast<int>(label.size())) == 1 &&
              EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(plaintext.data()), &length,
                                envelope.data() + 12, static_cast<int>(plaintext.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16,
                                  const_cast<std::uint8_t*>(envelope.data() + envelope.size() - 16)) == 1 &&
              EVP_DecryptFinal_ex(context, nullptr, &length) == 1;
    // The && chain has no early return, so the context is freed whether decryption succeeded or
    // not.
    EVP_CIPHER_CTX_free(context);
    return ok ? std::optional<std::string>(plaintext) : std::nullopt;
}

std::string errorOf(const Result<Dictation, CodecError>& result) {
    // Turns success and every error kind into one string, so a single EXPECT_EQ compares any of
    // them.
    return result ? "opened" : std::string(errorName(result.error()));
}

TEST(DirectCodec, LabelsAreFixed) {
    // The labels are authenticated data, so changing either string stops envelopes sealed with the
    // old one from opening.
    EXPECT_EQ(requestLabel, "murmelo-dictation-request-v2");
    EXPECT_EQ(acknowledgementLabel, "murmelo-dictation-ack-v2");
}

TEST(DirectCodec, LayoutIsNonceCiphertextTagWithTheLabelAsAssociatedData) {
    Bytes key = keyOf(1);
    Dictation dictation = sampleDictation("Größe · 42 \"quoted\"\n");
    std::string json = *encodeJSON(dictation);

    Bytes request = sealed(dictation, key, false);
    // 28 is the 12-byte nonce plus the 16-byte tag; GCM ciphertext is exactly as long as the
    // plaintext JSON.
    EXPECT_EQ(request.size(), json.size() + 28);
    EXPECT_EQ(openIndependently(request, key, "murmelo-dictation-request-v2"), json);
    // The same bytes under the other label fail, which shows the label is authenticated and not
    // merely sent along.
    EXPECT_EQ(openIndependently(request, key, "murmelo-dictation-ack-v2"), std::nullopt);

    // true selects the acknowledgement label, and the expected JSON puts id before outcome.
    auto receipt = DirectCodec::seal(DirectReceipt("ABC-1", "copied"), key, true);
    ASSERT_TRUE(receipt.ok());
    EXPECT_EQ(openIndependently(*receipt, key, "murmelo-dictation-ack-v2"), R"({"id":"ABC-1","outcome":"copied"})");
}

// Envelopes made outside this code base, with Python's cryptography package (AESGCM), from key 00 01 .. 1f and
// nonce 00 01 .. 0b: what another implementation of the wire format sends must open here.
TEST(DirectCodec, OpensEnvelopesMadeByAnotherImplementation) {
    Bytes key(32);
    std::iota(key.begin(), key.end(), std::uint8_t{0});
    Bytes request = fromHex("000102030405060708090a0b3c20bf7fe7dfe028eb73a2bb858c4840b7b0bf0ddd4a6e180b4adce42d0a2d82"
                            "32209b9997f371ab47944ecfa4a55c5d962d42b7789ec6b653f808353a80878b9148a31e92a5045b2d639a5edf"
                            "bf3ed808baf952461e183771dc4e8a4953fb99b2e1804ee42c");
    // false opens the envelope as a request; the reply below is opened with true as an
    // acknowledgement.
    auto dictation = DirectCodec::open<Dictation>(request, key, false);
    ASSERT_TRUE(dictation.ok()) << describe(dictation.error());
    EXPECT_EQ(*dictation, Dictation("3f2504e0-4f89-11d3-9a0c-0305e82c3301", "Hello", 1700000000000.0));

    Bytes reply = fromHex("000102030405060708090a0b3c20bf7fe7dfe028eb73a2bb858c4840b7b0bf0ddd4a6e180b4adce42d0a2d8232"
                          "209b9997f371ab47944ecfa4a5474d9a3a0fe03ff499f85cf85a707d87d793d80f5f47efee08f68749b010f49e7d"
                          "67");
    auto receipt = DirectCodec::open<DirectReceipt>(reply, key, true);
    ASSERT_TRUE(receipt.ok()) << describe(receipt.error());
    EXPECT_EQ(*receipt, DirectReceipt("3f2504e0-4f89-11d3-9a0c-0305e82c3301", "copied"));
}

TEST(DirectCodec, FreshNonceEverySeal) {
    Bytes key = keyOf(2);
    Bytes first = sealed(sampleDictation(), key);
    Bytes second = sealed(sampleDictation(), key);
    // The first 12 bytes are the nonce. Two seals of one record under one key must differ there,
    // yet both must open to the same record.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
    EXPECT_EQ(*DirectCodec::open<Dictation>(first, key, false), sampleDictation());
    EXPECT_EQ(*DirectCodec::open<Dictation>(second, key, false), sampleDictation());
}

TEST(DirectCodec, DirectionsNeverCross) {
    Bytes key = keyOf(3);
    // A request opened as an acknowledgement, and the reverse, fails at the tag check and never
    // reaches JSON reading.
    EXPECT_EQ(errorOf(DirectCodec::open<Dictation>(sealed(sampleDictation(), key, false), key, true)),
              "authenticationFailure");
    EXPECT_EQ(errorOf(DirectCodec::open<Dictation>(sealed(sampleDictation(), key, true), key, false)),
              "authenticationFailure");
}

TEST(DirectCodec, KeyLengthIsCheckedFirst) {
    Bytes envelope = sealed(sampleDictation(), keyOf(4));
    // Only 32 bytes, the AES-256 key size, is accepted; 0, 16, 31, 33 and 64 are all refused.
    for (std::size_t length : {0u, 16u, 31u, 33u, 64u}) {
        Bytes key(length, 4);
        auto seal = DirectCodec::seal(sampleDictation(), key, false);
        ASSERT_FALSE(seal.ok());
        EXPECT_EQ(errorName(seal.error()), "unauthorized") << length << "-byte key";
        EXPECT_EQ(errorOf(DirectCodec::open<Dictation>(envelope, key, false)), "unauthorized") << length;
        // A 10-byte envelope would be an envelopeSize error, yet the key error wins, so the key is
        // checked before the size.
        EXPECT_EQ(errorOf(DirectCodec::open<Dictation>(Bytes(10, 0), key, false)), "unauthorized") << length;
    }
    // Even a record that cannot be written gives the key error first.
    Dictation unwritable = sampleDictation();
    // NaN has no JSON form, so this record would fail while being written if the key were checked
    // later.
    unwritable.createdAt = std::nan("");
    Bytes shortKey(31, 4);
    EXPECT_EQ(errorName(DirectCodec::seal(unwritable, shortKey, false).error()), "unauthorized");
}

TEST(DirectCodec, TamperingAndTruncationFailAuthentication) {
    Bytes key = keyOf(5);
    Bytes envelope = sealed(sampleDictation(), key);
    // Each byte of nonce, ciphertext and tag is flipped in its lowest and highest bit, and every
    // change must fail authentication rather than give a JSON error.
    for (std::size_t i = 0; i < envelope.size(); ++i) {
        for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            Bytes changed = envelope;
            changed[i] ^= flip;
            ASSERT_EQ(errorOf(DirectCodec::open<Dictation>(changed, key, false)), "authenticationFailure")
                << "byte " << i << " flipped with " << int(flip);
        }
    }
    for (std::size_t cut = 1; cut <= 16; ++cut) {
        // Cutting from the end shifts what is read as the tag, so every cut from 1 to 16 bytes
        // fails authentication.
        Bytes truncated(envelope.begin(), envelope.end() - static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(errorOf(DirectCodec::open<Dictation>(truncated, key, false)), "authenticationFailure") << cut;
    }
    Bytes otherKey = keyOf(6);
    EXPECT_EQ(errorOf(DirectCodec::open<Dictation>(envelope, otherKey, false)), "authenticationFailure");
}

TEST(DirectCodec, EnvelopeSizeBoundary) {
    Bytes key = keyOf(6);
    // 27 is one byte below nonce plus tag. 28 is the smallest size that reaches the tag check,
    // which the zero bytes fail.
    EXPECT_EQ(errorOf(DirectCodec::open<Dictation>(Bytes(27, 0), key, false)), "envelopeSize");
    EXPECT_EQ(errorOf(DirectCodec::open<Dictation>(Bytes{}, key, false)), "envelopeSize");
    EXPECT_EQ(errorOf(DirectCodec::open<Dictation>(Bytes(28, 0), key, false)), "authenticationFailure");

    // 28 bytes that do authenticate hold an empty plaintext, which is no JSON.
    auto empty = DirectCodec::sealPlaintext({}, key, false);
    ASSERT_TRUE(empty.ok());
    ASSERT_EQ(empty->size(), 28u);
    auto opened = DirectCodec::open<Dictation>(*empty, key, false);
    ASSERT_FALSE(opened.ok());
    // The error is a variant, and its JSON alternative records whether reading or writing failed.
    auto json = std::get_if<JSONError>(&opened.error());
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json->operation, JSONError::Operation::reading);
}

TEST(DirectCodec, JSONErrorsAreTheirOwnKind) {
    Bytes key = keyOf(7);
    // Plaintexts that authenticate but are not a Dictation.
    const char* plaintexts[] = {
        "not json",
        R"({"id":"x","text":"y"})",
        R"({"id":"x","text":5,"createdAt":1})",
        "[]",
        R"({"id":"x","text":"y","createdAt":1,"from":7})",
    };
    for (const char* plaintext : plaintexts) {
        auto envelope = DirectCodec::sealPlaintext(asBytes(plaintext), key, false);
        // Each plaintext authenticates, so the failure comes from reading it as a Dictation and
        // must be named json.
        auto opened = DirectCodec::open<Dictation>(*envelope, key, false);
        ASSERT_FALSE(opened.ok()) << plaintext;
        EXPECT_EQ(errorName(opened.error()), "json") << plaintext;
    }

    Dictation unwritable = sampleDictation();
    // Infinity, like NaN, has no JSON number form, so sealing fails on the writing side.
    unwritable.createdAt = std::numeric_limits<double>::infinity();
    auto nonFinite = DirectCodec::seal(unwritable, key, false);
    ASSERT_FALSE(nonFinite.ok());
    ASSERT_TRUE(std::holds_alternative<JSONError>(nonFinite.error()));
    EXPECT_EQ(std::get<JSONError>(nonFinite.error()).operation, JSONError::Operation::writing);

    // A lone 0xC3 starts a two-byte sequence with nothing after it. Text that is not valid UTF-8
    // fails as json.
    auto invalidText = DirectCodec::seal(sampleDictation("broken \xc3"), key, false);
    ASSERT_FALSE(invalidText.ok());
    EXPECT_EQ(errorName(invalidText.error()), "json");
}

TEST(DirectReceipt, JSONForm) {
    DirectReceipt receipt("3F2504E0-4F89-11D3-9A0C-0305E82C3301", "copied");
    // The id keeps its uppercase letters as given.
    EXPECT_EQ(*encodeJSON(receipt), R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","outcome":"copied"})")
        << "id kept as it arrived, id first, outcome second";

    // Unknown keys of any shape are skipped, and the order of keys does not matter when reading.
    auto read = decodeJSON<DirectReceipt>(R"({"outcome":"pong","extra":[1,{"a":null}],"id":"x"})");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, DirectReceipt("x", "pong"));
    // An outcome that is missing or null makes the receipt unreadable.
    EXPECT_FALSE(decodeJSON<DirectReceipt>(R"({"id":"x"})").ok());
    EXPECT_FALSE(decodeJSON<DirectReceipt>(R"({"id":"x","outcome":null})").ok());
}

} // namespace
} // namespace harbor
