// The relay's parts without sockets (but for a redis-server of the test's own): the command line, the token
// check, paths and wire checks, the stores, and the relay's handling of calls and receiver frames driven through fake
// receiver links.

#include "auth.h"
#include "bus.h"
#include "config.h"
#include "connections.h"
#include "memory_store.h"
#include "metrics.h"
#include "redis_bus.h"
#include "redis_client.h"
#include "redis_server.h"
#include "redis_store.h"
#include "relay.h"
#include "routes.h"
#include "server.h"
#include "source_limits.h"
#include "testsupport/temp_dir.h"
#include "wire.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace relay {
namespace {

using namespace std::chrono_literals;

// ---- command line ----

TEST(RelayArguments, DefaultsAndBothValueForms) {
    auto parsed = parseArguments({"--listen", "127.0.0.1:0", "--cert=c.pem", "--key", "k.pem"});
    ASSERT_TRUE(std::holds_alternative<Config>(parsed)) << std::get<UsageError>(parsed).message;
    Config expected;
    expected.listen = {"127.0.0.1", 0};
    expected.certificateFile = "c.pem";
    expected.keyFile = "k.pem";
    EXPECT_EQ(std::get<Config>(parsed), expected);

    parsed = parseArguments({"--listen",
                             "[::1]:8443",
                             "--cert",
                             "c",
                             "--key",
                             "k",
                             "--max-queue",
                             "5",
                             "--retention=60",
                             "--metrics",
                             "0.0.0.0:9100",
                             "--max-connections",
                             "7",
                             "--max-connections-per-address",
                             "3",
                             "--max-body",
                             "1024",
                             "--ack-wait",
                             "0",
                             "--client-timeout",
                             "2",
                             "--request-lifetime",
                             "35",
                             "--receiver-timeout",
                             "4"});
    ASSERT_TRUE(std::holds_alternative<Config>(parsed)) << std::get<UsageError>(parsed).message;
    const Config& config = std::get<Config>(parsed);
    EXPECT_EQ(config.listen, (Endpoint{"::1", 8443}));
    EXPECT_EQ(config.maxQueue, 5u);
    EXPECT_EQ(config.retention, 60s);
    EXPECT_EQ(config.metrics, (Endpoint{"0.0.0.0", 9100}));
    EXPECT_EQ(config.maxConnections, 7u);
    EXPECT_EQ(config.maxConnectionsPerAddress, 3u);
    EXPECT_EQ(config.maxBody, 1024u);
    EXPECT_EQ(config.ackWait, 0ms);
    EXPECT_EQ(config.clientTimeout, 2s);
    EXPECT_EQ(config.requestLifetime, 35s);
    EXPECT_EQ(config.receiverTimeout, 4s);
}

TEST(RelayArguments, TheStoreIsMemoryUnlessRedisIsNamed) {
    struct Case {
        const char* value;
        std::optional<RedisAddress> expected;
    };
    const std::vector<Case> cases = {
        {"memory", std::nullopt},
        {"redis://127.0.0.1:6379", RedisAddress{"127.0.0.1", 6379, "", 0, "", ""}},
        {"redis://redis.internal:6380/3", RedisAddress{"redis.internal", 6380, "", 3, "", ""}},
        {"redis://[::1]:6379/0", RedisAddress{"::1", 6379, "", 0, "", ""}},
        {"unix:/run/redis/redis-server.sock", RedisAddress{"", 6379, "/run/redis/redis-server.sock", 0, "", ""}},
        {"redis://:pass@10.0.0.5:6379/1", RedisAddress{"10.0.0.5", 6379, "", 1, "", "pass"}},
        {"redis://relay:p%40ss%3Aword@redis.internal:6380", RedisAddress{"redis.internal", 6380, "", 0, "relay", "p@ss:word"}},
    };
    for (const Case& item : cases) {
        auto parsed = parseArguments({"--listen", "127.0.0.1:0", "--cert", "c", "--key", "k", "--store", item.value});
        ASSERT_TRUE(std::holds_alternative<Config>(parsed)) << item.value;
        EXPECT_EQ(std::get<Config>(parsed).redis, item.expected) << item.value;
    }
    auto defaults = parseArguments({"--listen", "127.0.0.1:0", "--cert", "c", "--key", "k"});
    EXPECT_FALSE(std::get<Config>(defaults).redis) << "the store is this process's memory by default";
}

TEST(RelayArguments, HelpWinsOverEverythingElse) {
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parseArguments({"--max-queue", "0", "--help"})));
}

TEST(RelayArguments, UnusableArgumentsNameTheProblem) {
    const std::vector<std::string> base = {"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k"};
    struct Case {
        std::vector<std::string> extra;
        bool dropBase;
        std::string mentions;
    };
    const std::vector<Case> cases = {
        {{}, true, "--listen is required"},
        {{"--listen", "127.0.0.1:1", "--cert", "c"}, true, "--key is required"},
        {{"--bogus", "1"}, false, "unknown argument"},
        {{"--max-queue"}, false, "needs a value"},
        {{"--max-queue", "0"}, false, "--max-queue"},
        {{"--max-queue", "-1"}, false, "--max-queue"},
        {{"--max-queue", "12x"}, false, "--max-queue"},
        {{"--retention", "0"}, false, "--retention"},
        {{"--request-lifetime", "36"}, false, "--request-lifetime"},
        {{"--client-timeout", "0"}, false, "--client-timeout"},
        {{"--metrics", "9100"}, false, "--metrics"},
        {{"--metrics", "::1:9100"}, false, "--metrics"},
        {{"--metrics", "[::1]"}, false, "--metrics"},
        {{"--metrics", "host:65536"}, false, "--metrics"},
        {{"--max-queue", "1", "--max-queue", "2"}, false, "more than once"},
        {{"--max-body", "2097153"}, false, "--max-body"},
        {{"--store", "redis"}, false, "--store"},
        {{"--store", "redis://127.0.0.1"}, false, "--store"},
        {{"--store", "redis://127.0.0.1:0"}, false, "--store"},
        {{"--store", "redis://127.0.0.1:6379/x"}, false, "--store"},
        {{"--store", "unix:relative.sock"}, false, "--store"},
        {{"--store", "unix:"}, false, "--store"},
        {{"--store", "redis://:@127.0.0.1:6379"}, false, "--store"},
        {{"--store", "redis://:pa%zzss@127.0.0.1:6379"}, false, "--store"},
        {{"--ipv6-prefix", "0"}, false, "--ipv6-prefix"},
        {{"--ipv6-prefix", "129"}, false, "--ipv6-prefix"},
        {{"--max-body-memory", "1048576"}, false, "--max-body-memory"},
        {{"--max-pairing-bytes", "1000"}, false, "--max-pairing-bytes"},
        {{"--max-posts-per-minute", "0"}, false, "--max-posts-per-minute"},
    };
    for (const Case& item : cases) {
        std::vector<std::string> arguments = item.dropBase ? std::vector<std::string>{} : base;
        arguments.insert(arguments.end(), item.extra.begin(), item.extra.end());
        auto parsed = parseArguments(arguments);
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << item.mentions;
        EXPECT_NE(std::get<UsageError>(parsed).message.find(item.mentions), std::string::npos)
            << std::get<UsageError>(parsed).message;
    }
    // A URL with a password is never repeated in the message, which reaches terminals and logs.
    auto secret = parseArguments({"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--store",
                                  "redis://:hunter2@127.0.0.1:0"});
    ASSERT_TRUE(std::holds_alternative<UsageError>(secret));
    EXPECT_EQ(std::get<UsageError>(secret).message.find("hunter2"), std::string::npos);
}

// ---- sources and their limits ----

TEST(RelaySources, IPv6AddressesCountPerPrefixAndIPv4PerAddress) {
    auto key = [](const char* text, unsigned prefix = 64) {
        return sourceKey(boost::asio::ip::make_address(text), prefix);
    };
    struct Case {
        const char* a;
        const char* b;
        unsigned prefix;
        bool same;
    };
    const std::vector<Case> cases = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", 64, true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", 64, false},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", 48, true},
        {"2001:db8:1:2::1", "2001:db8:1:2::2", 128, false},
        {"2001:db8:1:2::1", "2001:db8:1:2:8000::", 65, false},
        {"2001:db8:1:2::1", "2001:db8:1:2:7fff::", 65, true},
        {"192.0.2.1", "::ffff:192.0.2.1", 64, true},
        {"192.0.2.1", "192.0.2.2", 64, false},
        {"192.0.2.1", "c000:201::", 32, false}, // the same first bytes, but one is IPv4
    };
    for (const Case& item : cases)
        EXPECT_EQ(key(item.a, item.prefix) == key(item.b, item.prefix), item.same)
            << item.a << " " << item.b << " /" << item.prefix;

    // The whole /64 shares the per-address cap: 200 addresses of one prefix cannot take 200 slots.
    Metrics metrics;
    ConnectionLimiter limiter(20'000, 100, metrics, 64, 2);
    std::vector<ConnectionLimiter::Admission> held;
    for (int i = 1; i <= 200; ++i) {
        auto admitted = limiter.admit(boost::asio::ip::make_address("2001:db8:1:2::" + std::to_string(i)));
        if (admitted)
            held.push_back(std::move(*admitted));
    }
    EXPECT_EQ(held.size(), 100u);
    EXPECT_TRUE(limiter.admit(boost::asio::ip::make_address("2001:db8:1:3::1")));

    // Desktop connections per source, given back with the connection.
    EXPECT_TRUE(held[0].becomeReceiver());
    EXPECT_TRUE(held[1].becomeReceiver());
    EXPECT_FALSE(held[2].becomeReceiver());
    held.erase(held.begin());
    EXPECT_TRUE(held[1].becomeReceiver());
}

TEST(RelaySources, WritesAreRateLimitedAndNewPairingsCountedPerHour) {
    SourceLimits limits({6, 2});
    auto start = std::chrono::steady_clock::time_point() + 1000h;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(limits.takeWrite("a", start).count(), 0) << "the burst is a minute's rate";
    EXPECT_EQ(limits.takeWrite("a", start), 10s) << "one call per 10 s at 6 a minute";
    EXPECT_EQ(limits.takeWrite("b", start).count(), 0) << "another source has its own bucket";
    EXPECT_EQ(limits.takeWrite("a", start + 10s).count(), 0);
    EXPECT_GT(limits.takeWrite("a", start + 10s).count(), 0);

    EXPECT_EQ(limits.newPairingWait("a", start).count(), 0);
    limits.pairingCreated("a", start);
    limits.pairingCreated("a", start + 20min);
    EXPECT_EQ(limits.newPairingWait("a", start + 30min), 1800s) << "until the first leaves the hour";
    EXPECT_EQ(limits.newPairingWait("a", start + 60min).count(), 0);
    EXPECT_EQ(limits.newPairingWait("b", start + 30min).count(), 0);

    limits.prune(start + 90min);
    EXPECT_EQ(limits.sources(), 0u) << "sources with a full bucket and nothing made within the hour are forgotten";
}

TEST(RelayServing, AnAllocationFailureEndsOnlyTheWorkThatRanOutOfMemory) {
    boost::asio::io_context io;
    bool laterWorkRan = false;
    auto session = std::make_shared<int>(0);
    std::weak_ptr<int> watched = session;
    boost::asio::post(io, [held = std::move(session)] { throw std::bad_alloc(); });
    boost::asio::post(io, [&] { laterWorkRan = true; });
    runServingThroughAllocationFailures(io);
    EXPECT_TRUE(laterWorkRan);
    EXPECT_TRUE(watched.expired()) << "what the failed handler held (its connection) is released";
}

// ---- authentication ----

TEST(RelayAuth, InstallationIDIsTheStartOfTheTokensSHA256) {
    // SHA-256("abc"), FIPS 180-2 appendix B.1: ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 ...
    EXPECT_EQ(installationIDOf("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(RelayAuth, OnlyTheBearerOfTheMatchingTokenPasses) {
    const std::string id = installationIDOf("secret-token");
    struct Case {
        const char* authorization;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"Bearer secret-token", true},
        {"bearer secret-token", true},
        {"BEARER  secret-token ", true},
        {"Bearer SECRET-TOKEN", false},
        {"Bearer secret-toke", false},
        {"Bearer secret-token0", false},
        {"Bearer ", false},
        {"Bearer", false},
        {"secret-token", false},
        {"Basic secret-token", false},
        {"", false},
        {"Bearersecret-token", false},
    };
    for (const Case& item : cases)
        EXPECT_EQ(isAuthorized(item.authorization, id), item.passes) << "\"" << item.authorization << "\"";
    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(isAuthorized("Bearer secret-token", upper)) << "ids are lower-case hex";
    EXPECT_FALSE(isAuthorized("Bearer secret-token", id.substr(0, 31)));
}

// ---- paths and wire checks ----

TEST(RelayRoutes, EachPathAndWhatIsNotOne) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string base = "/v1/" + id + "/";
    struct Case {
        std::string target;
        std::optional<Route> route;
    };
    const std::vector<Case> cases = {
        {"/healthz", Route{Call::healthz, {}, {}}},
        {base + "messages", Route{Call::messages, id, {}}},
        {base + "messages?x=1", Route{Call::messages, id, {}}},
        {base + "messages/AB-12/receipt", Route{Call::receipt, id, "AB-12"}},
        {base + "messages/a%3Ab/receipt", Route{Call::receipt, id, "a:b"}},
        {base + "status", Route{Call::status, id, {}}},
        {base + "requests", Route{Call::requests, id, {}}},
        {base + "requests/current", Route{Call::currentRequest, id, {}}},
        {base + "requests/r1/claim", Route{Call::claim, id, "r1"}},
        {base + "devices", Route{Call::devices, id, {}}},
        {base + "connect", Route{Call::connect, id, {}}},
        {"/", std::nullopt},
        {"/v1/", std::nullopt},
        {"/v1/" + id, std::nullopt},
        {base, std::nullopt},
        {base + "status/", std::nullopt},
        {base + "messages//receipt", std::nullopt},
        {base + "messages/a%2Fb/receipt", std::nullopt},
        {base + "messages/a%zz/receipt", std::nullopt},
        {base + "requests/r1", std::nullopt},
        {"/relay/v1/" + id + "/status", std::nullopt},
        {"/v2/" + id + "/status", std::nullopt},
    };
    for (const Case& item : cases)
        EXPECT_EQ(parseRoute(item.target), item.route) << item.target;
}

TEST(RelayWire, Base64IdsAndBodies) {
    for (const char* good : {"", "aGVsbG8=", "aGVsbA==", "aGVs", "+/+/"})
        EXPECT_TRUE(isStrictBase64(good)) << good;
    for (const char* bad : {"aGVsbG8", "aGVsbG8=\n", "aGV sbG8=", "a===", "aGVs-_==", "aG=s"})
        EXPECT_FALSE(isStrictBase64(bad)) << bad;

    EXPECT_TRUE(isMessageID("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
    EXPECT_TRUE(isMessageID(std::string(128, 'a')));
    for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a/b"), std::string("a b"),
                            std::string("a\"b"), std::string("a%20")})
        EXPECT_FALSE(isMessageID(bad)) << bad;

    EXPECT_TRUE(parseObject(R"({"id":"x","payload":{"a":[1]}})"));
    for (const char* bad : {"", "[]", "\"x\"", "{", R"({"a":[[[[[[1]]]]]]})", "{} {}"})
        EXPECT_FALSE(parseObject(bad)) << bad;
}

// ---- the stores: each test runs on the memory store and on Redis, which must behave the same ----

WallTime at(std::int64_t seconds) {
    return WallTime(std::chrono::seconds(1'800'000'000 + seconds));
}

class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    StoreTest() {
        if (GetParam() == "redis")
            redis = std::make_unique<relaytest::RedisServer>(folder.path());
        useLimits(limits());
    }

    /// A store of the test's kind with `chosen` limits, in place of the one made with the usual ones.
    void useLimits(const StoreLimits& chosen) {
        if (!redis) {
            store = std::make_unique<MemoryStore>(chosen);
            return;
        }
        RedisAddress address;
        address.socketPath = redis->socketPath().string();
        RedisStoreOptions options;
        options.limits = chosen;
        options.presence = 1000s; // longer than the tests' times: a receiver only leaves by disconnecting
        store = std::make_unique<RedisStore>(io.get_executor(), address, options);
    }

    void setMaxMemory(const char* value) {
        std::string command = "/usr/bin/redis-cli -s " + redis->socketPath().string() + " CONFIG SET maxmemory " +
                              value + " >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    static StoreLimits limits() {
        StoreLimits limits;
        limits.maxQueue = 3;
        limits.retention = 100s;
        limits.maxBytes = 10'000;
        limits.maxReceiptsPerPairing = 2;
        limits.maxDevicesPerPairing = 2;
        limits.maxRequestsPerPairing = 3;
        return limits;
    }

    // Runs one store call to its answer; the answer never comes inside the call itself.
    template <class T, class Call> T ask(Call call) {
        std::optional<T> answer;
        call(Reply<Outcome<T>>(io.get_executor(), [&](Outcome<T> outcome) {
            ASSERT_TRUE(outcome.ok());
            answer = *outcome;
        }));
        EXPECT_FALSE(answer) << "answered inside the call";
        auto deadline = std::chrono::steady_clock::now() + 5s;
        io.restart();
        while (!answer && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(100ms);
        EXPECT_TRUE(answer);
        return answer.value_or(T{});
    }

    KeepResult keep(const std::string& pairing, const std::string& id, const std::string& payload,
                    WallTime now = at(0)) {
        return ask<KeepResult>([&](auto reply) { store->keepMessage(pairing, id, payload, now, NewPairing::allowed, std::move(reply)); });
    }
    HeldMessages held(const std::string& pairing, std::uint64_t after = 0, std::size_t count = 100,
                      std::size_t bytes = 100'000) {
        return ask<HeldMessages>(
            [&](auto reply) { store->messagesAfter(pairing, after, count, bytes, std::move(reply)); });
    }
    bool acknowledge(const std::string& pairing, const std::string& id, const std::string& receipt,
                     WallTime now = at(0)) {
        return ask<Acknowledged>([&](auto reply) { store->acknowledge(pairing, id, receipt, now, std::move(reply)); })
            .kept;
    }
    ReceiptLookup receipt(const std::string& pairing, const std::string& id) {
        return ask<ReceiptLookup>([&](auto reply) { store->receipt(pairing, id, std::move(reply)); });
    }
    PairingStatus status(const std::string& pairing) {
        return ask<PairingStatus>([&](auto reply) { store->status(pairing, at(0), std::move(reply)); });
    }
    ExpiredRequests expire(WallTime now) {
        return ask<ExpiredRequests>([&](auto reply) { store->expire(now, std::move(reply)); });
    }
    StoreCounts counts() {
        return ask<StoreCounts>([&](auto reply) { store->counts(std::move(reply)); });
    }
    std::vector<std::string> heldIDs(const std::string& pairing) {
        std::vector<std::string> ids;
        for (const auto& message : held(pairing).messages)
            ids.push_back(message.id);
        return ids;
    }

    testsupport::TempDir folder;
    std::unique_ptr<relaytest::RedisServer> redis;
    boost::asio::io_context io;
    std::unique_ptr<Store> store;
};

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

TEST_P(StoreTest, MessagesAreHeldInOrderPerPairingUpToTheQueueLimit) {
    EXPECT_EQ(keep("p", "m1", "AAAA").kind, KeepResult::Kind::kept);
    EXPECT_EQ(keep("p", "m2", "BBBB").kind, KeepResult::Kind::kept);
    EXPECT_EQ(keep("q", "m1", "CCCC").kind, KeepResult::Kind::kept);
    EXPECT_EQ(keep("p", "M1", "DDDD").kind, KeepResult::Kind::alreadyKept) << "ids compare in lower case";
    EXPECT_EQ(keep("p", "m3", "EEEE").kind, KeepResult::Kind::kept);
    EXPECT_EQ(keep("p", "m4", "FFFF").kind, KeepResult::Kind::queueFull);

    EXPECT_EQ(heldIDs("p"), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(heldIDs("q"), (std::vector<std::string>{"m1"}));
    EXPECT_EQ(held("p").messages.front().payload, "AAAA");
    EXPECT_EQ(status("p").queued, 3u);

    // A reader continues after the last sequence number it got, within its count and byte limits.
    auto first = held("p", 0, 1);
    ASSERT_EQ(first.messages.size(), 1u);
    EXPECT_TRUE(first.more);
    auto rest = held("p", first.messages.back().sequence, 100, 5);
    ASSERT_EQ(rest.messages.size(), 1u) << "only one message fits 5 bytes";
    EXPECT_EQ(rest.messages.front().id, "m2");
    EXPECT_TRUE(rest.more);
    EXPECT_FALSE(held("p", rest.messages.back().sequence).more);
}

TEST_P(StoreTest, AnAcknowledgementTurnsTheMessageIntoAReceipt) {
    keep("p", "Msg", "AAAA");
    EXPECT_EQ(receipt("p", "msg").kind, ReceiptLookup::Kind::pending);
    EXPECT_FALSE(acknowledge("p", "other", "UkVD")) << "an id that is not held";
    EXPECT_FALSE(acknowledge("q", "msg", "UkVD")) << "another pairing's message";
    EXPECT_EQ(receipt("q", "msg").kind, ReceiptLookup::Kind::unknown);

    EXPECT_TRUE(acknowledge("p", "MSG", "UkVD"));
    auto ready = receipt("p", "Msg");
    EXPECT_EQ(ready.kind, ReceiptLookup::Kind::ready);
    EXPECT_EQ(ready.receipt, "UkVD");
    EXPECT_EQ(status("p").queued, 0u);
    EXPECT_TRUE(held("p").messages.empty());
    EXPECT_FALSE(acknowledge("p", "msg", "T1RIRVI=")) << "a second ack changes nothing";
    EXPECT_EQ(receipt("p", "msg").receipt, "UkVD");

    auto again = keep("p", "msg", "AAAA");
    EXPECT_EQ(again.kind, KeepResult::Kind::acknowledged) << "a repeat gets the receipt, not a second delivery";
    EXPECT_EQ(again.receipt, "UkVD");
}

TEST_P(StoreTest, ReceiptsAndBytesAreBounded) {
    for (const char* id : {"a", "b", "c"}) {
        keep("p", id, "AAAA");
        acknowledge("p", id, "UkVD");
    }
    EXPECT_EQ(receipt("p", "a").kind, ReceiptLookup::Kind::unknown) << "the oldest receipt went first";
    EXPECT_EQ(receipt("p", "c").kind, ReceiptLookup::Kind::ready);
    EXPECT_EQ(counts().receipts, 2u);

    // The last quarter of the budget is for pairings whose receiver is known.
    Generation q = ask<Generation>([&](auto reply) { store->receiverConnected("q", at(0), NewPairing::allowed, std::move(reply)); });
    ASSERT_GT(q.value, 0u);
    EXPECT_EQ(keep("q", "big", std::string(7'000, 'A')).kind, KeepResult::Kind::kept);
    EXPECT_EQ(keep("r", "more", std::string(2'000, 'A')).kind, KeepResult::Kind::storeFull);
    EXPECT_TRUE(held("r").messages.empty());
    EXPECT_LE(counts().bytes, 10'000u);
}

// Floods of tiny items, of receipts larger than their messages, and of connections with ever new tokens all
// stop at the budget: each item and each pairing costs its bookkeeping, not only its text.
TEST_P(StoreTest, EverythingHeldCountsAgainstTheBudget) {
    std::size_t kept = 0;
    while (kept < 100 && keep("p" + std::to_string(kept), "m", "AAAA").kind == KeepResult::Kind::kept)
        ++kept;
    EXPECT_GE(kept, 2u);
    EXPECT_LE(kept, 10'000u / 1'000) << "tiny messages, each in a pairing of its own, must cost what they hold";
    EXPECT_LE(counts().bytes, 10'000u);

    // Strangers stop at three quarters of the budget; a pairing whose receiver is known takes the rest.
    Generation known =
        ask<Generation>([&](auto reply) { store->receiverConnected("k", at(0), NewPairing::allowed, std::move(reply)); });
    for (int i = 0; i < 100 && keep("k", "m" + std::to_string(i), "AAAA").kind == KeepResult::Kind::kept;)
        ++i;
    (void)known;

    RemoteRequest request{"r", millisecondsSince1970(at(30)), "requested"};
    EXPECT_EQ(ask<Stored>([&](auto reply) {
                  store->createRequest("new", request, NewPairing::allowed, std::move(reply));
              }).kind,
              Stored::Kind::storeFull);
    EXPECT_EQ(ask<Stored>([&](auto reply) {
                  store->registerDevice("new", Device{"ios", "production", "t"}, at(0), NewPairing::allowed,
                                        std::move(reply));
              }).kind,
              Stored::Kind::storeFull);

    auto grown = ask<Acknowledged>(
        [&](auto reply) { store->acknowledge("p0", "m", std::string(4'000, 'R'), at(0), std::move(reply)); });
    EXPECT_FALSE(grown.kept);
    EXPECT_TRUE(grown.noRoom) << "the waiting post can still be answered";
    EXPECT_EQ(receipt("p0", "m").kind, ReceiptLookup::Kind::pending) << "the message stays held for a later ack";
    EXPECT_TRUE(acknowledge("p0", "m", "UkVD")) << "a receipt no larger than its message always fits";

    auto connect = [&](const std::string& pairing) {
        return ask<Generation>([&](auto reply) { store->receiverConnected(pairing, at(1), NewPairing::allowed, std::move(reply)); });
    };
    Generation x = connect("x");
    Generation y = connect("y");
    ASSERT_GT(counts().bytes, 10'000u) << "connections are admitted by their own limits, even over the budget";
    std::size_t pairings = counts().pairings;
    ask<Done>([&](auto reply) { store->receiverDisconnected("y", y, at(2), std::move(reply)); });
    EXPECT_FALSE(status("y").lastSeen) << "a full store keeps no last-seen time";
    EXPECT_EQ(counts().pairings, pairings - 1);
    EXPECT_TRUE(status("x").receiverConnected);
    (void)x;
}

// A made-up token is a pairing: one pairing's messages have a budget of their own, smaller while its receiver
// has never been there, and a store told to make no new pairing keeps nothing for one it does not hold.
TEST_P(StoreTest, APairingHasAByteBudgetAndNewPairingsCanBeRefused) {
    StoreLimits roomy = limits();
    roomy.maxBytes = 1024 * 1024;
    roomy.maxQueue = 100;
    roomy.maxPairingBytes = 16 * 1024;
    useLimits(roomy);
    const std::string payload(1'500, 'A'); // 2 KiB with its bookkeeping
    auto keepIn = [&](const std::string& pairing) {
        return ask<KeepResult>([&](auto reply) {
            store->keepMessage(pairing, "m" + std::to_string(counts().keptMessages), payload, at(0),
                               NewPairing::allowed, std::move(reply));
        });
    };
    // 16 KiB for a pairing whose receiver is known, 2 KiB for one whose receiver never connected.
    KeepResult first = keepIn("stranger");
    EXPECT_EQ(first.kind, KeepResult::Kind::kept) << "a pairing holding nothing always takes one";
    EXPECT_TRUE(first.createdPairing);
    EXPECT_EQ(keepIn("stranger").kind, KeepResult::Kind::pairingFull);

    ask<Generation>([&](auto reply) { store->receiverConnected("known", at(0), NewPairing::allowed, std::move(reply)); });
    int kept = 0;
    for (KeepResult result = keepIn("known"); result.kind == KeepResult::Kind::kept; result = keepIn("known"))
        ++kept;
    EXPECT_EQ(kept, 8) << "16 KiB hold eight messages of 2 KiB";
    EXPECT_FALSE(keepIn("known").createdPairing);

    auto refusedKeep = ask<KeepResult>([&](auto reply) {
        store->keepMessage("new", "m", "AAAA", at(0), NewPairing::refused, std::move(reply));
    });
    EXPECT_EQ(refusedKeep.kind, KeepResult::Kind::newPairingRefused);
    RemoteRequest request{"r", millisecondsSince1970(at(30)), "requested"};
    EXPECT_EQ(ask<Stored>([&](auto reply) {
                  store->createRequest("new", request, NewPairing::refused, std::move(reply));
              }).kind,
              Stored::Kind::newPairingRefused);
    EXPECT_EQ(ask<Stored>([&](auto reply) {
                  store->registerDevice("new", Device{"ios", "production", "t"}, at(0), NewPairing::refused,
                                        std::move(reply));
              }).kind,
              Stored::Kind::newPairingRefused);
    EXPECT_EQ(ask<Generation>([&](auto reply) {
                  store->receiverConnected("new", at(0), NewPairing::refused, std::move(reply));
              }).value,
              0u);
    EXPECT_EQ(status("new").queued, 0u);
    EXPECT_EQ(counts().pairings, 2u) << "nothing was made for the refused pairing";
    // A pairing the store holds takes more even when new ones are refused.
    auto stored = ask<Stored>([&](auto reply) {
        store->createRequest("known", request, NewPairing::refused, std::move(reply));
    });
    EXPECT_EQ(stored.kind, Stored::Kind::stored);
    EXPECT_FALSE(stored.createdPairing);
}

// Made-up pairings, whose receivers never connect, cannot take the last quarter of the budget.
TEST_P(StoreTest, TheLastQuarterIsKeptForPairingsWhoseReceiverIsKnown) {
    Generation connected =
        ask<Generation>([&](auto reply) { store->receiverConnected("known", at(0), NewPairing::allowed, std::move(reply)); });
    ask<Done>([&](auto reply) { store->receiverDisconnected("known", connected, at(1), std::move(reply)); });
    ASSERT_TRUE(status("known").lastSeen);
    int strangers = 0;
    while (strangers < 100 && keep("s" + std::to_string(strangers), "m", "AAAA").kind == KeepResult::Kind::kept)
        ++strangers;
    EXPECT_LE(counts().bytes, 7'500u) << "strangers took the reserve";
    EXPECT_GT(counts().bytes, 7'500u - 1'200u) << "strangers were refused too early";
    EXPECT_EQ(keep("known", "m1", std::string(1'000, 'A')).kind, KeepResult::Kind::kept);
    EXPECT_EQ(keep("known", "m2", std::string(1'000, 'A')).kind, KeepResult::Kind::kept);
    EXPECT_GT(counts().bytes, 7'500u) << "a known pairing may use the reserve";
    EXPECT_LE(counts().bytes, 10'000u);
}

// An ack frees the message it answers; it is taken when the store is full, Redis at its maxmemory included.
TEST_P(StoreTest, AnAckIsTakenWhenTheStoreIsFull) {
    std::size_t kept = 0;
    while (kept < 100 && keep("p" + std::to_string(kept), "m", std::string(400, 'A')).kind == KeepResult::Kind::kept)
        ++kept;
    ASSERT_EQ(keep("late", "m", std::string(400, 'A')).kind, KeepResult::Kind::storeFull);
    if (redis) {
        setMaxMemory("1");
        ASSERT_EQ(keep("p0", "m2", "AAAA").kind, KeepResult::Kind::storeFull) << "Redis should refuse writes";
    }
    EXPECT_TRUE(acknowledge("p0", "m", std::string(300, 'R')));
    EXPECT_EQ(receipt("p0", "m").kind, ReceiptLookup::Kind::ready);
    EXPECT_TRUE(heldIDs("p0").empty());
    if (redis)
        setMaxMemory("0");
}

TEST_P(StoreTest, EverythingExpiresAndThePairingIsForgotten) {
    keep("p", "old", "AAAA", at(0));
    keep("p", "acked", "BBBB", at(0));
    acknowledge("p", "acked", "UkVD", at(50));
    keep("p", "new", "CCCC", at(60));
    ask<Stored>([&](auto reply) {
        store->registerDevice("p", Device{"ios", "sandbox", "tok"}, at(0), NewPairing::allowed, std::move(reply));
    });
    RemoteRequest request{"r", millisecondsSince1970(at(120)), "accepted"};
    ask<Stored>([&](auto reply) { store->createRequest("p", request, NewPairing::allowed, std::move(reply)); });

    EXPECT_TRUE(expire(at(99)).requests.empty());
    EXPECT_EQ(heldIDs("p"), (std::vector<std::string>{"old", "new"}));
    expire(at(100));
    EXPECT_EQ(heldIDs("p"), (std::vector<std::string>{"new"}));
    EXPECT_EQ(receipt("p", "acked").kind, ReceiptLookup::Kind::ready) << "kept for the retention after its ack";
    expire(at(150));
    EXPECT_EQ(receipt("p", "acked").kind, ReceiptLookup::Kind::unknown);
    expire(at(160));
    auto left = counts();
    EXPECT_EQ(left.keptMessages + left.receipts + left.devices + left.requests + left.bytes + left.pairings, 0u);
}

TEST_P(StoreTest, RequestsAreClaimedOnceAndReportedWhenTheyExpireUnclaimed) {
    auto create = [&](const std::string& id, WallTime expires) {
        RemoteRequest request{id, millisecondsSince1970(expires), "requested"};
        EXPECT_EQ(ask<Stored>([&](auto reply) {
                      store->createRequest("p", request, NewPairing::allowed, std::move(reply));
                  }).kind,
                  Stored::Kind::stored);
    };
    auto current = [&](WallTime now) {
        return ask<CurrentRequest>([&](auto reply) { store->currentRequest("p", now, std::move(reply)); }).request;
    };
    auto claim = [&](const std::string& id, WallTime now) {
        return ask<ClaimResult>([&](auto reply) { store->claimRequest("p", id, now, std::move(reply)); });
    };
    create("r1", at(30));
    create("r2", at(40));
    ASSERT_TRUE(current(at(0)));
    EXPECT_EQ(current(at(0))->id, "r2") << "the newest open request";
    EXPECT_EQ(current(at(35))->id, "r2");
    EXPECT_EQ(claim("R2", at(1)).kind, ClaimResult::Kind::claimed);
    EXPECT_EQ(claim("r2", at(1)).request.state, "") << "nothing to report to a second claimant";
    EXPECT_EQ(claim("r2", at(2)).kind, ClaimResult::Kind::alreadyClaimed);
    EXPECT_EQ(current(at(2))->id, "r1");
    EXPECT_EQ(claim("r1", at(30)).kind, ClaimResult::Kind::unknown) << "expired at its expiresAt";
    EXPECT_EQ(claim("nope", at(0)).kind, ClaimResult::Kind::unknown);
    EXPECT_EQ(ask<ClaimResult>([&](auto reply) { store->claimRequest("q", "r1", at(0), std::move(reply)); }).kind,
              ClaimResult::Kind::unknown)
        << "another pairing's request";

    auto expired = expire(at(40)).requests;
    ASSERT_EQ(expired.size(), 1u) << "only the unclaimed one is reported";
    EXPECT_EQ(expired.front().first, "p");
    EXPECT_EQ(expired.front().second.id, "r1");
    EXPECT_EQ(expired.front().second.state, "expired");
    EXPECT_TRUE(expire(at(41)).requests.empty());
    EXPECT_FALSE(current(at(0)));
    EXPECT_EQ(counts().bytes, 0u) << "a claimed request must give back what it cost";
}

TEST_P(StoreTest, OnlyTheLatestReceiverConnectionCountsAsPresent) {
    auto connect = [&](WallTime now) {
        return ask<Generation>([&](auto reply) { store->receiverConnected("p", now, NewPairing::allowed, std::move(reply)); });
    };
    auto disconnect = [&](Generation generation, WallTime now) {
        ask<Done>([&](auto reply) { store->receiverDisconnected("p", generation, now, std::move(reply)); });
    };
    EXPECT_FALSE(status("p").receiverConnected);
    EXPECT_FALSE(status("p").lastSeen);
    auto seen = [&](Generation generation) {
        return ask<bool>([&](auto reply) { store->receiverSeen("p", generation, at(2), std::move(reply)); });
    };
    Generation first = connect(at(1));
    Generation second = connect(at(2));
    EXPECT_GT(second.value, first.value);
    EXPECT_FALSE(seen(first)) << "the older connection must learn that it was replaced";
    EXPECT_TRUE(seen(second));
    disconnect(first, at(3));
    EXPECT_TRUE(status("p").receiverConnected) << "the replaced connection's end does not unseat the newer one";
    EXPECT_EQ(keep("p", "m", "AAAA").receiverConnected, true);
    disconnect(second, at(4));
    auto after = status("p");
    EXPECT_FALSE(after.receiverConnected);
    EXPECT_EQ(after.lastSeen, millisecondsSince1970(at(4)));
    EXPECT_EQ(keep("p", "n", "AAAA").receiverConnected, false);
}

TEST_P(StoreTest, DevicesAreKeptByTokenAndBounded) {
    auto add = [&](const char* token) {
        return ask<Stored>([&](auto reply) {
                   store->registerDevice("p", Device{"ios", "production", token}, at(0), NewPairing::allowed,
                                         std::move(reply));
               }).kind == Stored::Kind::stored;
    };
    EXPECT_TRUE(add("a"));
    EXPECT_TRUE(add("a"));
    EXPECT_EQ(counts().devices, 1u) << "the same token again refreshes it";
    EXPECT_TRUE(add("b"));
    EXPECT_TRUE(add("c"));
    EXPECT_EQ(counts().devices, 2u);
}

// A relay process that dies says nothing: its receiver stops counting as connected once it has been silent for
// the presence time, and when it was last heard from is kept.
class RedisStoreTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Stores, RedisStoreTest, ::testing::Values("redis"),
                         [](const auto& info) { return info.param; });

TEST_P(RedisStoreTest, AReceiverWhoseProcessDiedStopsCountingAsConnected) {
    Generation generation =
        ask<Generation>([&](auto reply) { store->receiverConnected("p", at(0), NewPairing::allowed, std::move(reply)); });
    EXPECT_TRUE(ask<bool>([&](auto reply) { store->receiverSeen("p", generation, at(500), std::move(reply)); }));
    expire(at(1499));
    EXPECT_TRUE(status("p").receiverConnected) << "heard from at 500, so present until 1500";
    expire(at(1500));
    auto after = status("p");
    EXPECT_FALSE(after.receiverConnected);
    EXPECT_EQ(after.lastSeen, millisecondsSince1970(at(500)));
    EXPECT_FALSE(ask<bool>([&](auto reply) { store->receiverSeen("p", generation, at(1501), std::move(reply)); }))
        << "a connection that lapsed does not hold the pairing again";
    expire(at(1600));
    EXPECT_EQ(counts().pairings, 0u) << "the last-seen time goes after the retention (100 s)";
}

// Redis answering a long queue of calls is busy, not stuck: the connection stays. Redis answering nothing for
// longer than the command timeout is stuck, and the connection is dropped.
TEST(RedisClientWatchdog, ABusyRedisKeepsItsConnectionAndAStuckOneLosesIt) {
    testsupport::TempDir folder;
    relaytest::RedisServer redis(folder.path());
    boost::asio::io_context io;
    RedisAddress address;
    address.socketPath = redis.socketPath().string();
    RedisClient::Options options;
    options.commandTimeout = 100ms;
    RedisClient client(io.get_executor(), address, "store", options);
    auto runUntil = [&](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(10ms);
        }
    };
    runUntil([&] { return client.connected(); });
    ASSERT_TRUE(client.connected());

    // About 30 µs each in Redis: the last is answered well after the first was sent.
    const std::string work = "local x = 0 for i = 1, 3000 do x = x + i end return x";
    const int calls = 30'000;
    int answered = 0, failed = 0;
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        client.command({"EVAL", work, "0"}, [&](std::optional<RedisReply> reply) {
            (reply && !reply->isError() ? answered : failed)++;
        });
    runUntil([&] { return answered + failed == calls; });
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(failed, 0) << "a busy Redis was taken for a stuck one";
    EXPECT_GT(took, 2 * options.commandTimeout) << "too little work to keep Redis busy past the timeout";

    const std::string stall = "local s = redis.call('TIME') local t = s "
                              "while (t[1] - s[1]) * 1000000 + (t[2] - s[2]) < 2000000 do t = redis.call('TIME') end "
                              "return 1";
    std::optional<bool> replied;
    client.command({"EVAL", stall, "0"}, [&](std::optional<RedisReply> reply) { replied = reply.has_value(); });
    runUntil([&] { return replied.has_value(); });
    ASSERT_TRUE(replied.has_value());
    EXPECT_FALSE(*replied) << "a Redis that answered nothing for 2 s kept its connection";
}

TEST(RedisBusEvents, EveryEventTravelsUnchanged) {
    const std::vector<BusEvent> events = {
        MessagesWaiting{"p1", std::nullopt, false},
        MessagesWaiting{"p1", KeptNow{18'000'000'000'000'000'001ull, 7, "Id-1", "UEFZ"}, false},
        ReceiptReady{"p2", "id-1", "UkVD", false},
        RequestChanged{"p3", RemoteRequest{"r1", 1'800'000'000'123, "accepted"}},
        ReceiverTookOver{"p4", 18'000'000'000'000'000'000ull},
    };
    for (const BusEvent& event : events) {
        auto decoded = RedisBus::decode(RedisBus::encode(event, "me"));
        ASSERT_TRUE(decoded) << RedisBus::encode(event, "me");
        EXPECT_EQ(decoded->first, "me");
        EXPECT_EQ(decoded->second.index(), event.index());
        EXPECT_EQ(RedisBus::encode(decoded->second, "me"), RedisBus::encode(event, "me"));
    }
    for (const char* text :
         {"", "{}", "[1]", R"(x [1])", R"( {"k":"messages","p":"p"})", R"(x {"k":"messages"})",
          R"(x {"k":"receipt","p":"p"})", R"(x {"k":"receiver","p":"p","g":-1})", R"(x {"k":"other","p":"p"})",
          R"(x {"k":"request","p":"p","q":{"id":"r","state":"requested"}})",
          R"(x {"k":"messages","p":"p","s":"5","v":"5","i":"m","d":"UEFZ"})",
          R"(x {"k":"messages","p":"p","s":"5","i":"m","d":"UEFZ"})",
          R"(x {"k":"messages","p":"p","s":"x5","v":"1","i":"m","d":"UEFZ"})"})
        EXPECT_FALSE(RedisBus::decode(text)) << text;
}

// ---- the relay, with fake receiver links ----

class FakeLink : public ReceiverLink {
public:
    void send(std::string frame) override { frames.push_back(std::move(frame)); }
    void close(CloseCause cause) override { closedWith = cause; }
    std::size_t queuedBytes() const override { return 0; }
    std::size_t queuedFrames() const override { return 0; }

    std::vector<JSON> framesOfType(const std::string& type) const {
        std::vector<JSON> found;
        for (const auto& frame : frames) {
            auto object = parseObject(frame);
            if (object && stringMember(*object, "type") == type)
                found.push_back(*object);
        }
        return found;
    }

    std::vector<std::string> frames;
    std::optional<CloseCause> closedWith;
};

// The memory store, or no store at all: while `down`, every call answers as a shared store that cannot be
// reached does.
class SwitchableStore final : public Store {
public:
    explicit SwitchableStore(StoreLimits limits) : inner_(limits) {}
    bool down = false;
    std::size_t acknowledgements = 0; ///< calls made, answered or not
    std::size_t sightings = 0;

    void keepMessage(std::string pairing, std::string id, std::string payload, WallTime now, NewPairing newPairing,
                     Reply<Outcome<KeepResult>> reply) override {
        down ? reply(Outcome<KeepResult>::unavailable())
             : inner_.keepMessage(pairing, id, payload, now, newPairing, reply);
    }
    void messagesAfter(std::string pairing, std::uint64_t after, std::size_t maxCount, std::size_t maxBytes,
                       Reply<Outcome<HeldMessages>> reply) override {
        down ? reply(Outcome<HeldMessages>::unavailable())
             : inner_.messagesAfter(pairing, after, maxCount, maxBytes, reply);
    }
    void acknowledge(std::string pairing, std::string id, std::string receipt, WallTime now,
                     Reply<Outcome<Acknowledged>> reply) override {
        ++acknowledgements;
        down ? reply(Outcome<Acknowledged>::unavailable()) : inner_.acknowledge(pairing, id, receipt, now, reply);
    }
    void receipt(std::string pairing, std::string id, Reply<Outcome<ReceiptLookup>> reply) override {
        down ? reply(Outcome<ReceiptLookup>::unavailable()) : inner_.receipt(pairing, id, reply);
    }
    void status(std::string pairing, WallTime now, Reply<Outcome<PairingStatus>> reply) override {
        down ? reply(Outcome<PairingStatus>::unavailable()) : inner_.status(pairing, now, reply);
    }
    void createRequest(std::string pairing, RemoteRequest request, NewPairing newPairing,
                       Reply<Outcome<Stored>> reply) override {
        down ? reply(Outcome<Stored>::unavailable()) : inner_.createRequest(pairing, request, newPairing, reply);
    }
    void currentRequest(std::string pairing, WallTime now, Reply<Outcome<CurrentRequest>> reply) override {
        down ? reply(Outcome<CurrentRequest>::unavailable()) : inner_.currentRequest(pairing, now, reply);
    }
    void claimRequest(std::string pairing, std::string id, WallTime now, Reply<Outcome<ClaimResult>> reply) override {
        down ? reply(Outcome<ClaimResult>::unavailable()) : inner_.claimRequest(pairing, id, now, reply);
    }
    void registerDevice(std::string pairing, Device device, WallTime now, NewPairing newPairing,
                        Reply<Outcome<Stored>> reply) override {
        down ? reply(Outcome<Stored>::unavailable()) : inner_.registerDevice(pairing, device, now, newPairing, reply);
    }
    void receiverConnected(std::string pairing, WallTime now, NewPairing newPairing,
                           Reply<Outcome<Generation>> reply) override {
        down ? reply(Outcome<Generation>::unavailable()) : inner_.receiverConnected(pairing, now, newPairing, reply);
    }
    void receiverSeen(std::string pairing, Generation generation, WallTime now, Reply<Outcome<bool>> reply) override {
        ++sightings;
        down ? reply(Outcome<bool>::unavailable()) : inner_.receiverSeen(pairing, generation, now, reply);
    }
    void receiverDisconnected(std::string pairing, Generation generation, WallTime now,
                              Reply<Outcome<Done>> reply) override {
        down ? reply(Outcome<Done>::unavailable()) : inner_.receiverDisconnected(pairing, generation, now, reply);
    }
    void expire(WallTime now, Reply<Outcome<ExpiredRequests>> reply) override {
        down ? reply(Outcome<ExpiredRequests>::unavailable()) : inner_.expire(now, reply);
    }
    void counts(Reply<Outcome<StoreCounts>> reply) override {
        down ? reply(Outcome<StoreCounts>::unavailable()) : inner_.counts(reply);
    }

private:
    MemoryStore inner_;
};

class RelayLogicTest : public ::testing::Test {
protected:
    RelayLogicTest() : store(StoreLimits{}), relay(io.get_executor(), store, bus, metrics, options()) {}

    static RelayOptions options() {
        RelayOptions options;
        options.ackWait = 300ms;
        options.requestLifetime = 30s;
        return options;
    }

    static std::string pathOf(const std::string& token, const std::string& rest) {
        return "/v1/" + installationIDOf(token) + "/" + rest;
    }

    // Starts a call; the answer arrives as the io_context runs.
    std::shared_ptr<std::optional<HTTPAnswer>> start(const std::string& method, const std::string& target,
                                                     const std::string& token, std::string body = {}) {
        auto answer = std::make_shared<std::optional<HTTPAnswer>>();
        relay.handle(HTTPCall{method, target, "Bearer " + token, std::move(body), {}},
                     [answer](HTTPAnswer reply) { *answer = std::move(reply); });
        return answer;
    }

    HTTPAnswer call(const std::string& method, const std::string& target, const std::string& token,
                    std::string body = {}) {
        auto answer = start(method, target, token, std::move(body));
        runUntil([&] { return answer->has_value(); });
        EXPECT_TRUE(answer->has_value()) << method << " " << target << " got no answer";
        return answer->value_or(HTTPAnswer{0, {}, {}, {}});
    }

    void runUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 200 && !done(); ++i) {
            io.restart();
            io.run_for(10ms);
        }
    }

    void settle() {
        io.restart();
        io.poll();
    }

    std::shared_ptr<FakeLink> connect(const std::string& token) {
        auto link = std::make_shared<FakeLink>();
        link->pairing = installationIDOf(token);
        relay.receiverOpened(link);
        runUntil([&] { return link->generation.has_value() || link->closedWith.has_value(); });
        return link;
    }

    static std::string post(const std::string& id, const std::string& payload) {
        JSON body = JSON::object();
        body["id"] = id;
        body["payload"] = payload;
        return body.dump();
    }
    static std::string ack(const std::string& id, const std::string& receipt) {
        JSON frame = JSON::object();
        frame["type"] = "ack";
        frame["id"] = id;
        frame["receipt"] = receipt;
        return frame.dump();
    }

    boost::asio::io_context io;
    LocalBus bus;
    Metrics metrics;
    SwitchableStore store;
    Relay relay;
};

TEST_F(RelayLogicTest, WhileTheStoreIsDownNothingFalseIsAnsweredAndNoReceiptIsLost) {
    auto desk = connect("desk");
    auto answer = start("POST", pathOf("desk", "messages"), "desk", post("m1", "UEFZ"));
    runUntil([&] { return !desk->framesOfType("message").empty(); });
    ASSERT_EQ(desk->framesOfType("message").size(), 1u);

    store.down = true;
    relay.receiverText(desk, ack("m1", "UkVD"), {});
    runUntil([&] { return answer->has_value() && desk->closedWith.has_value(); });
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->status, 200u) << "the waiting post still gets the receipt it waited for";
    EXPECT_EQ(desk->closedWith, CloseCause::unavailable)
        << "the desktop must come back for the message, or its receipt is lost";
    relay.receiverClosed(desk);

    struct Case {
        const char* method;
        std::string target;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"POST", pathOf("desk", "messages"), post("m2", "UEFZ")},
        {"GET", pathOf("desk", "messages/m1/receipt"), ""},
        {"GET", pathOf("desk", "status"), ""},
        {"POST", pathOf("desk", "requests"), "{}"},
        {"GET", pathOf("desk", "requests/current"), ""},
        {"POST", pathOf("desk", "requests/r/claim"), "{}"},
        {"POST", pathOf("desk", "devices"), R"({"platform":"ios","environment":"production","token":"t"})"},
    };
    for (const Case& item : cases) {
        auto refused = call(item.method, item.target, "desk", item.body);
        EXPECT_EQ(refused.status, 503u) << item.method << " " << item.target;
    }
    EXPECT_EQ(connect("desk")->closedWith, CloseCause::unavailable);

    store.down = false;
    EXPECT_EQ(call("GET", pathOf("desk", "messages/m1/receipt"), "desk").status, 204u) << "not acknowledged yet";
    auto again = connect("desk");
    runUntil([&] { return !again->framesOfType("message").empty(); });
    ASSERT_EQ(again->framesOfType("message").size(), 1u);
    EXPECT_EQ(again->framesOfType("message")[0]["id"], "m1");
    relay.receiverText(again, ack("m1", "UkVD"), {});
    HTTPAnswer stored;
    runUntil([&] {
        stored = call("GET", pathOf("desk", "messages/m1/receipt"), "desk");
        return stored.status == 200u;
    });
    EXPECT_EQ(stored.status, 200u);
    EXPECT_EQ(parseObject(stored.body).value_or(JSON())["receipt"], "UkVD");
}

TEST_F(RelayLogicTest, APostReachesOnlyItsPairingsReceiverAndItsAckAnswersThePost) {
    auto desk = connect("desk");
    auto other = connect("other");
    auto answer = start("POST", pathOf("desk", "messages"), "desk", post("Msg-1", "UEFZ"));
    runUntil([&] { return !desk->framesOfType("message").empty(); });
    auto messages = desk->framesOfType("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["id"], "Msg-1");
    EXPECT_EQ(messages[0]["payload"], "UEFZ");
    EXPECT_FALSE(answer->has_value()) << "answered before the ack";

    relay.receiverText(other, ack("msg-1", "T1RIRVI="), {});
    relay.receiverText(desk, ack("msg-1", "UkVD"), {});
    runUntil([&] { return answer->has_value(); });
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->status, 200u);
    EXPECT_EQ(parseObject((*answer)->body).value_or(JSON())["receipt"], "UkVD");
    EXPECT_TRUE(other->frames.empty()) << "another pairing's receiver saw something";

    auto later = call("GET", pathOf("desk", "messages/MSG-1/receipt"), "desk");
    EXPECT_EQ(later.status, 200u);
    EXPECT_EQ(call("GET", pathOf("other", "messages/msg-1/receipt"), "other").status, 204u);
}

// News of a kept message carries the message; it is sent straight on only when the receiver has had every
// message before it, since news from several processes can arrive out of order.
TEST_F(RelayLogicTest, NewsOfAKeptMessageIsSentStraightOnOnlyInOrder) {
    EXPECT_EQ(call("POST", pathOf("desk", "messages"), "desk", post("a", "UEFZ")).status, 202u);
    auto desk = connect("desk");
    runUntil([&] { return desk->framesOfType("message").size() == 1; });
    ASSERT_EQ(desk->framesOfType("message").size(), 1u);
    std::uint64_t sent = desk->lastSent;
    std::string pairing = installationIDOf("desk");

    bus.publish(MessagesWaiting{pairing, KeptNow{sent + 10, sent + 5, "ahead", "UEFZ"}, false});
    settle();
    EXPECT_EQ(desk->framesOfType("message").size(), 1u) << "sent past a message the receiver has not had";

    bus.publish(MessagesWaiting{pairing, KeptNow{sent + 10, sent, "next", "UEFZ"}, false});
    bus.publish(MessagesWaiting{pairing, KeptNow{sent + 10, sent, "next", "UEFZ"}, false});
    settle();
    auto messages = desk->framesOfType("message");
    ASSERT_EQ(messages.size(), 2u) << "sent once, without reading the store";
    EXPECT_EQ(messages[1]["id"], "next");
    EXPECT_EQ(desk->lastSent, sent + 10);
}

TEST_F(RelayLogicTest, WithoutAReceiverPostsAreKeptAndDeliveredInOrderOnConnecting) {
    for (const char* id : {"a", "b", "c"}) {
        auto queued = call("POST", pathOf("desk", "messages"), "desk", post(id, "UEFZ"));
        EXPECT_EQ(queued.status, 202u);
        EXPECT_EQ(queued.body, R"({"macConnected":false})");
    }
    EXPECT_EQ(call("GET", pathOf("desk", "messages/b/receipt"), "desk").status, 204u);
    auto desk = connect("desk");
    runUntil([&] { return desk->framesOfType("message").size() == 3; });
    std::vector<std::string> ids;
    for (const auto& frame : desk->framesOfType("message"))
        ids.push_back(frame["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));

    // Posted while connected: after the held ones, each once.
    auto answer = start("POST", pathOf("desk", "messages"), "desk", post("d", "UEFZ"));
    runUntil([&] { return answer->has_value(); });
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->status, 202u) << "no ack within the wait";
    EXPECT_EQ((*answer)->body, R"({"macConnected":true})");
    ASSERT_EQ(desk->framesOfType("message").size(), 4u);
    EXPECT_EQ(desk->framesOfType("message")[3]["id"], "d");
}

TEST_F(RelayLogicTest, ANewerReceiverReplacesTheOlderAndKeepsThePairing) {
    auto first = connect("desk");
    auto second = connect("desk");
    settle();
    EXPECT_EQ(first->closedWith, CloseCause::replaced);
    EXPECT_FALSE(second->closedWith);
    relay.receiverClosed(first);
    settle();
    auto status = parseObject(call("GET", pathOf("desk", "status"), "desk").body).value_or(JSON());
    EXPECT_EQ(status["macConnected"], true) << "the replaced connection's end unseated the newer one";

    call("POST", pathOf("desk", "messages"), "desk", post("m", "UEFZ"));
    EXPECT_EQ(second->framesOfType("message").size(), 1u);
    EXPECT_TRUE(first->framesOfType("message").empty());
}

TEST_F(RelayLogicTest, RequestChangesReachTheReceiver) {
    auto desk = connect("desk");
    auto created = call("POST", pathOf("desk", "requests"), "desk", "{}");
    ASSERT_EQ(created.status, 200u);
    auto request = parseObject(created.body).value_or(JSON());
    EXPECT_EQ(request["state"], "requested");
    std::string id = request["id"];

    auto claimed = call("POST", pathOf("desk", "requests/" + id + "/claim"), "desk", "{}");
    EXPECT_EQ(claimed.status, 200u);
    EXPECT_EQ(parseObject(claimed.body).value_or(JSON())["request"]["state"], "accepted");
    EXPECT_EQ(call("POST", pathOf("desk", "requests/" + id + "/claim"), "desk").status, 409u);
    EXPECT_EQ(call("POST", pathOf("desk", "requests/unknown/claim"), "desk").status, 404u);
    EXPECT_EQ(call("POST", pathOf("other", "requests/" + id + "/claim"), "other").status, 404u);
    EXPECT_EQ(call("GET", pathOf("desk", "requests/current"), "desk").body, R"({"request":null})");

    settle();
    std::vector<std::string> states;
    for (const auto& frame : desk->framesOfType("request-state")) {
        EXPECT_EQ(frame["request"]["id"], id);
        states.push_back(frame["request"]["state"]);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"requested", "accepted"}));
}

TEST_F(RelayLogicTest, CallsAreCheckedBeforeAnythingChanges) {
    struct Case {
        std::string method;
        std::string target;
        std::string token;
        std::string body;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"GET", "/nowhere", "desk", "", 404},
        {"GET", pathOf("desk", "messages"), "desk", "", 405},
        {"POST", pathOf("desk", "status"), "desk", "", 405},
        {"POST", pathOf("desk", "messages"), "intruder", post("m", "UEFZ"), 401},
        {"POST", pathOf("desk", "messages"), "desk", "not json", 400},
        {"POST", pathOf("desk", "messages"), "desk", R"({"id":"m"})", 400},
        {"POST", pathOf("desk", "messages"), "desk", post("m", "not base64"), 400},
        {"POST", pathOf("desk", "messages"), "desk", post("a/b", "UEFZ"), 400},
        {"POST", pathOf("desk", "messages"), "desk", post("m", ""), 400},
        {"POST", pathOf("desk", "requests"), "desk", "[1]", 400},
        {"POST", pathOf("desk", "devices"), "desk", R"({"platform":"ios","environment":"x"})", 400},
        {"GET", pathOf("desk", "connect"), "desk", "", 426},
    };
    for (const Case& item : cases) {
        auto answer = call(item.method, item.target, item.token, item.body);
        EXPECT_EQ(answer.status, item.status) << item.method << " " << item.target << " " << item.body;
        if (item.status == 405) {
            ASSERT_FALSE(answer.headers.empty());
            EXPECT_EQ(answer.headers[0].first, "Allow");
        }
    }
    auto status = parseObject(call("GET", pathOf("desk", "status"), "desk").body).value_or(JSON());
    EXPECT_EQ(status["queued"], 0);
    EXPECT_EQ(call("GET", pathOf("desk", "requests/current"), "desk").body, R"({"request":null})");
}

TEST_F(RelayLogicTest, ReceiverFramesThatAreNotExpectedAreIgnored) {
    auto desk = connect("desk");
    auto answer = start("POST", pathOf("desk", "messages"), "desk", post("m", "UEFZ"));
    runUntil([&] { return !desk->frames.empty(); });
    for (const char* junk : {"", "pong", "PING", "{", "[]", R"({"type":"ack"})", R"({"type":"ack","id":"m"})",
                             R"({"type":"ack","id":"m","receipt":"not base64"})",
                             R"({"type":"ack","id":"m","receipt":7})", R"({"type":"nack","id":"m","receipt":"UkVD"})"})
        relay.receiverText(desk, junk, {});
    relay.receiverText(desk, ack("m", std::string(9'000, 'R')), {}); // no receipt is that large
    relay.receiverText(desk, "ping", {});
    settle();
    EXPECT_FALSE(answer->has_value()) << "a malformed ack answered the post";
    EXPECT_EQ(desk->frames.back(), "pong");
    relay.receiverText(desk, ack("m", "UkVD"), {});
    runUntil([&] { return answer->has_value(); });
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->status, 200u);
}

// The session reads a receiver's next frame only when the relay says the last one is done, which is once the
// store has answered it: one connection never has more than one store call under way. Pings reach the store
// at most once a second, however many come.
TEST_F(RelayLogicTest, AFrameIsDoneOnlyOnceTheStoreAnsweredAndPingsReachItOnceASecond) {
    auto desk = connect("desk");
    settle();
    bool done = false;
    relay.receiverText(desk, ack("m", "UkVD"), [&] { done = true; });
    EXPECT_EQ(store.acknowledgements, 1u);
    EXPECT_FALSE(done) << "done before the store answered";
    settle();
    EXPECT_TRUE(done);

    std::size_t sightings = store.sightings;
    int pings = 0;
    for (int i = 0; i < 1000; ++i) {
        relay.receiverText(desk, "ping", [&] { ++pings; });
        settle();
    }
    EXPECT_EQ(pings, 1000);
    EXPECT_EQ(std::count(desk->frames.begin(), desk->frames.end(), "pong"), 1000);
    EXPECT_LE(store.sightings - sightings, 1u) << "a flood of pings within a second reached the store each time";
}

TEST_F(RelayLogicTest, DrainingAnswersWaitingPostsClosesReceiversAndRefusesNewCalls) {
    auto desk = connect("desk");
    auto waiting = start("POST", pathOf("desk", "messages"), "desk", post("m", "UEFZ"));
    runUntil([&] { return !desk->frames.empty(); });
    relay.drain();
    settle();
    ASSERT_TRUE(waiting->has_value());
    EXPECT_EQ((*waiting)->status, 202u);
    EXPECT_EQ(desk->closedWith, CloseCause::draining);
    EXPECT_EQ(call("GET", pathOf("desk", "status"), "desk").status, 503u);
    EXPECT_EQ(call("GET", "/healthz", "").status, 503u);
    EXPECT_TRUE(
        std::holds_alternative<HTTPAnswer>(relay.admitReceiver({"GET", pathOf("desk", "connect"), "Bearer desk", {}, {}})));
}

// A post the store has not answered when the drain begins is told what the store says, not a blanket 202.
TEST_F(RelayLogicTest, DrainingTellsAPostNotYetKeptWhatTheStoreSaid) {
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(call("POST", pathOf("desk", "messages"), "desk", post("m" + std::to_string(i), "UEFZ")).status, 202u);
    auto full = start("POST", pathOf("desk", "messages"), "desk", post("one-too-many", "UEFZ"));
    relay.drain();
    runUntil([&] { return full->has_value(); });
    ASSERT_TRUE(full->has_value());
    EXPECT_EQ((*full)->status, 429u) << "the pairing's queue was full";
}

} // namespace
} // namespace relay
