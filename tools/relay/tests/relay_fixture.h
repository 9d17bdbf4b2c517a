#pragma once

// A relay per test: the throw-away CA's server certificate in a temporary folder, the relay started on
// 127.0.0.1 with a port the system picks, and at the end a SIGTERM that must end it with status 0 and a log
// that holds none of the tokens, payloads, ids or receipts the test used.
//
// With MURMELO_RELAY_SPREAD=N (N > 1) in the environment, the same tests run against N relays that share one
// Redis, behind a round-robin balancer: every call and every receiver may land on any of them, as behind a
// load balancer in production.

#include "balancer.h"
#include "ferry/cloud_client.h"
#include "ferry/http_transport.h"
#include "ferry/pairing.h"
#include "redis_server.h"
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

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory resident (its quarantine), so the relay built with it cannot show a bound.
constexpr bool memoryIsMeasurable = false;
#else
constexpr bool memoryIsMeasurable = true;
#endif

/// The status code of a failed CloudClient call, or 0 when it failed otherwise (or did not fail).
std::int64_t statusOf(const ferry::Error& error);

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// The number of relays each test runs: MURMELO_RELAY_SPREAD, or 1.
    static std::size_t spread();

    /// The relay's own arguments (listen, cert, key) followed by `flags`.
    std::vector<std::string> arguments(const std::vector<std::string>& flags = {}) const;
    /// One relay, or in the spread mode spread() relays on a shared Redis behind a balancer.
    void start(const std::vector<std::string>& flags = {});
    /// Redis in the test's folder and `count` relays with `flags` using it; `relay` is the first of them.
    void startShared(std::size_t count, const std::vector<std::string>& flags = {});
    /// Where the test's clients connect: the balancer's port in the spread mode, else the relay's.
    std::uint16_t port() const;
    /// The relay and every other relay process the test started.
    std::vector<RelayProcess*> relays() const;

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

    /// The relay's resident memory in KiB; 0, failing the test, once it is gone.
    std::size_t rss() const {
        auto kib = relay->residentKiB();
        EXPECT_TRUE(kib.has_value()) << "the relay is gone";
        return kib.value_or(0);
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

    /// A test that stops a relay itself (SIGTERM or SIGKILL, and the wait for its end) says so here: when the
    /// test ends, that relay is neither signalled nor held to status 0, and only its log is checked.
    void stopped() { stopped(*relay); }
    void stopped(const RelayProcess& process) { stoppedByTest_.push_back(&process); }

    testsupport::TestCA ca;
    testsupport::TempDir folder;
    /// Set by startShared(), and so in the spread mode.
    std::unique_ptr<RedisServer> redis;
    std::unique_ptr<RelayProcess> relay;
    /// The relays after the first, for startShared().
    std::vector<std::unique_ptr<RelayProcess>> moreRelays;
    /// In front of the relays in the spread mode.
    std::unique_ptr<Balancer> balancer;
    ferry::HTTPTransport transport{ferry::HTTPTransport::Options{ca.caFile().string(), {}}};

private:
    bool wasStoppedByTest(const RelayProcess& process) const;

    std::mutex secretsMutex_;
    std::vector<std::string> secrets_;
    std::vector<const RelayProcess*> stoppedByTest_;
};

/// Milliseconds since 1970 now, as the relay writes expiresAt.
double nowMilliseconds();

/// The value of the sample `name` (with its labels, as written) in Prometheus text.
std::optional<double> sample(const std::string& text, const std::string& name);

/// A desktop's acknowledgement frame.
harbor::JSON ackFrame(const std::string& id, const std::string& receipt);

/// A post's body as a device writes it.
std::string messageBody(const std::string& id, const std::string& payload);

/// The bytes of base64 text; none when it is not base64.
harbor::Bytes decoded(const std::string& base64);

/// The request a frame announces, if it announces one.
std::optional<ferry::RemoteRequest> requestIn(const Frame& frame);

} // namespace relaytest
