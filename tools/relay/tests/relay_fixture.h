#pragma once

// A relay per test: the throw-away CA's server certificate in a temporary folder, the relay started on
// 127.0.0.1 with a port the system picks, and at the end a SIGTERM that must end it with status 0 and a log
// that holds none of the tokens, payloads, ids or receipts the test used.

#include "ferry/cloud_client.h"
#include "ferry/http_transport.h"
#include "ferry/pairing.h"
#include "relay_harness.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace relaytest {

/// The status code of a failed CloudClient call, or 0 when it failed otherwise (or did not fail).
std::int64_t statusOf(const ferry::Error& error);

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// The relay's own arguments (listen, cert, key) followed by `flags`.
    std::vector<std::string> arguments(const std::vector<std::string>& flags = {}) const;
    void start(const std::vector<std::string>& flags = {});

    /// A pairing with a fresh key whose cloud URL is this relay. Its token goes on the list of secrets.
    ferry::Pairing newPairing();
    ferry::CloudClient client(const ferry::Pairing& pairing) const;
    /// "/v1/<installationID>/" followed by `rest`.
    static std::string path(const ferry::Pairing& pairing, std::string_view rest);

    /// A fresh lower-case message id; a secret.
    std::string newID();
    /// Random bytes of `size`; their Base64 is a secret.
    harbor::Bytes newPayload(std::size_t size = 96);
    /// Text the relay's log must never hold. Callable from any thread.
    void secret(std::string text) {
        std::lock_guard lock(secretsMutex_);
        secrets_.push_back(std::move(text));
    }

    /// HTTPS to the relay.
    HTTPReply call(HTTPCall request) const;
    /// The pairing's status through Ferry's client; fails the test when the call fails.
    ferry::CloudClient::Status status(const ferry::Pairing& pairing) const;

    /// Opens `socket` as the pairing's receiver; the handshake result for the test to check.
    Handshake connectReceiver(const ferry::Pairing& pairing, SocketClient& socket,
                              const std::string& sourceAddress = {}) const;
    /// Reads the next "message" frame and acknowledges it with a fresh receipt (a secret), which it returns.
    /// Empty when no message frame came; the test then fails.
    std::string ackNextMessage(SocketClient& socket, const std::string& expectedID);

    /// The relay's log checked when the test ends; a test that stops the relay itself says so here.
    void stopped() { stoppedByTest_ = true; }

    testsupport::TestCA ca;
    testsupport::TempDir folder;
    std::unique_ptr<RelayProcess> relay;
    ferry::HTTPTransport transport{ferry::HTTPTransport::Options{ca.caFile().string(), {}}};

private:
    std::mutex secretsMutex_;
    std::vector<std::string> secrets_;
    bool stoppedByTest_ = false;
};

/// Milliseconds since 1970 now, as the relay writes expiresAt.
double nowMilliseconds();

} // namespace relaytest
