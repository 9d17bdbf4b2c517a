// Uses the installed libraries as a sending device would: a pairing from Ferry, a receipt sealed and opened
// with Harbor under the pairing's key.

#include <ferry/pairing.h>
#include <harbor/direct_codec.h>

#include <cstdio>
#include <cstdlib>

namespace {

int failed(const char* what) {
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

} // namespace

int main() {
    ferry::Pairing pairing("Desk", "http://desk.local:8765/", "https://relay.example.org/",
                           ferry::Pairing::generateKey());
    if (!pairing.isValid())
        return failed("a fresh pairing is not valid");
    if (pairing.authToken().size() != 64)
        return failed("the token is not 64 hex characters");
    auto json = pairing.toJSON();
    if (!json)
        return failed("the pairing cannot be written as JSON");
    auto read = ferry::Pairing::fromJSON(*json);
    if (!read || !(*read == pairing))
        return failed("the pairing does not read back from its JSON");

    harbor::DirectReceipt receipt("6f1c2f4e-0000-4000-8000-000000000001", "copied");
    auto sealed = harbor::DirectCodec::seal(receipt, pairing.key, true);
    if (!sealed || sealed->size() <= harbor::DirectCodec::overhead)
        return failed("sealing a receipt failed");
    auto opened = harbor::DirectCodec::open<harbor::DirectReceipt>(*sealed, pairing.key, true);
    if (!opened || !(*opened == receipt))
        return failed("the sealed receipt does not open to what was sealed");
    // The other direction's label must not open it.
    if (harbor::DirectCodec::open<harbor::DirectReceipt>(*sealed, pairing.key, false))
        return failed("a receipt opened under the request label");

    std::puts("consumer: ok");
    return EXIT_SUCCESS;
}
