// Relays that share one Redis, each called on its own port: a call on any of them and the receiver on another
// make one population; while Redis is away every call that needs it is answered 503 and nothing false, and the
// relays come back by themselves; a relay killed outright loses nothing it answered 202 for.

#include "harbor/text.h"
#include "harbor/uuid.h"
#include "relay_fixture.h"

#include <atomic>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace relaytest {
namespace {

using ferry::CloudClient;
using ferry::Pairing;
using ferry::RemoteRequest;


// Skips whatever text arrives until the connection ends (closed or failed) or `timeout` passes.
Frame endOf(SocketClient& socket, Milliseconds timeout = 5s) {
    // The remaining time is clamped at zero, so a late loop still makes one zero-wait read; the
    // first frame that is neither text nor binary is returned.
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
        Frame frame = socket.read(std::max(left, Milliseconds(0)));
        if (frame.kind != Frame::Kind::text && frame.kind != Frame::Kind::binary)
            return frame;
    }
}

// Helpers that aim each call at one chosen process of relays(), which all share one Redis.
class RelayRedis : public RelayTest {
protected:
    RelayProcess& process(std::size_t index) const { return *relays().at(index); }

    /// The pairing as its senders reach the relays through `process`.
    static Pairing via(const RelayProcess& process, const Pairing& pairing) {
        Pairing copy = pairing;
        copy.cloudURL = "https://127.0.0.1:" + std::to_string(process.port()) + "/";
        return copy;
    }
    CloudClient clientOn(const RelayProcess& process, const Pairing& pairing) const {
        return client(via(process, pairing));
    }
    CloudClient::Status statusOn(const RelayProcess& process, const Pairing& pairing) const {
        return status(via(process, pairing));
    }
    HTTPReply callOn(const RelayProcess& process, const HTTPCall& request) const {
        return httpsRequest(ca.caFile(), process.port(), request);
    }
    Handshake connectOn(const RelayProcess& process, const Pairing& pairing, SocketClient& socket) const {
        // Opens the receiver's connection on the pairing's connect path with its token as bearer.
        return socket.connect(process.port(), path(pairing, "connect"), bearer(pairing.authToken()));
    }
    HTTPReply postOn(const RelayProcess& process, const Pairing& pairing, const std::string& id) {
        // A raw HTTPS post rather than a client call, so a test can read the exact status (202,
        // 429 or 503).
        std::string body = harbor::JSON{{"id", id}, {"payload", harbor::base64Encode(newPayload())}}.dump();
        return callOn(process, request("POST", path(pairing, "messages"), pairing.authToken(), body));
    }
    /// Reads the next message frame, which must be `id` with `payload` (Base64), and acknowledges it with a fresh
    /// receipt, which it returns; empty when no such message came (the test has failed then).
    std::string ackMessage(SocketClient& socket, const std::string& id, const std::string& payload,
                           const std::string& what) {
        Frame frame = socket.readType("message");
        EXPECT_EQ(frame.type(), "message") << what << ": " << frame.describe();
        // Stops before reading the frame's JSON when something other than a message came.
        if (frame.type() != "message")
            return {};
        EXPECT_EQ(frame.json().value("id", ""), id) << what;
        EXPECT_EQ(frame.json().value("payload", ""), payload) << what;
        // Sixty random bytes, Base64-encoded; callers compare what the relays return against
        // decoded(receipt).
        std::string receipt = harbor::base64Encode(newPayload(60));
        EXPECT_TRUE(socket.sendText(ackFrame(id, receipt).dump())) << what;
        return receipt;
    }
    /// The receipt of `id` becomes readable on `process`.
    bool receiptReadableOn(const RelayProcess& process, const Pairing& pairing, const std::string& id,
                           const std::string& receipt) {
        // Polled with eventually, since another process may answer before the receipt is visible
        // there.
        return eventually([&] {
            auto answer = clientOn(process, pairing).receipt(id);
            return answer.ok() && answer->has_value() && **answer == decoded(receipt);
        });
    }
    /// SIGKILL, as a crash; its log is still checked for secrets when the test ends.
    void killRelay(RelayProcess& process) {
        process.signal(SIGKILL);
        // A process killed by signal 9 is expected to report 137 as its exit code.
        EXPECT_EQ(process.waitForExit(5s), std::optional<int>(128 + SIGKILL));
        stopped(process);
    }
};

TEST_F(RelayRedis, CallsOnAnyProcessReachTheReceiverWhereverItIsConnected) {
    // Three relays on one Redis; the receiver sits on A, the sender on B, and C only reads state.
    startShared(3);
    RelayProcess& a = process(0);
    RelayProcess& b = process(1);
    RelayProcess& c = process(2);
    Pairing desk = newPairing();
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectOn(a, desk, receiver).accepted);
    // Connected status reaches C only through the shared store, so it is polled.
    ASSERT_TRUE(eventually([&] { return statusOn(c, desk).macConnected; })) << "C does not see the receiver on A";

    // A post on B waits for, and answers with, the receipt that A's receiver sent.
    std::string id = newID();
    harbor::Bytes sealed = newPayload();
    // The delivery runs on another thread because it waits for the ack that this thread sends once
    // the frame arrives.
    auto posting = std::async(std::launch::async, [&] { return clientOn(b, desk).deliver(id, sealed, 10.0); });
    Frame frame = receiver.readType("message");
    ASSERT_EQ(frame.type(), "message") << "a post on B never reached the receiver on A: " << frame.describe();
    EXPECT_EQ(frame.json().value("id", ""), id);
    EXPECT_EQ(frame.json().value("payload", ""), harbor::base64Encode(sealed));
    std::string receipt = harbor::base64Encode(newPayload(60));
    ASSERT_TRUE(receiver.sendText(ackFrame(id, receipt).dump()));
    auto result = posting.get();
    ASSERT_TRUE(result.ok()) << ferry::describe(result.error());
    // A receipt, not queued, shows B held the post open until A's receiver acknowledged it.
    EXPECT_EQ(result->kind, CloudClient::SendResult::Kind::receipt) << "B answered before A's receipt came";
    EXPECT_EQ(result->receipt, decoded(receipt));
    // C never took part in this delivery, so its answer can come only from the store.
    auto onC = clientOn(c, desk).receipt(id);
    ASSERT_TRUE(onC.ok()) << ferry::describe(onC.error());
    ASSERT_TRUE(onC->has_value()) << "C does not know the receipt";
    EXPECT_EQ(**onC, decoded(receipt));

    // A request made on B is announced on A's receiver, and so is its claim on C; one claim only.
    auto created = clientOn(b, desk).createRequest();
    ASSERT_TRUE(created.ok()) << ferry::describe(created.error());
    secret(created->id);
    Frame announced = receiver.readType("request-state");
    auto shown = requestIn(announced);
    ASSERT_TRUE(shown) << "a request made on B was not announced on A: " << announced.describe();
    EXPECT_EQ(*shown, *created);
    auto current = clientOn(a, desk).currentRequest();
    ASSERT_TRUE(current.ok()) << ferry::describe(current.error());
    ASSERT_TRUE(current->has_value()) << "A does not know the request made on B";
    EXPECT_EQ(**current, *created);
    // The claim goes to a third process and must be answered accepted.
    auto claimed = clientOn(c, desk).claim(created->id);
    ASSERT_TRUE(claimed.ok()) << ferry::describe(claimed.error());
    EXPECT_EQ(claimed->state, "accepted");
    auto change = requestIn(receiver.readType("request-state"));
    ASSERT_TRUE(change) << "the claim on C was not announced on A";
    EXPECT_EQ(change->id, created->id);
    EXPECT_EQ(change->state, "accepted");
    // The same claim on A must fail with 409, showing the claim is recorded once for all
    // processes.
    auto twice = clientOn(a, desk).claim(created->id);
    ASSERT_FALSE(twice.ok()) << "a request claimed on C was claimed again on A";
    EXPECT_EQ(statusOf(twice.error()), 409) << ferry::describe(twice.error());

    // A newer receiver on B closes A's, and takes the next post, made on A.
    SocketClient newer(ca.caFile());
    ASSERT_TRUE(connectOn(b, desk, newer).accepted);
    // The older receiver on A must end closed, with a close text containing Replaced.
    Frame closing = endOf(receiver);
    ASSERT_EQ(closing.kind, Frame::Kind::closed) << "the older receiver on A: " << closing.describe();
    EXPECT_NE(closing.data.find("Replaced"), std::string::npos) << closing.describe();
    std::string next = newID();
    auto nextPosting =
        std::async(std::launch::async, [&] { return clientOn(a, desk).deliver(next, newPayload(), 10.0); });
    std::string nextReceipt = ackNextMessage(newer, next);
    auto nextResult = nextPosting.get();
    ASSERT_TRUE(nextResult.ok()) << ferry::describe(nextResult.error());
    EXPECT_EQ(nextResult->kind, CloudClient::SendResult::Kind::receipt);
    EXPECT_EQ(nextResult->receipt, decoded(nextReceipt));
    // The replaced connection's end must not count as the receiver going away.
    for (RelayProcess* anyProcess : relays())
        EXPECT_TRUE(statusOn(*anyProcess, desk).macConnected) << "on relay " << anyProcess->port();
}

// Whichever process notices that a request expired, the receiver hears of it where it is connected.
TEST_F(RelayRedis, ARequestMadeOnOneProcessExpiresOnTheReceiverOfAnother) {
    // The 4s wait for the second frame leaves room beyond the request lifetime of 1.
    startShared(2, {"--request-lifetime", "1"});
    RelayProcess& a = process(0);
    RelayProcess& b = process(1);
    Pairing desk = newPairing();
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectOn(a, desk, receiver).accepted);
    ASSERT_TRUE(eventually([&] { return statusOn(b, desk).macConnected; }));

    auto created = clientOn(b, desk).createRequest();
    ASSERT_TRUE(created.ok()) << ferry::describe(created.error());
    secret(created->id);
    auto shown = requestIn(receiver.readType("request-state"));
    ASSERT_TRUE(shown) << "a request made on B was not announced on A";
    EXPECT_EQ(shown->state, "requested");
    Frame ended = receiver.readType("request-state", 4s);
    auto change = requestIn(ended);
    ASSERT_TRUE(change) << "no frame on A when the request made on B expired: " << ended.describe();
    EXPECT_EQ(change->id, created->id);
    // Only that the state left requested is checked, not which state it took.
    EXPECT_NE(change->state, "requested");

    auto current = clientOn(a, desk).currentRequest();
    ASSERT_TRUE(current.ok()) << ferry::describe(current.error());
    EXPECT_FALSE(current->has_value()) << "an expired request is still current on A";
    auto claimed = clientOn(a, desk).claim(created->id);
    ASSERT_FALSE(claimed.ok()) << "a request expired on B was claimed on A";
    // After expiry, A treats the request as unknown and answers 404.
    EXPECT_EQ(statusOf(claimed.error()), 404) << ferry::describe(claimed.error());
}

TEST_F(RelayRedis, TheQueueLimitAndReceiptsHoldAcrossProcesses) {
    // The cap of 3 is kept in the store, so posts to different processes count against it
    // together.
    startShared(3, {"--max-queue", "3"});
    RelayProcess& a = process(0);
    RelayProcess& b = process(1);
    RelayProcess& c = process(2);
    Pairing desk = newPairing();
    Pairing other = newPairing();
    std::vector<std::string> ids;
    // Three posts split between A and B fill the queue; the next ones on B and C must both be 429.
    for (RelayProcess* taker : {&a, &b, &a}) {
        ids.push_back(newID());
        HTTPReply kept = postOn(*taker, desk, ids.back());
        ASSERT_EQ(kept.status, 202) << "post " << ids.size() << ": " << kept.error << kept.body;
    }
    for (RelayProcess* taker : {&b, &c}) {
        HTTPReply full = postOn(*taker, desk, newID());
        EXPECT_EQ(full.status, 429) << "a fourth message was kept on relay " << taker->port() << " with --max-queue 3 "
                                    << full.error << full.body;
    }
    EXPECT_EQ(statusOn(c, desk).queued, 3);
    // A second pairing still gets 202, so the full queue of desk is not shared with it.
    EXPECT_EQ(postOn(b, other, newID()).status, 202) << "the cap is per pairing";

    // Kept on A and B, delivered by C in the order posted; the receipt is readable everywhere.
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectOn(c, desk, receiver).accepted);
    // Only the first message is acked; the other two are read but left unacknowledged.
    std::string receipt = ackNextMessage(receiver, ids[0]);
    for (std::size_t i = 1; i < ids.size(); ++i) {
        Frame frame = receiver.readType("message");
        ASSERT_EQ(frame.type(), "message") << frame.describe();
        EXPECT_EQ(frame.json().value("id", ""), ids[i]) << "out of order";
    }
    for (RelayProcess* reader : {&a, &b}) {
        EXPECT_TRUE(eventually([&] {
            auto answer = clientOn(*reader, desk).receipt(ids[0]);
            return answer.ok() && answer->has_value() && **answer == decoded(receipt);
        })) << "relay "
            << reader->port() << " does not answer the receipt acknowledged on C";
        // The second message was delivered but not acked, so no relay may hold a receipt for it.
        auto none = clientOn(*reader, desk).receipt(ids[1]);
        ASSERT_TRUE(none.ok()) << ferry::describe(none.error());
        EXPECT_FALSE(none->has_value()) << "a receipt for a message not acknowledged";
    }
    // One ack of three kept messages leaves 2 queued.
    EXPECT_TRUE(eventually([&] { return statusOn(a, desk).queued == 2; }));

    // The freed place is one place, whichever process takes the next posts.
    receiver.close();
    EXPECT_TRUE(eventually([&] { return !statusOn(b, desk).macConnected; }));
    // The ack freed one place: a post on A takes it (3 again), so the next on B is refused.
    HTTPReply again = postOn(a, desk, newID());
    EXPECT_EQ(again.status, 202) << again.error << again.body;
    HTTPReply beyond = postOn(b, desk, newID());
    EXPECT_EQ(beyond.status, 429) << beyond.error << beyond.body;
}

// What the store holds is the population's, so every process's scrape counts the same; only connections and
// per-call counters are each process's own.
TEST_F(RelayRedis, StoreGaugesCountWhatAllProcessesHold) {
    // Port 0 lets each relay pick its own metrics port, read back through metricsPort.
    startShared(2, {"--metrics", "127.0.0.1:0"});
    RelayProcess& a = process(0);
    RelayProcess& b = process(1);
    // Returns the three store gauges as optionals, so a missing sample fails the comparison; shown
    // keeps the page for the failure message.
    auto gauges = [&](const RelayProcess& p, std::string* shown = nullptr) {
        HTTPReply reply = httpRequest(p.metricsPort().value_or(0), request("GET", "/metrics"));
        if (shown)
            *shown = reply.body;
        return std::tuple{sample(reply.body, "murmelo_relay_kept_messages"),
                          sample(reply.body, "murmelo_relay_receipts"), sample(reply.body, "murmelo_relay_pairings")};
    };
    using Counts = std::tuple<std::optional<double>, std::optional<double>, std::optional<double>>;

    Pairing first = newPairing();
    Pairing second = newPairing();
    std::vector<std::string> ids = {newID(), newID()};
    for (const auto& id : ids)
        ASSERT_EQ(postOn(a, first, id).status, 202);
    ASSERT_EQ(postOn(b, second, newID()).status, 202);
    for (RelayProcess* p : {&a, &b}) {
        std::string shown;
        EXPECT_TRUE(eventually([&] {
            // Two messages for first and one for second are kept: 3 kept, 0 receipts, 2 pairings,
            // on either relay.
            return gauges(*p, &shown) == Counts{3.0, 0.0, 2.0};
        })) << "kept messages, receipts and pairings of the population on relay "
            << p->port() << ":\n"
            << shown;
    }

    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectOn(b, first, receiver).accepted);
    // One ack turns a kept message into a receipt: 2 kept, 1 receipt, still 2 pairings.
    ackNextMessage(receiver, ids[0]);
    for (RelayProcess* p : {&a, &b}) {
        std::string shown;
        EXPECT_TRUE(eventually([&] {
            return gauges(*p, &shown) == Counts{2.0, 1.0, 2.0};
        })) << "after an ack on B, on relay "
            << p->port() << ":\n"
            << shown;
    }
}

TEST_F(RelayRedis, WhileRedisIsDownCallsAre503AndTheRelaysComeBackByThemselves) {
    startShared(2, {"--ack-wait", "500"});
    RelayProcess& a = process(0);
    RelayProcess& b = process(1);
    Pairing desk = newPairing();
    Pairing live = newPairing();
    std::string keptID = newID();
    harbor::Bytes keptPayload = newPayload();
    // Posted with no receiver connected, so answered queued; this is what must survive the outage.
    auto kept = clientOn(a, desk).deliver(keptID, keptPayload, 10.0);
    ASSERT_TRUE(kept.ok()) << ferry::describe(kept.error());
    ASSERT_EQ(kept->kind, CloudClient::SendResult::Kind::queued);
    SocketClient liveReceiver(ca.caFile());
    ASSERT_TRUE(connectOn(b, live, liveReceiver).accepted);
    // The live receiver on B is seen from A before Redis goes away.
    ASSERT_TRUE(eventually([&] { return statusOn(a, live).macConnected; }));

    redis->kill();

    // A random id no request has; with Redis down its claim must still be 503, never 404.
    std::string unknownRequest = harbor::text::lowercased(harbor::randomUUID());
    // Holds the pairing by reference; desk and live outlive every cases vector.
    struct Case {
        const char* name;
        const Pairing& pairing;
        std::string method;
        std::string rest;
        std::optional<std::string> body;
    };
    auto messageBody = [&] {
        return harbor::JSON{{"id", newID()}, {"payload", harbor::base64Encode(newPayload())}}.dump();
    };
    for (RelayProcess* p : {&a, &b}) {
        // Each case needs the store, so each must be 503 on both relays.
        std::vector<Case> cases = {
            {"a post", desk, "POST", "messages", messageBody()},
            {"a post for a connected receiver", live, "POST", "messages", messageBody()},
            {"a receipt read", desk, "GET", "messages/" + keptID + "/receipt", std::nullopt},
            {"a status", desk, "GET", "status", std::nullopt},
            {"a status with the receiver connected", live, "GET", "status", std::nullopt},
            {"a new request", desk, "POST", "requests", "{}"},
            {"the current request", desk, "GET", "requests/current", std::nullopt},
            {"a claim", desk, "POST", "requests/" + unknownRequest + "/claim", "{}"},
            {"a device", desk, "POST", "devices", R"({"platform":"watchOS","environment":"production","token":"a"})"},
        };
        for (const auto& c : cases) {
            HTTPReply reply = callOn(*p, request(c.method, path(c.pairing, c.rest), c.pairing.authToken(), c.body));
            EXPECT_EQ(reply.status, 503) << c.name << " on relay " << p->port() << " with Redis down: " << reply.error
                                         << reply.body;
            // Devices and senders come back when told to, instead of hammering a relay that cannot serve.
            EXPECT_FALSE(reply.header("Retry-After").empty()) << c.name << " on relay " << p->port();
        }
        // A desktop connecting now must not be left on a connection that looks fine and carries nothing.
        SocketClient newcomer(ca.caFile());
        // Being accepted is allowed, but such a connection must then end, closed or failed.
        if (connectOn(*p, desk, newcomer).accepted) {
            Frame end = endOf(newcomer);
            EXPECT_TRUE(end.kind == Frame::Kind::closed || end.kind == Frame::Kind::failed)
                << "a receiver connecting to relay " << p->port() << " with Redis down was kept: " << end.describe();
        }
    }

    // Each relay gets up to 15s to answer a status call with 200 without being restarted.
    redis->restart();
    for (RelayProcess* p : {&a, &b}) {
        EXPECT_TRUE(eventually(
            [&] { return callOn(*p, request("GET", path(desk, "status"), desk.authToken())).status == 200; }, 15s))
            << "relay " << p->port() << " did not come back after Redis did";
    }

    // What was answered 202 before Redis went down is still there, for a receiver on the other process.
    SocketClient receiver(ca.caFile());
    // The message A answered before the outage goes to a receiver on B.
    ASSERT_TRUE(connectOn(b, desk, receiver).accepted);
    std::string receipt =
        ackMessage(receiver, keptID, harbor::base64Encode(keptPayload), "the message kept before Redis restarted");
    ASSERT_FALSE(receipt.empty());
    EXPECT_TRUE(receiptReadableOn(a, desk, keptID, receipt));

    // Events between the processes flow again: a receiver kept through the outage, or one that reconnects,
    // gets a post made on the other process and answers it.
    if (!answersPing(liveReceiver)) {
        ASSERT_TRUE(connectOn(b, live, liveReceiver).accepted);
    }
    std::string id = newID();
    auto posting = std::async(std::launch::async, [&] { return clientOn(a, live).deliver(id, newPayload(), 10.0); });
    // A post answered 503 during the outage may still have reached the receiver (the sender retries it anyway,
    // and the desktop's journal drops the repeat); only this one's ack answers this post.
    Frame delivered;
    // Messages from posts made during the outage may come first; reading stops at this post's id
    // or at any frame that is not a message.
    do
        delivered = liveReceiver.readType("message");
    while (delivered.type() == "message" && delivered.json().value("id", "") != id);
    ASSERT_EQ(delivered.type(), "message")
        << "a post on A after the restart never reached the receiver on B: " << delivered.describe();
    std::string liveReceipt = harbor::base64Encode(newPayload(60));
    ASSERT_TRUE(liveReceiver.sendText(ackFrame(id, liveReceipt).dump()));
    auto result = posting.get();
    ASSERT_TRUE(result.ok()) << ferry::describe(result.error());
    EXPECT_EQ(result->kind, CloudClient::SendResult::Kind::receipt) << "no receipt across processes after the restart";
    EXPECT_EQ(result->receipt, decoded(liveReceipt));
}

// Posts keep coming while Redis crashes and comes back: each is answered 202 or 503, and every one answered
// 202 is delivered afterwards.
TEST_F(RelayRedis, NoPostAnswered202AroundARedisCrashIsLost) {
    // The limits are raised so that only the outage can turn a post away.
    startShared(2, {"--max-queue", "100000", "--max-posts-per-minute", "1000000", "--max-pairing-bytes",
                    "1073741824"});
    Pairing desk = newPairing();
    std::mutex mutex;
    std::vector<std::string> kept;
    std::map<int, int> answers;
    std::atomic<bool> stop{false};
    std::vector<std::thread> posters;
    // Four threads, two posting to each relay (t % 2), until stop is set.
    for (std::size_t t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            RelayProcess& taker = process(t % 2);
            while (!stop) {
                std::string id = newID();
                HTTPReply reply = postOn(taker, desk, id);
                // The lock covers only the bookkeeping; the HTTP call runs outside it, so posters
                // overlap.
                std::lock_guard lock(mutex);
                ++answers[reply.status];
                if (reply.status == 202)
                    kept.push_back(id);
            }
        });
    }
    // Timeline: 300ms of posting, 300ms with Redis down, then the restart, both relays serving
    // again, 200ms more.
    std::this_thread::sleep_for(300ms);
    redis->kill();
    std::this_thread::sleep_for(300ms);
    redis->restart();
    for (RelayProcess* p : relays()) {
        EXPECT_TRUE(eventually(
            [&] { return callOn(*p, request("GET", path(desk, "status"), desk.authToken())).status == 200; }, 15s));
    }
    std::this_thread::sleep_for(200ms);
    stop = true;
    for (auto& poster : posters)
        poster.join();

    std::string seen;
    for (const auto& [status, count] : answers)
        seen += " " + std::to_string(status) + ": " + std::to_string(count);
    // Stores the status counts in the test report.
    RecordProperty("answers", seen);
    for (const auto& [status, count] : answers)
        EXPECT_TRUE(status == 202 || status == 503) << "posts answered otherwise than 202 or 503:" << seen;
    // At least one 503 shows posts actually fell into the outage.
    EXPECT_GT(answers[503], 0) << "no post fell into the outage:" << seen;
    ASSERT_GT(kept.size(), 0u) << seen;

    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectOn(process(1), desk, receiver).accepted);
    std::set<std::string> delivered;
    // Reads until 3s pass without a message; the set collapses any repeats.
    for (Frame frame; (frame = receiver.readType("message", 3s)).type() == "message";)
        delivered.insert(frame.json().value("id", ""));
    std::size_t lost = 0;
    // Only ids answered 202 count; extra deliveries of posts answered 503 are allowed.
    for (const auto& id : kept)
        lost += delivered.count(id) == 0 ? 1 : 0;
    EXPECT_EQ(lost, 0u) << "of " << kept.size() << " posts answered 202, these many never reached the receiver;"
                        << seen;
}

// The desktop acknowledges while Redis is away: the receipt is stored once Redis is back, or the relay lets the
// desktop see the message again (a closed connection, a repeat) so that its next ack is.
TEST_F(RelayRedis, AnAckDuringARedisOutageIsNotLost) {
    startShared(2, {"--ack-wait", "300"});
    RelayProcess& a = process(0);
    RelayProcess& b = process(1);
    Pairing desk = newPairing();
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectOn(a, desk, receiver).accepted);
    ASSERT_TRUE(eventually([&] { return statusOn(b, desk).macConnected; }));
    std::string id = newID();
    auto posting = std::async(std::launch::async, [&] { return clientOn(b, desk).deliver(id, newPayload(), 10.0); });
    Frame frame = receiver.readType("message");
    ASSERT_EQ(frame.type(), "message") << frame.describe();
    auto posted = posting.get();
    ASSERT_TRUE(posted.ok()) << ferry::describe(posted.error());
    // No ack was sent, so after the ack wait of 300 the post is answered queued.
    ASSERT_EQ(posted->kind, CloudClient::SendResult::Kind::queued);

    redis->kill();
    std::string receipt = harbor::base64Encode(newPayload(60));
    // Sent while Redis is down; whether the send succeeds is not checked.
    receiver.sendText(ackFrame(id, receipt).dump());
    // Time for A to meet the outage with the ack in hand.
    std::this_thread::sleep_for(300ms);
    redis->restart();

    // The desktop as it behaves: it reconnects when its connection ends and acknowledges each message it gets.
    EXPECT_TRUE(eventually(
        [&] {
            auto answer = clientOn(b, desk).receipt(id);
            if (answer.ok() && answer->has_value())
                return **answer == decoded(receipt);
            Frame next = receiver.read(200ms);
            if (next.kind == Frame::Kind::closed || next.kind == Frame::Kind::failed)
                connectOn(b, desk, receiver);
            else if (next.type() == "message" && next.json().value("id", "") == id)
                receiver.sendText(ackFrame(id, receipt).dump());
            return false;
        },
        20s))
        << "the receipt of an ack sent while Redis was down never became readable";
}

TEST_F(RelayRedis, ARelayStartedBeforeRedisServesOnceRedisIsUp) {
    // The relay alone, pointed at the Unix socket where Redis will listen, before any Redis runs.
    relay = std::make_unique<RelayProcess>(
        MURMELO_RELAY, arguments({"--store", "unix:" + RedisServer::socketIn(folder.path()).string()}));
    Pairing desk = newPairing();
    HTTPReply early = call(request("GET", path(desk, "status"), desk.authToken()));
    EXPECT_EQ(early.status, 503) << early.error << early.body;
    HTTPReply post = postOn(*relay, desk, newID());
    EXPECT_EQ(post.status, 503) << post.error << post.body;

    // Redis starts in the same folder, on the socket the relay was told of.
    redis = std::make_unique<RedisServer>(folder.path());
    EXPECT_TRUE(
        eventually([&] { return call(request("GET", path(desk, "status"), desk.authToken())).status == 200; }, 15s))
        << "the relay did not begin serving once Redis was up";
    std::string id = newID();
    HTTPReply kept = postOn(*relay, desk, id);
    EXPECT_EQ(kept.status, 202) << kept.error << kept.body;
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    // A post made once the relay serves must reach a receiver.
    ackNextMessage(receiver, id);
}

TEST_F(RelayRedis, MessagesAnswered202OutliveTheRelayThatTookThem) {
    startShared(2);
    RelayProcess& a = process(0);
    RelayProcess& b = process(1);
    Pairing desk = newPairing();
    std::vector<std::string> ids;
    std::vector<std::string> payloads;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(newID());
        // Payload lengths 40, 41 and 42 make each message distinct.
        harbor::Bytes sealed = newPayload(40 + static_cast<std::size_t>(i));
        payloads.push_back(harbor::base64Encode(sealed));
        auto result = clientOn(a, desk).deliver(ids.back(), sealed, 10.0);
        ASSERT_TRUE(result.ok()) << ferry::describe(result.error());
        ASSERT_EQ(result->kind, CloudClient::SendResult::Kind::queued);
    }

    // A is killed after answering queued for all three, so only the store holds them.
    killRelay(a);

    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectOn(b, desk, receiver).accepted);
    std::vector<std::string> receipts;
    // The three must arrive on B in the order they were posted to A.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        receipts.push_back(ackMessage(receiver, ids[i], payloads[i],
                                      "message " + std::to_string(i) + " of those A answered 202, in order"));
        ASSERT_FALSE(receipts.back().empty());
    }
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_TRUE(receiptReadableOn(b, desk, ids[i], receipts[i])) << "no receipt on B for message " << i;
    // All three acked, so nothing stays queued.
    EXPECT_TRUE(eventually([&] { return statusOn(b, desk).queued == 0; }));
}

TEST_F(RelayRedis, AReceiverWhoseRelayDiedReconnectsElsewhereAndGetsWhatCameMeanwhile) {
    // A receiver-timeout of 2 lets B drop the dead receiver; an ack wait of 500 bounds how long
    // the post below waits.
    startShared(2, {"--receiver-timeout", "2", "--ack-wait", "500"});
    RelayProcess& a = process(0);
    RelayProcess& b = process(1);
    Pairing desk = newPairing();
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectOn(a, desk, receiver).accepted);
    ASSERT_TRUE(eventually([&] { return statusOn(b, desk).macConnected; }));

    killRelay(a);
    // A's death must end the receiver's connection.
    Frame end = endOf(receiver);
    EXPECT_TRUE(end.kind == Frame::Kind::closed || end.kind == Frame::Kind::failed)
        << "the receiver's connection outlived its relay: " << end.describe();

    // No receiver is connected anywhere, whatever B may still believe: the post is kept, never answered 200.
    std::string id = newID();
    harbor::Bytes sealed = newPayload();
    // B may still show the receiver connected, but with nobody to ack, the post must come back
    // queued.
    auto posted = clientOn(b, desk).deliver(id, sealed, 10.0);
    ASSERT_TRUE(posted.ok()) << ferry::describe(posted.error());
    EXPECT_EQ(posted->kind, CloudClient::SendResult::Kind::queued);

    // B gets up to 15s to stop showing the receiver as connected.
    EXPECT_TRUE(eventually([&] { return !statusOn(b, desk).macConnected; }, 15s))
        << "a receiver last heard from on a relay that died still counts as connected, with --receiver-timeout 2";

    SocketClient again(ca.caFile());
    // Reconnecting on B must deliver what was posted while the receiver was away.
    ASSERT_TRUE(connectOn(b, desk, again).accepted);
    std::string receipt =
        ackMessage(again, id, harbor::base64Encode(sealed), "what was posted while the receiver was away");
    ASSERT_FALSE(receipt.empty());
    EXPECT_TRUE(receiptReadableOn(b, desk, id, receipt));
}

} // namespace
} // namespace relaytest
