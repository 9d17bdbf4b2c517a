#pragma once

#include "harbor/bytes.h"
#include "harbor/errors.h"
#include "harbor/json.h"
#include "harbor/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace harbor {

/// Associated data of envelopes going to the receiver (dictations).
inline constexpr std::string_view requestLabel = "murmelo-dictation-request-v2";
/// Associated data of envelopes coming back (receipts), and of the sealed history file.
inline constexpr std::string_view acknowledgementLabel = "murmelo-dictation-ack-v2";

/// The receiver's answer to one dictation: its id as it arrived and the outcome's raw value ("pong" for a
/// ping).
struct DirectReceipt {
    std::string id;
    std::string outcome;

    DirectReceipt() = default;
    DirectReceipt(std::string id, std::string outcome) : id(std::move(id)), outcome(std::move(outcome)) {}

    Result<JSON, JSONError> toJSON() const;
    static Result<DirectReceipt, JSONError> fromJSON(JSON json);

    bool operator==(const DirectReceipt&) const = default;
};

/// Seals records into envelopes (nonce, AES-256-GCM ciphertext, tag) and opens them. `response` picks the
/// direction label: false for what goes to the receiver, true for what comes back. Stateless and safe to use
/// from any thread.
class DirectCodec {
public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;
    static constexpr std::size_t overhead = nonceSize + tagSize;

    DirectCodec() = delete;

    static std::string_view label(bool response) { return response ? acknowledgementLabel : requestLabel; }

    /// Errors: RequestError::unauthorized for a key that is not 32 bytes (checked first); JSONError (writing)
    /// when the record cannot be written as JSON.
    template <JSONRecord T> static Result<Bytes, CodecError> seal(const T& value, ByteView key, bool response) {
        if (key.size() != keySize)
            return fail(RequestError::unauthorized);
        // The JSON text is written after room for the nonce and encrypted where it lies.
        Bytes envelope(nonceSize);
        if constexpr (requires(Bytes& out) { value.appendJSON(out); }) {
            if (auto written = value.appendJSON(envelope); !written)
                return fail(written.error());
        } else {
            auto object = value.toJSON();
            if (!object)
                return fail(std::move(object).error());
            if (auto written = json::append(*object, envelope); !written)
                return fail(written.error());
        }
        sealInPlace(envelope, key, response);
        return envelope;
    }

    /// Errors: RequestError::unauthorized for a key that is not 32 bytes (checked first);
    /// CipherError::envelopeSize below 28 bytes; CipherError::authenticationFailure when the tag does not
    /// verify; JSONError (reading) when the plaintext is not a T.
    template <JSONRecord T> static Result<T, CodecError> open(ByteView data, ByteView key, bool response) {
        auto plaintext = openToBuffer(data, key, response);
        if (!plaintext)
            return fail(std::move(plaintext).error());
        auto record = decodeJSON<T>(plaintext->text());
        if (!record)
            return fail(std::move(record).error());
        return std::move(record).value();
    }

    /// The cipher step alone, on bytes. Errors: RequestError::unauthorized.
    static Result<Bytes, CodecError> sealPlaintext(ByteView plaintext, ByteView key, bool response);
    /// Authenticated plaintext in memory that was never zero-filled first: opening a large envelope needs only
    /// the one pass of the cipher over it.
    class Plaintext {
    public:
        explicit Plaintext(std::size_t size) : data_(new std::uint8_t[size > 0 ? size : 1]), size_(size) {}
        std::uint8_t* data() { return data_.get(); }
        std::string_view text() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
        std::size_t size() const { return size_; }

    private:
        std::unique_ptr<std::uint8_t[]> data_;
        std::size_t size_;
    };
    /// As openPlaintext. The memory is cleared when the tag does not verify.
    static Result<Plaintext, CodecError> openToBuffer(ByteView envelope, ByteView key, bool response);

    /// `buffer` holds nonceSize bytes of room followed by the plaintext; afterwards it is the envelope. The key
    /// must be keySize bytes.
    static void sealInPlace(Bytes& buffer, ByteView key, bool response);
    /// The cipher step alone; no plaintext is released unless the tag verifies. Errors:
    /// RequestError::unauthorized, CipherError::envelopeSize, CipherError::authenticationFailure.
    static Result<Bytes, CodecError> openPlaintext(ByteView envelope, ByteView key, bool response);
};

} // namespace harbor
