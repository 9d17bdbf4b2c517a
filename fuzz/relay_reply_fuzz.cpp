// Fuzzes what a sending device reads from the relay (and the pairing file it is given): every CloudClient call
// and Router::receipt get the fuzzed bytes as the reply body, under a status the input picks.
//
// Input: byte 0 picks the call, byte 1 the status, the rest is the body. For the pairing file the rest is the
// file. For "receipt sealed" the rest is the plaintext of a receipt, sealed under the pairing key here and put
// into a well-formed reply, so fuzzed JSON gets past the cipher into the receipt reader.
//
// Besides crashes, sanitizer reports and leaks, the target traps when a reply is taken for something its
// status does not allow, or when a receipt for another dictation is believed.

#include "ferry/cloud_client.h"
#include "ferry/pairing.h"
#include "ferry/router.h"
#include "harbor/direct_codec.h"
#include "harbor/text.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using namespace ferry;
using harbor::Bytes;

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "fuzz_relay_reply: check failed at line %d: %s\n", __LINE__, #condition);             \
            __builtin_trap();                                                                                          \
        }                                                                                                              \
    } while (false)

constexpr std::array<std::int64_t, 12> statuses = {200, 201, 202, 204, 301, 400, 401, 404, 409, 500, 503, 0};
const std::string dictationID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

Pairing fuzzPairing() {
    Bytes key(Pairing::keySize);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    return Pairing("Desk", "http://desk.local:8765/", "https://relay.example.com/base/", key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::uint8_t call = data[0] % 10;
    const std::int64_t status = statuses[data[1] % statuses.size()];
    Bytes body(data + 2, data + size);

    static const Pairing pairing = fuzzPairing();
    if (call == 9) {
        auto read = harbor::decodeJSON<Pairing>(harbor::asText(body));
        if (read) {
            // Validity must be decidable on anything that reads, and a valid pairing must write and read back.
            if (read->isValid()) {
                auto again = harbor::decodeJSON<Pairing>(*harbor::encodeJSON(*read));
                FUZZ_CHECK(again.ok() && *again == *read);
            }
        }
        return 0;
    }

    if (call == 8) {
        // A well-formed reply whose sealed receipt holds fuzzed JSON.
        auto sealed = harbor::DirectCodec::sealPlaintext(body, pairing.key, true);
        if (!sealed)
            return 0;
        body = harbor::toBytes(R"({"receipt":")" + harbor::base64Encode(*sealed) + R"("})");
    }
    Send send = [&](const HTTPRequest&, double, std::stop_token) -> harbor::Result<HTTPResponse, Error> {
        return HTTPResponse{body, status};
    };
    CloudClient client(pairing, send);
    switch (call) {
    case 0: {
        auto result = client.deliver(dictationID, harbor::asBytes("sealed"), 10.0);
        if (result && result->kind == CloudClient::SendResult::Kind::receipt)
            FUZZ_CHECK(status == 200);
        if (result && result->kind == CloudClient::SendResult::Kind::queued)
            FUZZ_CHECK(status == 202);
        break;
    }
    case 1: {
        auto result = client.receipt(dictationID);
        if (result)
            FUZZ_CHECK(status == 200 || (status == 204 && !*result));
        break;
    }
    case 2: {
        auto result = client.status();
        if (result)
            FUZZ_CHECK(status == 200 && result->toJSON().ok());
        break;
    }
    case 3:
        (void)client.createRequest();
        break;
    case 4: {
        auto result = client.currentRequest();
        if (result && *result)
            (void)(*result)->isPending(harbor::Clock::now());
        break;
    }
    case 5:
        (void)client.claim(dictationID);
        break;
    case 6:
        (void)client.registerDevice("watchOS", "production", "token");
        break;
    case 7:
    case 8: {
        Router router(pairing, std::nullopt, [] { return false; }, send);
        auto outcome = router.receipt(dictationID);
        if (outcome && *outcome) {
            // Only a receipt for this very dictation may be believed.
            auto reply = harbor::json::parse(harbor::asText(body));
            FUZZ_CHECK(reply.ok());
            auto sealed = harbor::base64Decode((*reply)["receipt"].get<std::string>());
            FUZZ_CHECK(sealed.has_value());
            auto receipt = harbor::DirectCodec::open<harbor::DirectReceipt>(*sealed, pairing.key, true);
            FUZZ_CHECK(receipt.ok() && harbor::text::lowercased(receipt->id) == dictationID);
        }
        break;
    }
    }
    return 0;
}
