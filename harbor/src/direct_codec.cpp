/*
 * Seals and opens byte envelopes with AES-256-GCM through OpenSSL. An envelope is laid out as
 * nonce, ciphertext, tag, and a label chosen by the `response` flag is authenticated as associated
 * data, so an envelope sealed for one direction does not open for the other. sealPlaintext lays
 * out the nonce room and the plaintext, then sealInPlace fills in the nonce, encrypts and appends
 * the tag. openPlaintext wraps openToBuffer, which checks sizes, decrypts and wipes the output if
 * the tag does not verify. Bad keys or short envelopes come back as errors, while failing OpenSSL
 * steps throw. DirectReceipt converts to and from a JSON object of two strings.
 */
#include "harbor/direct_codec.h"

#include <limits>
#include <memory>
#include <new>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace harbor {

namespace {

// Lets unique_ptr free the cipher context through OpenSSL, so every early return or throw below
// releases it.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Throws bad_alloc when OpenSSL cannot allocate, so later code never sees a null context.
CipherContext newContext() {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        throw std::bad_alloc();
    return context;
}

// OpenSSL takes lengths as int; a size above INT_MAX throws length_error instead of being cast to
// a wrapped, wrong length.
int intSize(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("envelope too large for the cipher");
    return static_cast<int>(size);
}

// Failures here are not about the data (allocation, a broken provider); they are not errors a caller can act on.
void require(int status, const char* step) {
    // EVP calls report success as exactly 1; any other value throws with the step's name in the
    // message.
    if (status != 1)
        throw std::runtime_error(std::string("AES-256-GCM ") + step + " failed");
}

} // namespace

// A key of the wrong size is returned as an unauthorized error here, whereas sealInPlace throws
// for the same condition.
Result<Bytes, CodecError> DirectCodec::sealPlaintext(ByteView plaintext, ByteView key, bool response) {
    if (key.size() != keySize)
        return fail(RequestError::unauthorized);
    Bytes envelope;
    envelope.reserve(overhead + plaintext.size());
    // The first nonceSize bytes are placeholders that sealInPlace overwrites with the random
    // nonce.
    envelope.resize(nonceSize);
    envelope.insert(envelope.end(), plaintext.begin(), plaintext.end());
    sealInPlace(envelope, key, response);
    return envelope;
}

// Precondition: `buffer` holds nonceSize bytes of room and then the plaintext. On return it holds
// nonce, ciphertext and tag, tagSize bytes longer. Breaking the precondition is a programming
// error and throws.
void DirectCodec::sealInPlace(Bytes& buffer, ByteView key, bool response) {
    if (key.size() != keySize || buffer.size() < nonceSize)
        throw std::invalid_argument("sealInPlace needs a 32-byte key and room for the nonce");
    auto associated = asBytes(label(response));
    std::size_t plaintextSize = buffer.size() - nonceSize;
    // Grows the buffer before any pointer into it is taken, since resize may reallocate and would
    // leave earlier pointers dangling.
    buffer.resize(buffer.size() + tagSize);
    std::uint8_t* nonce = buffer.data();
    std::uint8_t* text = nonce + nonceSize;
    std::uint8_t* tag = text + plaintextSize;
    // GCM must never reuse a nonce under one key, so a generator failure throws rather than
    // sealing with whatever the bytes hold.
    if (RAND_bytes(nonce, static_cast<int>(nonceSize)) != 1)
        throw std::runtime_error("no secure random bytes for a nonce");

    auto context = newContext();
    require(EVP_EncryptInit_ex2(context.get(), EVP_aes_256_gcm(), key.data(), nonce, nullptr), "init");
    int length = 0;
    // A null output pointer makes this update associated data: the label is authenticated but
    // neither encrypted nor stored, so the opener must supply the same label.
    require(EVP_EncryptUpdate(context.get(), nullptr, &length, associated.data(), intSize(associated.size())),
            "associated data");
    // With an empty plaintext the envelope is just nonce and tag, and the tag still covers the
    // label.
    if (plaintextSize > 0) // GCM encrypts in place
        require(EVP_EncryptUpdate(context.get(), text, &length, text, intSize(plaintextSize)), "encrypt");
    // GCM's final step emits no bytes, so `tag` only serves as an output location here; the real
    // tag is then copied into the last tagSize bytes.
    require(EVP_EncryptFinal_ex(context.get(), tag, &length), "final");
    require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), tag), "tag");
}

// Copies the decrypted text out of the Plaintext buffer into plain Bytes.
Result<Bytes, CodecError> DirectCodec::openPlaintext(ByteView envelope, ByteView key, bool response) {
    auto plaintext = openToBuffer(envelope, key, response);
    if (!plaintext)
        return fail(std::move(plaintext).error());
    auto bytes = asBytes(plaintext->text());
    return Bytes(bytes.begin(), bytes.end());
}

Result<DirectCodec::Plaintext, CodecError> DirectCodec::openToBuffer(ByteView envelope, ByteView key, bool response) {
    if (key.size() != keySize)
        return fail(RequestError::unauthorized);
    auto associated = asBytes(label(response));
    // An envelope too short to hold nonce and tag fails before any cipher work.
    if (envelope.size() < overhead)
        return fail(CipherError::envelopeSize);

    auto nonce = envelope.first(nonceSize);
    // The ciphertext is everything between the leading nonce and the trailing tag.
    auto ciphertext = envelope.subspan(nonceSize, envelope.size() - overhead);
    auto tag = envelope.last(tagSize);

    auto context = newContext();
    require(EVP_DecryptInit_ex2(context.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr), "init");
    int length = 0;
    require(EVP_DecryptUpdate(context.get(), nullptr, &length, associated.data(), intSize(associated.size())),
            "associated data");
    // GCM is a stream mode, so the plaintext is exactly as long as the ciphertext.
    Plaintext plaintext(ciphertext.size());
    if (!ciphertext.empty())
        require(EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(),
                                  intSize(ciphertext.size())),
                "decrypt");
    // The expected tag must be set before the final step, which compares it. SET_TAG only reads
    // the bytes; the const_cast only matches the function's non-const parameter.
    require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize),
                                const_cast<std::uint8_t*>(tag.data())),
            "tag");
    // GCM's final step writes no bytes, so the end pointer is only a place holder. Failure means
    // the key, the label or some envelope byte differs from the one that was sealed.
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + plaintext.size(), &length) != 1) {
        // Nothing unauthenticated may leave this function.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return fail(CipherError::authenticationFailure);
    }
    return plaintext;
}

Result<JSON, JSONError> DirectReceipt::toJSON() const {
    JSON object = JSON::object();
    object["id"] = id;
    object["outcome"] = outcome;
    return object;
}

// Rejects a non-object, or a missing or non-string "id" or "outcome", with the reading error from
// the json helpers. Both strings are moved out of the by-value `json`.
Result<DirectReceipt, JSONError> DirectReceipt::fromJSON(JSON json) {
    if (auto object = json::requireObject(json); !object)
        return fail(object.error());
    auto id = json::requireString(json, "id");
    if (!id)
        return fail(id.error());
    auto outcome = json::requireString(json, "outcome");
    if (!outcome)
        return fail(outcome.error());
    return DirectReceipt(std::move(id).value(), std::move(outcome).value());
}

} // namespace harbor
