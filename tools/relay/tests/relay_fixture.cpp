/*
 * Gives the relay tests a fixture that writes the server certificate and key in SetUp, starts
 * either one relay or, when MURMELO_RELAY_SPREAD asks for more, several relays sharing a Redis
 * store behind a Balancer, and in TearDown stops them with SIGTERM, checks each ended cleanly and
 * scans their logs for every string passed to secret. The helpers build pairings, ids, payloads,
 * paths and HTTPS or WebSocket calls, all aimed at port(), which is the balancer's port when there
 * is one. start must run before newPairing, because a pairing's cloud URL carries that port.
 */
#include "relay_fixture.h"

#include "harbor/text.h"
#include "harbor/time.h"
#include "harbor/uuid.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <openssl/rand.h>
#include <sstream>
#include <stdexcept>

namespace relaytest {

// Gives the HTTP status code of a CloudError of kind status, and 0 for any other cloud error or
// any non-cloud error.
std::int64_t statusOf(const ferry::Error& error) {
    auto cloud = std::get_if<ferry::CloudError>(&error);
    return cloud && cloud->kind == ferry::CloudError::Kind::status ? cloud->code : 0;
}

double nowMilliseconds() {
    return harbor::millisecondsSince1970(harbor::Clock::now());
}

// Finds the first line of the form "name value". For example, the text "xy 7\nx 3" with name "x"
// gives 3, because on "xy 7" the character after "x" is not a space. std::stod throws if the value
// is not a number.
std::optional<double> sample(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ' ')
            return std::stod(line.substr(name.size() + 1));
    }
    return std::nullopt;
}

harbor::JSON ackFrame(const std::string& id, const std::string& receipt) {
    return {{"type", "ack"}, {"id", id}, {"receipt", receipt}};
}

std::string messageBody(const std::string& id, const std::string& payload) {
    return harbor::JSON{{"id", id}, {"payload", payload}}.dump();
}

// Invalid base64 turns into empty bytes rather than a failure.
harbor::Bytes decoded(const std::string& base64) {
    return harbor::base64Decode(base64).value_or(harbor::Bytes{});
}

// Returns nullopt when the frame is not a JSON object, has no "request" member, or the request
// does not parse.
std::optional<ferry::RemoteRequest> requestIn(const Frame& frame) {
    auto object = frame.json();
    if (!object.is_object() || !object.contains("request"))
        return std::nullopt;
    auto request = ferry::RemoteRequest::fromJSON(object["request"]);
    return request ? std::optional(*request) : std::nullopt;
}

// These files are the paths that arguments() passes as --cert and --key.
void RelayTest::SetUp() {
    std::ofstream(folder / "cert.pem") << ca.serverCertificatePEM();
    std::ofstream(folder / "key.pem") << ca.serverKeyPEM();
}

void RelayTest::TearDown() {
    // The balancer's connections go first, as the clients' own went when the test body ended.
    balancer.reset();
    // Relays the test already stopped itself are skipped below, both for signalling and for
    // waiting.
    auto processes = relays();
    auto name = [&](std::size_t index) {
        return processes.size() == 1 ? std::string("the relay") : "relay " + std::to_string(index + 1);
    };
    // All are signalled before any is waited for, so that their drains overlap. Once each: a second SIGTERM
    // would cut the drain short.
    for (auto* process : processes) {
        if (!wasStoppedByTest(*process))
            process->signal(SIGTERM);
    }
    for (std::size_t i = 0; i < processes.size(); ++i) {
        RelayProcess& process = *processes[i];
        if (wasStoppedByTest(process))
            continue;
        // After 15 s a relay is killed so the test cannot hang; status stays empty, so the EXPECT
        // below still fails.
        auto status = process.waitForExit(15s);
        if (!status) {
            process.signal(SIGKILL);
            process.waitForExit(5s);
        }
        EXPECT_EQ(status, std::optional<int>(0)) << "SIGTERM should end " << name(i) << " with status 0; it wrote:\n"
                                                 << process.errorOutput();
        // The "stopped" line is looked for only once the process has really exited.
        if (process.hasExited()) {
            std::string log = process.errorOutput();
            EXPECT_NE(log.find("murmelo-relay: stopped"), std::string::npos) << name(i) << ":\n" << log;
        }
    }
    std::lock_guard lock(secretsMutex_);
    for (std::size_t i = 0; i < processes.size(); ++i) {
        std::string log = processes[i]->errorOutput();
        for (std::size_t j = 0; j < secrets_.size(); ++j) {
            EXPECT_EQ(log.find(secrets_[j]), std::string::npos)
                << "the log of " << name(i) << " holds secret number " << j << " of this test: " << secrets_[j];
        }
    }
    // The store is torn down only after every relay has exited or been killed.
    redis.reset();
}

bool RelayTest::wasStoppedByTest(const RelayProcess& process) const {
    return std::find(stoppedByTest_.begin(), stoppedByTest_.end(), &process) != stoppedByTest_.end();
}

// Returns 1 when the variable is unset or empty; "3" gives 3, while "0", "17" or "3x" throw.
std::size_t RelayTest::spread() {
    const char* value = std::getenv("MURMELO_RELAY_SPREAD");
    if (!value || !*value)
        return 1;
    char* end = nullptr;
    unsigned long count = std::strtoul(value, &end, 10);
    if (*end != '\0' || count == 0 || count > 16)
        throw std::invalid_argument(std::string("MURMELO_RELAY_SPREAD should be a number of relays: ") + value);
    return count;
}

// Listening on port 0 lets the system choose a free port, which port() then reads back from the
// process.
std::vector<std::string> RelayTest::arguments(const std::vector<std::string>& flags) const {
    std::vector<std::string> all = {
        "--listen", "127.0.0.1:0", "--cert", (folder / "cert.pem").string(), "--key", (folder / "key.pem").string()};
    all.insert(all.end(), flags.begin(), flags.end());
    return all;
}

void RelayTest::start(const std::vector<std::string>& flags) {
    if (spread() == 1) {
        relay = std::make_unique<RelayProcess>(MURMELO_RELAY, arguments(flags));
        return;
    }
    startShared(spread(), flags);
    std::vector<std::uint16_t> ports;
    for (auto* process : relays())
        ports.push_back(process->port());
    balancer = std::make_unique<Balancer>(ports);
}

// The first relay goes into relay and the rest into moreRelays; all of them get the same flags
// plus the same --store.
void RelayTest::startShared(std::size_t count, const std::vector<std::string>& flags) {
    redis = std::make_unique<RedisServer>(folder.path());
    std::vector<std::string> shared = flags;
    shared.insert(shared.end(), {"--store", redis->storeFlag()});
    relay = std::make_unique<RelayProcess>(MURMELO_RELAY, arguments(shared));
    for (std::size_t i = 1; i < count; ++i)
        moreRelays.push_back(std::make_unique<RelayProcess>(MURMELO_RELAY, arguments(shared)));
    // A relay announces its port before its store connection is up, and answers 503 until it is; the tests
    // begin once every relay serves, as a load balancer's health check would wait.
    ferry::Pairing probe = newPairing();
    // Each relay is probed on its own port, bypassing the balancer; the last reply and the relay's
    // log go into the exception if no 200 comes within 10 s.
    for (auto* process : relays()) {
        HTTPReply last;
        if (!eventually(
                [&] {
                    last = httpsRequest(ca.caFile(), process->port(),
                                        request("GET", path(probe, "status"), probe.authToken()));
                    return last.status == 200;
                },
                10s))
            throw std::runtime_error(
                "a relay on the shared store did not serve within 10 s; the last status call gave " +
                std::to_string(last.status) + " " + last.error + last.body + "\nIt wrote:\n" + process->errorOutput());
    }
}

std::uint16_t RelayTest::port() const {
    return balancer ? balancer->port() : relay->port();
}

std::vector<RelayProcess*> RelayTest::relays() const {
    std::vector<RelayProcess*> all;
    if (relay)
        all.push_back(relay.get());
    for (const auto& process : moreRelays)
        all.push_back(process.get());
    return all;
}

// The cloud URL holds port(), so this must follow start(); the auth token is recorded as a secret.
ferry::Pairing RelayTest::newPairing() {
    ferry::Pairing pairing("Desk", "http://desk.local:8765/", "https://127.0.0.1:" + std::to_string(port()) + "/",
                           ferry::Pairing::generateKey());
    secret(pairing.authToken());
    return pairing;
}

ferry::CloudClient RelayTest::client(const ferry::Pairing& pairing) const {
    return ferry::CloudClient(pairing, transport.function());
}

// Gives, for example, "/v1/" + installationID + "/status" for rest "status".
std::string RelayTest::path(const ferry::Pairing& pairing, std::string_view rest) {
    return "/v1/" + pairing.installationID() + "/" + std::string(rest);
}

std::string RelayTest::newID() {
    std::string id = harbor::text::lowercased(harbor::randomUUID());
    secret(id);
    return id;
}

// Registered in base64, the form in which payloads travel and could appear in a log.
harbor::Bytes RelayTest::newPayload(std::size_t size) {
    harbor::Bytes bytes(size);
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    secret(harbor::base64Encode(bytes));
    return bytes;
}

HTTPReply RelayTest::call(HTTPCall request) const {
    return httpsRequest(ca.caFile(), port(), request);
}

// A failed call records a test failure and returns a default Status, so a poll on macConnected
// keeps seeing it as unset instead of aborting.
ferry::CloudClient::Status RelayTest::status(const ferry::Pairing& pairing) const {
    auto status = client(pairing).status();
    EXPECT_TRUE(status.ok()) << ferry::describe(status.error());
    return status ? *status : ferry::CloudClient::Status{};
}

Handshake RelayTest::connectReceiver(const ferry::Pairing& pairing, SocketClient& socket,
                                     const std::string& sourceAddress) const {
    return socket.connect(port(), path(pairing, "connect"), bearer(pairing.authToken()), sourceAddress);
}

// Reads up to the next "message" frame and acks it with a random 60-byte receipt. It returns the
// receipt's base64 so callers can compare what senders later receive, or an empty string when no
// message came.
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
