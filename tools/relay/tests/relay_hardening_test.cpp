// Attacks on the relay by a stranger, each against the real relay: bytes that never end a chunk line or a
// trailer, a body smuggled behind a coding the relay cannot frame, one source filling the store with made-up
// pairings, idle desktop connections holding the slots, an ack flood against Redis, acks while Redis is full,
// bodies in flight beyond the relay-wide budget, and an encrypted key. In each a real pairing keeps being
// served.

#include "harbor/text.h"
#include "harbor/uuid.h"
#include "relay_fixture.h"
#include "testsupport/flood_scale.h"
#include "testsupport/process.h"
#include "testsupport/scoped_variable.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>

namespace relaytest {
namespace {

using ferry::Pairing;

// Runs redis-cli on the test's Redis; its output.
std::string redisCommand(const RedisServer& redis, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"-s", redis.socketPath().string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto result = testsupport::runProcess("/usr/bin/redis-cli", command);
    return result.out + result.err;
}

class RelayHardening : public RelayTest {
protected:
    HTTPReply post(const Pairing& pairing, const std::string& id, const std::string& payload,
                   const std::string& source = {}) {
        HTTPCall made = request("POST", path(pairing, "messages"), pairing.authToken(), messageBody(id, payload));
        made.sourceAddress = source;
        return call(made);
    }

    /// A pairing that is not this test's secret: a made-up one, as an attacker makes them by the thousand.
    static Pairing madeUp(int index) {
        Pairing pairing;
        pairing.v = 3;
        pairing.macName = "x";
        pairing.localURL = "http://x.local:8765";
        pairing.key = harbor::Bytes(32, static_cast<std::uint8_t>(index));
        return pairing;
    }

    /// A real pairing, posting from its own address, is answered as the contract says.
    void expectServed(const Pairing& pairing, const std::string& source) {
        HTTPReply kept = post(pairing, newID(), harbor::base64Encode(newPayload()), source);
        EXPECT_EQ(kept.status, 202) << "a real pairing was not served: " << kept.status << " " << kept.body
                                    << kept.error;
    }

    std::string metrics() const {
        return httpRequest(*relay->metricsPort(), request("GET", "/metrics")).body;
    }
};

// The first request's start, on a raw TLS connection from `source`.
std::string chunkedHead(const std::string& target, const std::string& token) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
}

TEST_F(RelayHardening, AFloodOfChunkLinesAndTrailersThatNeverEndIsRefusedWithMemoryBounded) {
    start({"--metrics", "127.0.0.1:0"});
    Pairing desk = newPairing();
    std::size_t before = rss();
    const std::string filler(64 * 1024, 'a');

    struct Case {
        const char* name;
        bool metricsPort;
        std::string start; ///< after the head; `filler` follows without end
        std::string line;  ///< repeated after `start` for the trailer case
    };
    const std::string messages = path(desk, "messages");
    const std::vector<Case> cases = {
        {"a chunk extension", false, "1;", ""},
        {"a chunk size", false, "0000", ""},
        {"a trailer", false, "0\r\n", "X-Trailer: " + std::string(100, 't') + "\r\n"},
        {"a chunk extension on the metrics port", true, "1;", ""},
    };
    for (const Case& item : cases) {
        // Several at once, each sending 4 MiB: a relay that keeps what it cannot parse grows by all of it.
        std::vector<std::future<std::string>> answers;
        for (int i = 0; i < 8 * testsupport::floodScale(); ++i) {
            answers.push_back(std::async(std::launch::async, [&, i] {
                RawConnection attacker(ca.caFile());
                std::string problem = item.metricsPort ? attacker.open(*relay->metricsPort(), false)
                                                       : attacker.open(relay->port(), true, loopbackAddress(400 + i));
                if (!problem.empty())
                    return "cannot connect: " + problem;
                std::string head = item.metricsPort
                                       ? "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       : chunkedHead(messages, desk.authToken());
                attacker.write(head + item.start);
                for (int sent = 0; sent < 64; ++sent)
                    if (!attacker.write(item.line.empty() ? filler : item.line + filler.substr(0, 1000), 2s))
                        break;
                attacker.waitClosed(5s);
                return attacker.received();
            }));
        }
        for (auto& answer : answers) {
            std::string received = answer.get();
            EXPECT_EQ(received.substr(0, 12), "HTTP/1.1 400")
                << item.name << ": the relay should refuse what cannot be a chunk line or trailer, not wait for "
                << "more; it answered: " << received.substr(0, 200);
        }
        if (memoryIsMeasurable) {
            EXPECT_LT(rss(), before + 48 * 1024) << item.name << ": the relay grew from " << before << " KiB";
        }
        expectServed(desk, loopbackAddress(60));
    }
}

TEST_F(RelayHardening, ATransferEncodingNotEndingInChunkedIsRefusedAndNothingHidesBehindIt) {
    start();
    Pairing desk = newPairing();
    std::string hidden = messageBody(newID(), harbor::base64Encode(newPayload()));
    std::string smuggled = "POST " + path(desk, "messages") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           desk.authToken() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(hidden.size()) + "\r\n\r\n" + hidden;
    for (const char* coding : {"gzip", "chunked, gzip", "identity"}) {
        RawConnection attacker(ca.caFile());
        ASSERT_EQ(attacker.open(relay->port(), true), "");
        attacker.write("POST " + path(desk, "requests") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                       desk.authToken() + "\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + smuggled);
        attacker.waitClosed(5s);
        EXPECT_EQ(attacker.received().substr(0, 12), "HTTP/1.1 400")
            << coding << ": " << attacker.received().substr(0, 200);
        EXPECT_EQ(attacker.received().find("HTTP/1.1 202"), std::string::npos)
            << coding << ": the body was read as a second request";
    }
    EXPECT_EQ(status(desk).queued, 0) << "a post hidden in a body was kept";
}

// The attack as it was seen: one source posting to many made-up pairings as fast as it can.
TEST_F(RelayHardening, APostFloodFromOneSourceCannotFillTheStoreAndARealPairingIsServedThroughout) {
    start({"--metrics", "127.0.0.1:0"});
    Pairing real = newPairing();
    SocketClient desktop(ca.caFile());
    ASSERT_TRUE(connectReceiver(real, desktop, loopbackAddress(70)).accepted);
    const std::string attacker = loopbackAddress(71);
    const std::string payload = harbor::base64Encode(harbor::Bytes(48 * 1024, 7));

    std::map<int, int> answers;
    std::set<std::string> retryAfter;
    const int flood = 240 * testsupport::floodScale();
    auto began = Clock::now();
    for (int i = 0; i < flood; ++i) {
        Pairing target = madeUp(i % 25);
        HTTPReply reply = post(target, "m" + std::to_string(i), payload, attacker);
        ++answers[reply.status];
        if (reply.status == 429)
            retryAfter.insert(reply.header("Retry-After"));
        if (i % 40 == 0) {
            auto served = std::async(std::launch::async, [&] {
                return post(real, newID(), harbor::base64Encode(newPayload()), loopbackAddress(72));
            });
            Frame frame = desktop.readType("message");
            ASSERT_EQ(frame.type(), "message") << frame.describe() << " at post " << i;
            ASSERT_TRUE(desktop.sendText(ackFrame(frame.json()["id"], "UkVDRUlQVA==").dump()));
            EXPECT_EQ(served.get().status, 200) << "the real pairing, whose desktop acks, at post " << i;
        }
    }
    // The burst (60 calls) and one a second after it at most, and no more than 20 made-up pairings.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
    EXPECT_LE(answers[202], 61 + seconds) << "posts from one source beyond its rate were kept";
    EXPECT_GT(answers[429], flood - 90) << "the flood was not refused";
    EXPECT_EQ(answers[507], 0) << "the store filled";
    EXPECT_FALSE(retryAfter.empty());
    EXPECT_FALSE(retryAfter.contains("")) << "every 429 says when to try again";
    auto text = metrics();
    EXPECT_LE(sample(text, "murmelo_relay_pairings").value_or(1e9), 21);
    // Each made-up pairing has a share of an eighth of 1 MiB.
    EXPECT_LE(sample(text, "murmelo_relay_store_bytes").value_or(1e18), 21.0 * 128 * 1024 + 64 * 1024);
    expectServed(newPairing(), loopbackAddress(73));
}

TEST_F(RelayHardening, APairingWhoseDesktopNeverConnectedGetsAnEighthOfWhatAKnownOneMayHold) {
    start({"--max-posts-per-minute", "100000", "--max-pairing-bytes", "1048576"});
    const std::string payload = harbor::base64Encode(harbor::Bytes(30 * 1024, 1)); // about 41 KiB of text
    auto fill = [&](const Pairing& pairing) {
        int kept = 0;
        for (int i = 0; i < 60; ++i) {
            HTTPReply reply = post(pairing, newID(), payload);
            if (reply.status != 202) {
                EXPECT_EQ(reply.status, 429) << reply.body;
                EXPECT_FALSE(reply.header("Retry-After").empty());
                break;
            }
            ++kept;
        }
        return kept;
    };
    Pairing stranger = newPairing();
    int strangerKept = fill(stranger);
    EXPECT_GE(strangerKept, 2);
    EXPECT_LE(strangerKept, 4) << "128 KiB hold three messages of 41 KiB";

    Pairing known = newPairing();
    {
        SocketClient desktop(ca.caFile());
        ASSERT_TRUE(connectReceiver(known, desktop).accepted);
        ASSERT_TRUE(answersPing(desktop));
        desktop.close();
    }
    ASSERT_TRUE(eventually([&] { return !status(known).macConnected; }));
    int knownKept = fill(known);
    EXPECT_GE(knownKept, 20);
    EXPECT_LE(knownKept, 26) << "1 MiB holds about 24 messages of 41 KiB";

    // Whatever a pairing holds, a body of the largest size fits one that holds nothing.
    HTTPReply large = post(newPairing(), newID(), harbor::base64Encode(harbor::Bytes(190 * 1024, 2)));
    EXPECT_EQ(large.status, 202) << large.body;
}

TEST_F(RelayHardening, NewPairingsPerSourceAreLimitedPerHour) {
    start({"--max-new-pairings-per-hour", "3"});
    const std::string source = loopbackAddress(80);
    std::vector<Pairing> pairings;
    for (int i = 0; i < 3; ++i) {
        pairings.push_back(newPairing());
        EXPECT_EQ(post(pairings.back(), newID(), harbor::base64Encode(newPayload()), source).status, 202) << i;
    }
    struct Refused {
        const char* name;
        std::function<HTTPReply(const Pairing&)> call;
    };
    const std::vector<Refused> calls = {
        {"a post", [&](const Pairing& p) { return post(p, newID(), harbor::base64Encode(newPayload()), source); }},
        {"a request",
         [&](const Pairing& p) {
             HTTPCall made = request("POST", path(p, "requests"), p.authToken(), "{}");
             made.sourceAddress = source;
             return call(made);
         }},
        {"a device",
         [&](const Pairing& p) {
             HTTPCall made = request("POST", path(p, "devices"), p.authToken(),
                                     R"({"platform":"ios","environment":"production","token":"t"})");
             made.sourceAddress = source;
             return call(made);
         }},
    };
    for (const auto& item : calls) {
        Pairing fourth = newPairing();
        HTTPReply refused = item.call(fourth);
        EXPECT_EQ(refused.status, 429) << item.name << ": " << refused.body;
        int wait = std::atoi(refused.header("Retry-After").c_str());
        EXPECT_GT(wait, 3000) << item.name << ": the hour's first pairing leaves the window in about an hour";
        EXPECT_LE(wait, 3600);
        EXPECT_EQ(status(fourth).queued, 0);
    }
    // A desktop connecting for a fourth pairing from the same address is sent away too.
    SocketClient desktop(ca.caFile());
    ASSERT_TRUE(connectReceiver(newPairing(), desktop, source).accepted);
    Frame closed = desktop.read(5s);
    EXPECT_EQ(closed.kind, Frame::Kind::closed) << closed.describe();
    EXPECT_EQ(closed.closeCode, 1013);

    EXPECT_EQ(post(pairings[0], newID(), harbor::base64Encode(newPayload()), source).status, 202)
        << "a pairing the store holds is no new one";
    expectServed(newPairing(), loopbackAddress(81));
}

TEST_F(RelayHardening, DesktopConnectionsPerSourceAreCappedAndSilentOnesGiveTheirSlotBack) {
    start({"--max-receivers-per-address", "2", "--client-timeout", "1"});
    const std::string crowded = loopbackAddress(90);
    SocketClient first(ca.caFile());
    SocketClient second(ca.caFile());
    ASSERT_TRUE(connectReceiver(newPairing(), first, crowded).accepted);
    ASSERT_TRUE(connectReceiver(newPairing(), second, crowded).accepted);
    SocketClient third(ca.caFile());
    auto refused = connectReceiver(newPairing(), third, crowded);
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.status, 429);
    EXPECT_TRUE(answersPing(second)) << "a desktop within the cap suffered";
    SocketClient elsewhere(ca.caFile());
    ASSERT_TRUE(connectReceiver(newPairing(), elsewhere, loopbackAddress(91)).accepted);

    // A desktop pings 30 s after it connects; one that has sent nothing by then and the client timeout is
    // closed, while one that pinged stays.
    auto began = Clock::now();
    Frame end = first.read(40s);
    auto waited = Clock::now() - began;
    EXPECT_TRUE(end.kind == Frame::Kind::closed || end.kind == Frame::Kind::failed) << end.describe();
    EXPECT_GT(waited, 25s);
    EXPECT_TRUE(answersPing(second));
    EXPECT_TRUE(answersPing(elsewhere));
    SocketClient again(ca.caFile());
    EXPECT_TRUE(eventually([&] { return connectReceiver(newPairing(), again, crowded).accepted; }))
        << "the silent desktop's slot was not given back";
}

TEST_F(RelayHardening, BodiesBeingReadShareOneBudgetAndCallsBeyondItAre503) {
    start({"--max-body", "1048576", "--max-body-memory", "2097152"});
    Pairing desk = newPairing();
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 2; ++i) {
        slow.push_back(std::make_unique<RawConnection>(ca.caFile()));
        ASSERT_EQ(slow.back()->open(relay->port(), true, loopbackAddress(100 + i)), "");
        slow.back()->write("POST " + path(desk, "messages") + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                           desk.authToken() + "\r\nContent-Length: 1048576\r\n\r\n{");
    }
    // The two announced bodies hold the whole budget until they arrive or their connections go.
    HTTPReply refused;
    ASSERT_TRUE(eventually([&] {
        refused = post(desk, newID(), harbor::base64Encode(newPayload()), loopbackAddress(110));
        return refused.status == 503;
    })) << refused.status << " " << refused.body;
    EXPECT_EQ(refused.header("Retry-After"), "5");
    EXPECT_EQ(status(desk).queued, 0) << "a call without a body is still answered";
    slow.clear();
    EXPECT_TRUE(eventually([&] {
        return post(desk, newID(), harbor::base64Encode(newPayload()), loopbackAddress(111)).status == 202;
    })) << "the budget was not given back when the connections went";
}

TEST_F(RelayHardening, AnEncryptedKeyIsRefusedAtStartAndAtReloadWithoutAPrompt) {
    auto encrypted = folder / "encrypted.pem";
    auto made = testsupport::runProcess("/usr/bin/openssl", {"pkey", "-in", (folder / "key.pem").string(), "-aes256",
                                                             "-passout", "pass:secret-passphrase", "-out",
                                                             encrypted.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    auto refused = testsupport::runProcess(MURMELO_RELAY, {"--listen", "127.0.0.1:0", "--cert",
                                                           (folder / "cert.pem").string(), "--key", encrypted.string()});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("is encrypted"), std::string::npos) << refused.err;

    start();
    std::filesystem::copy_file(encrypted, folder / "key.pem", std::filesystem::copy_options::overwrite_existing);
    relay->signal(SIGHUP);
    EXPECT_TRUE(relay->waitForErrorOutput("certificate not reloaded", 5s)) << relay->errorOutput();
    EXPECT_NE(relay->errorOutput().find("is encrypted"), std::string::npos) << relay->errorOutput();
    HTTPCall health = request("GET", "/healthz");
    health.timeout = 2s;
    EXPECT_EQ(call(health).status, 200) << "the relay stopped serving at the reload";
}

// With Redis, a desktop that floods pings (each of which told the store that the desktop is there, a write
// that Redis forces to disk) makes at most one store call a second for them, and one store call at a time in
// all, so the store's connection keeps answering everyone else, its watchdog never fires and nothing piles up.
TEST_F(RelayHardening, APingFloodOnRedisLeavesOtherPairingsServed) {
    startShared(1);
    Pairing flooding = newPairing();
    Pairing other = newPairing();
    // The desktop's side by hand, so that frames go out a thousand to a write, as fast as the relay reads.
    RawConnection desktop(ca.caFile());
    ASSERT_EQ(desktop.open(relay->port(), true), "");
    ASSERT_TRUE(desktop.write("GET " + path(flooding, "connect") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Authorization: Bearer " +
                              flooding.authToken() + "\r\n\r\n"));
    // Upgraded once the relay counts the desktop as connected.
    ASSERT_TRUE(eventually([&] { return status(flooding).macConnected; }));
    // A masked text frame "ping" with the mask 0, so the payload goes as it is. The pongs are left unread: the
    // kernel's buffers take a few hundred thousand before the relay's own queue for this desktop overflows.
    const std::string frame = {'\x81', '\x84', 0, 0, 0, 0, 'p', 'i', 'n', 'g'};
    std::string batch;
    for (int i = 0; i < 1000; ++i)
        batch += frame;
    std::size_t before = rss();
    redisCommand(*redis, {"CONFIG", "RESETSTAT"});
    std::atomic<bool> flooded = false;
    std::atomic<int> batches = 0;
    std::thread flood([&] {
        auto began = Clock::now();
        while (batches < 150 * testsupport::floodScale() && Clock::now() - began < 8s * testsupport::floodScale() &&
               desktop.write(batch, 10s))
            ++batches;
        flooded = true;
    });
    std::map<int, int> statuses;
    auto began = Clock::now();
    while (!flooded || Clock::now() - began < 2s) {
        HTTPCall asked = request("GET", path(other, "status"), other.authToken());
        asked.sourceAddress = loopbackAddress(120);
        ++statuses[call(asked).status];
        std::this_thread::sleep_for(50ms);
    }
    flood.join();
    EXPECT_GT(batches, 10) << "the flood did not get going";
    // Every call the relay made to Redis in the meantime: the status calls, the sweeps, and for the flood at
    // most one a second.
    std::string stats = redisCommand(*redis, {"INFO", "commandstats"});
    long long scripts = 0;
    for (const char* name : {"cmdstat_evalsha:calls=", "cmdstat_eval:calls="})
        if (auto at = stats.find(name); at != std::string::npos)
            scripts += std::atoll(stats.c_str() + at + std::strlen(name));
    int asked = std::accumulate(statuses.begin(), statuses.end(), 0,
                                [](int sum, const auto& entry) { return sum + entry.second; });
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count() + 1;
    EXPECT_LT(scripts, asked + 10 * seconds + 50) << batches * 1000 << " pings cost Redis " << scripts << " calls";
    if (memoryIsMeasurable) {
        EXPECT_LT(rss(), before + 48 * 1024) << "the relay grew from " << before << " KiB: calls queued for Redis";
    }
    EXPECT_EQ(statuses[200], std::accumulate(statuses.begin(), statuses.end(), 0,
                                             [](int sum, const auto& entry) { return sum + entry.second; }))
        << "another pairing was not answered 200 throughout the flood: 503 x " << statuses[503];
    EXPECT_EQ(relay->errorOutput().find("unreachable"), std::string::npos)
        << "the store's watchdog took a busy Redis for a stuck one:\n" << relay->errorOutput();
    // The flood's backlog is the flooding connection's own to work through; a newer connection of the same
    // pairing replaces it and is served at once.
    SocketClient again(ca.caFile());
    ASSERT_TRUE(connectReceiver(flooding, again).accepted);
    EXPECT_TRUE(answersPing(again, 5s));
    expectServed(other, loopbackAddress(121));
}

// Redis at maxmemory refuses what would store more, but an ack frees its message: it is taken, and the
// message is not sent again.
TEST_F(RelayHardening, AnAckIsTakenWhileRedisIsFull) {
    startShared(1);
    Pairing desk = newPairing();
    std::string id = newID();
    ASSERT_EQ(post(desk, id, harbor::base64Encode(newPayload())).status, 202);
    ASSERT_NE(redisCommand(*redis, {"CONFIG", "SET", "maxmemory", "1"}).find("OK"), std::string::npos);

    EXPECT_EQ(post(desk, newID(), harbor::base64Encode(newPayload())).status, 507) << "Redis should be full";
    {
        SocketClient desktop(ca.caFile());
        ASSERT_TRUE(connectReceiver(desk, desktop).accepted);
        std::string receipt = ackNextMessage(desktop, id);
        ASSERT_FALSE(receipt.empty());
        HTTPReply stored;
        EXPECT_TRUE(eventually([&] {
            stored = call(request("GET", path(desk, "messages/" + id + "/receipt"), desk.authToken()));
            return stored.status == 200;
        })) << "the receipt was not stored: " << stored.status;
        EXPECT_EQ(stored.json()["receipt"], receipt);
        desktop.close();
    }
    SocketClient again(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, again).accepted);
    Frame frame;
    EXPECT_TRUE(again.staysQuiet(1500ms, &frame)) << "the acknowledged message came again: " << frame.describe();
    EXPECT_EQ(status(desk).queued, 0);
    redisCommand(*redis, {"CONFIG", "SET", "maxmemory", "0"});
}

// A Redis that asks for a password gets it from the environment, and the log never holds it.
TEST_F(RelayHardening, RedisWithAPasswordIsReachedAndAWrongOneIsSaid) {
    redis = std::make_unique<RedisServer>(folder.path());
    const std::string password = "a-redis-password-" + newID();
    secret(password);
    ASSERT_NE(redisCommand(*redis, {"CONFIG", "SET", "requirepass", password}).find("OK"), std::string::npos);
    {
        testsupport::ScopedVariable variable("MURMELO_RELAY_REDIS_PASSWORD", password.c_str());
        relay = std::make_unique<RelayProcess>(MURMELO_RELAY, arguments({"--store", redis->storeFlag()}));
    }
    expectServed(newPairing(), loopbackAddress(130));
    {
        testsupport::ScopedVariable variable("MURMELO_RELAY_REDIS_PASSWORD", "wrong");
        moreRelays.push_back(
            std::make_unique<RelayProcess>(MURMELO_RELAY, arguments({"--store", redis->storeFlag()})));
    }
    EXPECT_TRUE(moreRelays.back()->waitForErrorOutput("password was refused", 5s)) << moreRelays.back()->errorOutput();
    Pairing desk = newPairing();
    HTTPReply refused = httpsRequest(ca.caFile(), moreRelays.back()->port(),
                                     request("GET", path(desk, "status"), desk.authToken()));
    EXPECT_EQ(refused.status, 503);
    redisCommand(*redis, {"-a", password, "CONFIG", "SET", "requirepass", ""});
}

} // namespace
} // namespace relaytest
