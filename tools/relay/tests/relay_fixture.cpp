#include "relay_fixture.h"

#include "harbor/text.h"
#include "harbor/time.h"
#include "harbor/uuid.h"

#include <fstream>
#include <openssl/rand.h>

namespace relaytest {

std::int64_t statusOf(const ferry::Error& error) {
    auto cloud = std::get_if<ferry::CloudError>(&error);
    return cloud && cloud->kind == ferry::CloudError::Kind::status ? cloud->code : 0;
}

double nowMilliseconds() {
    return harbor::millisecondsSince1970(harbor::Clock::now());
}

void RelayTest::SetUp() {
    std::ofstream(folder / "cert.pem") << ca.serverCertificatePEM();
    std::ofstream(folder / "key.pem") << ca.serverKeyPEM();
}

void RelayTest::TearDown() {
    if (!relay)
        return;
    if (!stoppedByTest_) {
        auto status = relay->terminate(15s);
        EXPECT_EQ(status, std::optional<int>(0)) << "SIGTERM should end the relay with status 0; it wrote:\n"
                                                 << relay->errorOutput();
    }
    std::string log = relay->errorOutput();
    std::lock_guard lock(secretsMutex_);
    if (relay->hasExited() && !stoppedByTest_) {
        EXPECT_NE(log.find("murmelo-relay: stopped"), std::string::npos) << log;
    }
    for (std::size_t i = 0; i < secrets_.size(); ++i) {
        EXPECT_EQ(log.find(secrets_[i]), std::string::npos)
            << "the relay's log holds secret number " << i << " of this test: " << secrets_[i];
    }
}

std::vector<std::string> RelayTest::arguments(const std::vector<std::string>& flags) const {
    std::vector<std::string> all = {
        "--listen", "127.0.0.1:0", "--cert", (folder / "cert.pem").string(), "--key", (folder / "key.pem").string()};
    all.insert(all.end(), flags.begin(), flags.end());
    return all;
}

void RelayTest::start(const std::vector<std::string>& flags) {
    relay = std::make_unique<RelayProcess>(MURMELO_RELAY, arguments(flags));
}

ferry::Pairing RelayTest::newPairing() {
    ferry::Pairing pairing("Desk", "http://desk.local:8765/",
                           "https://127.0.0.1:" + std::to_string(relay->port()) + "/", ferry::Pairing::generateKey());
    secret(pairing.authToken());
    return pairing;
}

ferry::CloudClient RelayTest::client(const ferry::Pairing& pairing) const {
    return ferry::CloudClient(pairing, transport.function());
}

std::string RelayTest::path(const ferry::Pairing& pairing, std::string_view rest) {
    return "/v1/" + pairing.installationID() + "/" + std::string(rest);
}

std::string RelayTest::newID() {
    std::string id = harbor::text::lowercased(harbor::randomUUID());
    secret(id);
    return id;
}

harbor::Bytes RelayTest::newPayload(std::size_t size) {
    harbor::Bytes bytes(size);
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    secret(harbor::base64Encode(bytes));
    return bytes;
}

HTTPReply RelayTest::call(HTTPCall request) const {
    return httpsRequest(ca.caFile(), relay->port(), request);
}

ferry::CloudClient::Status RelayTest::status(const ferry::Pairing& pairing) const {
    auto status = client(pairing).status();
    EXPECT_TRUE(status.ok()) << ferry::describe(status.error());
    return status ? *status : ferry::CloudClient::Status{};
}

Handshake RelayTest::connectReceiver(const ferry::Pairing& pairing, SocketClient& socket,
                                     const std::string& sourceAddress) const {
    return socket.connect(relay->port(), path(pairing, "connect"), bearer(pairing.authToken()), sourceAddress);
}

std::string RelayTest::ackNextMessage(SocketClient& socket, const std::string& expectedID) {
    Frame frame = socket.readType("message");
    auto message = frame.json();
    EXPECT_EQ(frame.type(), "message") << frame.describe();
    if (frame.type() != "message")
        return {};
    EXPECT_EQ(message.value("id", ""), expectedID);
    std::string receipt = harbor::base64Encode(newPayload(60));
    harbor::JSON ack = {{"type", "ack"}, {"id", message.value("id", "")}, {"receipt", receipt}};
    EXPECT_TRUE(socket.sendText(ack.dump()));
    return receipt;
}

} // namespace relaytest
