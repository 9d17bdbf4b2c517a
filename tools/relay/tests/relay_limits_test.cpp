// The relay's limits, each with small flags: body size, queue length, connections in total and per address,
// slow and idle clients, head and frame sizes; and short floods that must leave the relay working with its
// memory bounded. The long floods are the benchmark's.

#include "harbor/text.h"
#include "harbor/uuid.h"
#include "relay_fixture.h"
#include "testsupport/flood_scale.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace relaytest {
namespace {

using ferry::CloudClient;
using ferry::Pairing;

// Generous against normal use (a few MiB), tight against anything that keeps what a flood sends.
constexpr std::size_t rssGrowthBoundKiB = 64 * 1024;

// Adds a memory check, a message post and a health probe to the relay fixture.
class RelayLimits : public RelayTest {
protected:
    // Compares the relay's resident size now with a reading taken before the work, allowing 64 MiB
    // of growth. When memoryIsMeasurable is false, the size is still read but nothing is checked.
    void expectMemoryBounded(std::size_t beforeKiB) const {
        std::size_t now = rss();
        if (memoryIsMeasurable) {
            EXPECT_LT(now, beforeKiB + rssGrowthBoundKiB)
                << "the relay grew from " << beforeKiB << " KiB to " << now << " KiB";
        }
    }

    HTTPReply postMessage(const Pairing& pairing, const std::string& body) {
        return call(request("POST", path(pairing, "messages"), pairing.authToken(), body));
    }

    // A GET /healthz with a 3 s deadline, optionally sent from a given loopback address. A refused
    // connection, a timeout and any status but 200 all count as unhealthy, which is how the cap
    // tests see a plain request turned away.
    bool healthy(const std::string& sourceAddress = {}) const {
        HTTPCall health = request("GET", "/healthz");
        health.timeout = 3s;
        health.sourceAddress = sourceAddress;
        return call(health).status == 200;
    }
};

TEST_F(RelayLimits, ABodyOverMaxBodyIs413AndKeepsNothing) {
    start({"--max-body", "2048"});
    Pairing desk = newPairing();
    // Worked sizes: 900 payload bytes encode to 1200 base64 characters and, with the JSON around
    // them, stay under 2048; 3000 bytes encode to 4000 and go over. The two asserts check this
    // before anything relies on it.
    std::string small = messageBody(newID(), harbor::base64Encode(newPayload(900)));
    std::string large = messageBody(newID(), harbor::base64Encode(newPayload(3000)));
    ASSERT_LT(small.size(), 2048u);
    ASSERT_GT(large.size(), 2048u);

    HTTPReply refused = postMessage(desk, large);
    EXPECT_EQ(refused.status, 413) << refused.error << refused.body;

    // Without a Content-Length the limit holds as the chunks arrive.
    RawConnection chunked(ca.caFile());
    ASSERT_EQ(chunked.open(relay->port(), true), "");
    std::string request = "POST " + path(desk, "messages") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          desk.authToken() + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The body goes in 500-byte chunks, each prefixed with its size in hex ("1f4" for a full
    // chunk). Without a Content-Length, the relay can only find the body too large by counting the
    // chunks as they come.
    for (std::size_t at = 0; at < large.size(); at += 500) {
        std::string piece = large.substr(at, 500);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        request += size + piece + "\r\n";
    }
    request += "0\r\n\r\n";
    // The write's result is ignored, because the relay may close the connection while the rest is
    // still being sent; only the reply's first bytes are checked.
    chunked.write(request);
    chunked.waitClosed(5s);
    EXPECT_EQ(chunked.received().substr(0, 12), "HTTP/1.1 413") << chunked.received().substr(0, 200);

    // A small post is still accepted, and a queue of exactly 1 shows that neither refused body,
    // plain or chunked, was stored.
    HTTPReply kept = postMessage(desk, small);
    EXPECT_EQ(kept.status, 202) << kept.error << kept.body;
    EXPECT_EQ(status(desk).queued, 1) << "the refused body was kept";
}

TEST_F(RelayLimits, MoreThanMaxQueueKeptMessagesIs429ForThatPairingOnly) {
    start({"--max-queue", "3"});
    Pairing desk = newPairing();
    Pairing other = newPairing();
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(newID());
        auto result = client(desk).deliver(ids.back(), newPayload(), 10.0);
        ASSERT_TRUE(result.ok()) << i << ": " << ferry::describe(result.error());
    }
    // With three messages kept, a fourth to the same pairing must fail with 429, and the queue
    // stays at 3.
    auto full = client(desk).deliver(newID(), newPayload(), 10.0);
    ASSERT_FALSE(full.ok()) << "a fourth message was kept with --max-queue 3";
    EXPECT_EQ(statusOf(full.error()), 429) << ferry::describe(full.error());
    EXPECT_EQ(status(desk).queued, 3);

    auto elsewhere = client(other).deliver(newID(), newPayload(), 10.0);
    EXPECT_TRUE(elsewhere.ok()) << "the cap is per pairing: " << ferry::describe(elsewhere.error());

    // An acknowledged message frees its place.
    SocketClient receiver(ca.caFile());
    // Acknowledging the first message brings the queue down to 2. Closing the receiver and waiting
    // until the relay no longer reports it means the next delivery finds 2 of 3 places used and no
    // receiver connected.
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    ackNextMessage(receiver, ids[0]);
    EXPECT_TRUE(eventually([&] { return status(desk).queued == 2; }));
    receiver.close();
    EXPECT_TRUE(eventually([&] { return !status(desk).macConnected; }));
    auto again = client(desk).deliver(newID(), newPayload(), 10.0);
    EXPECT_TRUE(again.ok()) << ferry::describe(again.error());
}

TEST_F(RelayLimits, ConnectionsBeyondTheTotalCapAreClosedAtOnce) {
    start({"--max-connections", "8", "--max-connections-per-address", "100"});
    std::vector<std::unique_ptr<SocketClient>> receivers;
    // Each receiver comes from its own loopback address, so the per-address cap of 100 plays no
    // part and only the total of 8 is reached.
    for (std::size_t i = 0; i < 8; ++i) {
        receivers.push_back(std::make_unique<SocketClient>(ca.caFile()));
        auto handshake = connectReceiver(newPairing(), *receivers.back(), loopbackAddress(i));
        ASSERT_TRUE(handshake.accepted) << i << ": " << handshake.stage << " " << handshake.error;
    }

    SocketClient ninth(ca.caFile());
    auto began = Clock::now();
    // The ninth connection comes from an unused address and must be refused quickly, not left to
    // the deadline: no timeout, and under 3 s.
    auto refused = connectReceiver(newPairing(), ninth, loopbackAddress(20));
    EXPECT_FALSE(refused.accepted) << "a ninth connection with --max-connections 8";
    EXPECT_FALSE(refused.timedOut) << "the ninth connection should be closed at once, not left hanging";
    EXPECT_LT(Clock::now() - began, 3s);
    EXPECT_FALSE(healthy(loopbackAddress(21))) << "a plain request also counts as a connection";

    for (auto& receiver : receivers)
        EXPECT_TRUE(answersPing(*receiver)) << "a connection within the cap suffered";

    // Once one receiver is closed, a newcomer is retried until the relay has noticed the freed
    // place. Each attempt uses a fresh client that is destroyed when the lambda returns.
    receivers.back()->close();
    receivers.pop_back();
    EXPECT_TRUE(eventually([&] {
        SocketClient late(ca.caFile());
        return connectReceiver(newPairing(), late, loopbackAddress(22)).accepted;
    })) << "a freed place was not given again";
}

TEST_F(RelayLimits, ConnectionsBeyondThePerAddressCapAreClosedAtOnce) {
    start({"--max-connections", "100", "--max-connections-per-address", "3"});
    // All three receivers share one address. A fourth from it, and even a plain health request
    // from it, must be refused, while a second address still gets both.
    const std::string crowded = loopbackAddress(1);
    std::vector<std::unique_ptr<SocketClient>> receivers;
    for (int i = 0; i < 3; ++i) {
        receivers.push_back(std::make_unique<SocketClient>(ca.caFile()));
        ASSERT_TRUE(connectReceiver(newPairing(), *receivers.back(), crowded).accepted) << i;
    }

    SocketClient fourth(ca.caFile());
    auto refused = connectReceiver(newPairing(), fourth, crowded);
    EXPECT_FALSE(refused.accepted) << "a fourth connection from one address with a cap of 3";
    EXPECT_FALSE(refused.timedOut) << "it should be closed at once";
    EXPECT_FALSE(healthy(crowded));

    SocketClient elsewhere(ca.caFile());
    EXPECT_TRUE(connectReceiver(newPairing(), elsewhere, loopbackAddress(2)).accepted)
        << "another address is not limited by the first one's connections";
    EXPECT_TRUE(healthy(loopbackAddress(3)));

    // Closing one of the crowded address's receivers must let that address in again; this is
    // polled until the relay has seen the close.
    receivers.front()->close();
    EXPECT_TRUE(eventually([&] { return healthy(crowded); })) << "the address's freed place was not given again";
}

TEST_F(RelayLimits, AClientThatNeverStartsTLSIsClosedWithinTheClientTimeout) {
    start({"--client-timeout", "2"});
    RawConnection idle(ca.caFile());
    // Opened without TLS and sent nothing. The close must come after more than 1 s and within 4 s,
    // which allows 1 s either side of the 2 s timeout.
    ASSERT_EQ(idle.open(relay->port(), false), "");
    auto began = Clock::now();
    EXPECT_TRUE(idle.waitClosed(4s)) << "an idle connection outlived --client-timeout 2 by 2 s";
    auto elapsed = Clock::now() - began;
    EXPECT_GT(elapsed, 1s) << "closed before the client timeout";
    EXPECT_TRUE(healthy());
}

class RelaySlowClients : public RelayLimits {
protected:
    // Connects, waits `handshakeDelay`, does the TLS handshake and trickles a request head one byte at a time:
    // how long after connecting the relay closed the connection, or nothing when it stayed open for 7 s.
    std::optional<Clock::duration> trickle(Milliseconds handshakeDelay) {
        RawConnection slow(ca.caFile());
        EXPECT_EQ(slow.open(relay->port(), false), "");
        auto began = Clock::now();
        std::this_thread::sleep_for(handshakeDelay);
        if (std::string failed = slow.startTLS(); !failed.empty())
            return Clock::now() - began; // closed before the handshake could finish
        // Each byte arrives well within any per-read timeout; only a deadline on the whole head ends this.
        std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a');
        // The head is 248 bytes, and each byte is followed by a wait of up to 250 ms for a close,
        // which doubles as the pacing. Sending the whole head would take over 60 s, so it never
        // completes; the 7 s check ends the loop instead.
        for (char c : head) {
            if (!slow.write(std::string_view(&c, 1)) || slow.waitClosed(250ms))
                return Clock::now() - began;
            if (Clock::now() - began > 7s)
                break;
        }
        return std::nullopt;
    }
};

// With --client-timeout 3, a close under 4.5 s is within 1.5 s of the timeout. The failure message
// prints how late the close came.
TEST_F(RelaySlowClients, ARequestHeadTrickledInIsClosedWithinTheClientTimeout) {
    start({"--client-timeout", "3"});
    auto closedAfter = trickle(0ms);
    ASSERT_TRUE(closedAfter.has_value()) << "a trickled head was kept open for 7 s with --client-timeout 3";
    EXPECT_LT(*closedAfter, 4500ms) << "closed "
                                    << std::chrono::duration<double>(*closedAfter - std::chrono::seconds(3)).count()
                                    << " s after the client timeout";
    EXPECT_TRUE(healthy());
}

// One deadline from the connection's start covers the TLS handshake and the whole request: a client that
// starts its handshake late has that much less time for its request.
TEST_F(RelaySlowClients, AHandshakeStartedLateLeavesLessTimeForTheRequest) {
    start({"--client-timeout", "3"});
    // The handshake waits 2 s. A deadline counted from the handshake or from the request head
    // would close near 5 s, so the 4.5 s bound holds only if the deadline runs from the
    // connection.
    auto closedAfter = trickle(2000ms);
    ASSERT_TRUE(closedAfter.has_value()) << "a trickled head was kept open for 7 s with --client-timeout 3";
    EXPECT_LT(*closedAfter, 4500ms) << "closed "
                                    << std::chrono::duration<double>(*closedAfter - std::chrono::seconds(3)).count()
                                    << " s after the client timeout, counted from the connection's start";
}

TEST_F(RelayLimits, AnEstablishedReceiverOutlivesTheClientTimeout) {
    start({"--client-timeout", "1"});
    Pairing desk = newPairing();
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    Frame arrived;
    // The receiver sits quiet for 2.5 s against a 1 s client timeout, then must still answer a
    // ping and still be reported as connected.
    EXPECT_TRUE(receiver.staysQuiet(2500ms, &arrived)) << arrived.describe();
    EXPECT_TRUE(answersPing(receiver)) << "the client timeout is for requests, not for the receiver's socket";
    EXPECT_TRUE(status(desk).macConnected);
}

TEST_F(RelayLimits, AnOversizedHeadIsRefusedAndTheRelayGoesOn) {
    start();
    Pairing desk = newPairing();
    std::string start = "GET " + path(desk, "status") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        desk.authToken() + "\r\n";
    struct Case {
        const char* name;
        std::string head;
    };
    // About 77 KiB spread over 5,000 short lines, so what trips the limit is the number of lines,
    // not the length of any one line.
    std::string manyLines;
    for (int i = 0; i < 5000; ++i)
        manyLines += "X-H" + std::to_string(i) + ": value\r\n";
    std::vector<Case> cases = {
        {"one 256 KiB header", start + "X-Filler: " + std::string(256 * 1024, 'x') + "\r\n\r\n"},
        {"5,000 header lines", start + manyLines + "\r\n"},
        {"a 256 KiB target", "GET /v1/" + std::string(256 * 1024, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        RawConnection connection(ca.caFile());
        ASSERT_EQ(connection.open(relay->port(), true), "") << c.name;
        connection.write(c.head);
        EXPECT_TRUE(connection.waitClosed(5s)) << c.name << ": the connection stayed open";
        const std::string& answer = connection.received();
        // rfind with position 0 is a prefix test. An empty answer, meaning a close with no reply,
        // also counts as a refusal.
        bool refused = answer.empty() || answer.rfind("HTTP/1.1 400", 0) == 0 || answer.rfind("HTTP/1.1 413", 0) == 0 ||
                       answer.rfind("HTTP/1.1 414", 0) == 0 || answer.rfind("HTTP/1.1 431", 0) == 0;
        EXPECT_TRUE(refused) << c.name << " was answered: " << answer.substr(0, 200);
    }
    EXPECT_TRUE(healthy());
    // The relay still answers afterwards, and the pairing's queue is untouched.
    EXPECT_EQ(status(desk).queued, 0);
}

TEST_F(RelayLimits, AnOversizedFrameClosesOnlyItsConnection) {
    start();
    Pairing desk = newPairing();
    Pairing other = newPairing();
    SocketClient greedy(ca.caFile());
    SocketClient bystander(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, greedy).accepted);
    ASSERT_TRUE(connectReceiver(other, bystander).accepted);
    auto before = rss();

    // One text frame of just over 8 MiB, sent unfragmented, so that the frame size alone has to
    // trip the limit.
    std::string huge = "{\"type\":\"ack\",\"receipt\":\"" + std::string(8 * 1024 * 1024, 'A') + "\"}";
    greedy.sendWhole(huge, 10s);
    Frame end = greedy.read(5s);
    EXPECT_TRUE(end.kind == Frame::Kind::closed || end.kind == Frame::Kind::failed)
        << "an 8 MiB frame left the connection open: " << end.describe();

    // Only the oversized frame's connection ends: a receiver on another pairing keeps working, and
    // the same pairing can connect again.
    EXPECT_TRUE(answersPing(bystander)) << "another connection suffered";
    SocketClient again(ca.caFile());
    EXPECT_TRUE(connectReceiver(desk, again).accepted);
    EXPECT_TRUE(answersPing(again));
    expectMemoryBounded(before);
}

TEST_F(RelayLimits, ASilentReceiverIsClosedAfterTheReceiverTimeoutAndAPingingOneStays) {
    start({"--receiver-timeout", "2"});
    Pairing quiet = newPairing();
    Pairing chatty = newPairing();
    SocketClient silent(ca.caFile());
    SocketClient pinging(ca.caFile());
    ASSERT_TRUE(connectReceiver(quiet, silent).accepted);
    ASSERT_TRUE(connectReceiver(chatty, pinging).accepted);
    auto began = Clock::now();
    std::optional<Clock::duration> closedAfter;
    // For 5 s, each turn pings the active receiver and then reads the silent one for 300 ms. Once
    // the silent one has closed, the turn sleeps 300 ms instead, so the pinging receiver is also
    // shown to outlive that moment.
    while (Clock::now() - began < 5s) {
        ASSERT_TRUE(answersPing(pinging)) << "a receiver that pings was closed after "
                                          << std::chrono::duration<double>(Clock::now() - began).count() << " s";
        if (!closedAfter) {
            Frame frame = silent.read(300ms);
            if (frame.kind == Frame::Kind::closed || frame.kind == Frame::Kind::failed)
                closedAfter = Clock::now() - began;
        } else {
            std::this_thread::sleep_for(300ms);
        }
    }
    ASSERT_TRUE(closedAfter.has_value()) << "a silent receiver outlived --receiver-timeout 2 by 3 s";
    // The close must fall between 1.5 s and 4.5 s, a window around the 2 s receiver timeout.
    EXPECT_GT(*closedAfter, 1500ms) << "closed before the receiver timeout";
    EXPECT_LT(*closedAfter, 4500ms);
    EXPECT_TRUE(eventually([&] { return !status(quiet).macConnected; }));
    EXPECT_TRUE(status(chatty).macConnected);
}

// Floods, short: enough to show the caps hold and memory does not follow the flood.

TEST_F(RelayLimits, AnIdleConnectionFloodIsHeldAtTheCapsAndThenTimedOut) {
    // A longer flood takes longer to open, so the client timeout that must not strike meanwhile grows with it.
    const int scale = testsupport::floodScale();
    // At scale 1 the client timeout is 3 s; each step of scale adds 3 s.
    const auto clientTimeout = std::chrono::seconds(3 * scale);
    start({"--max-connections", "64", "--max-connections-per-address", "4", "--client-timeout",
           std::to_string(clientTimeout.count())});
    ASSERT_TRUE(healthy());
    auto before = rss();
    // At scale 1 there are 300 connections. loopbackAddress(i / 3) spreads them over 100
    // addresses, three each, which is under the per-address cap of 4, so only the total cap of 64
    // limits them.
    const std::size_t flood = 300 * static_cast<std::size_t>(scale);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft descriptor limit to at least flood + 256, but no higher than the hard limit,
    // so the test does not run out of its own descriptors first; at scale 1 that is 556. Both
    // calls' results are ignored.
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, flood + 256));
    ::setrlimit(RLIMIT_NOFILE, &files);

    auto began = Clock::now();
    std::vector<int> connections;
    for (std::size_t i = 0; i < flood; ++i) {
        int fd = connectTCP(relay->port(), loopbackAddress(i / 3));
        if (fd >= 0)
            connections.push_back(fd);
    }
    // Counts descriptors whose peer has not closed, polling each with a zero timeout.
    auto stillOpen = [&] {
        std::size_t open = 0;
        for (int fd : connections)
            open += peerClosed(fd, 0ms) ? 0 : 1;
        return open;
    };
    // Checked before the client timeout could close anything: what stays open is what the cap let in.
    std::size_t open = connections.size();
    // Waits up to 1.5 s for the refused connections to be closed. `open` keeps the last count even
    // if it never drops to 64.
    eventually(
        [&] {
            open = stillOpen();
            return open <= 64;
        },
        1500ms);
    // Everything so far must fit before the client timeout minus 0.5 s; otherwise the timeout
    // itself could have closed connections, and the count would no longer show the cap.
    ASSERT_LT(Clock::now() - began, clientTimeout - 500ms) << "too slow to tell the cap from the client timeout";
    EXPECT_LE(open, 64u) << "of " << connections.size() << " idle connections, more than --max-connections stay open";
    // At least 60 of the 64 places must stay in use, so a relay that refused every connection
    // would fail here.
    EXPECT_GE(open, 60u) << "the cap should let in up to 64";
    expectMemoryBounded(before);

    // The client timeout frees every place again.
    EXPECT_TRUE(eventually([&] { return stillOpen() == 0; }, 2 * clientTimeout))
        << "idle connections outlived --client-timeout";
    // The relay closing its side does not free the test's own descriptors, so they are closed here
    // in every case.
    for (int fd : connections)
        ::close(fd);
    EXPECT_TRUE(eventually([&] { return healthy(); }));
}

TEST_F(RelayLimits, APostFloodIsHeldAtTheQueueCap) {
    // One client posting to one pairing: its per-source rate and the pairing's budget are not what this tests.
    start({"--max-queue", "100", "--max-posts-per-minute", "1000000", "--max-pairing-bytes", "16777216"});
    Pairing desk = newPairing();
    ASSERT_TRUE(healthy());
    auto before = rss();

    const int flood = 300 * testsupport::floodScale();
    std::vector<std::string> payloads;
    for (int i = 0; i < flood; ++i)
        payloads.push_back(harbor::base64Encode(newPayload(8192)));
    std::atomic<int> accepted{0}, full{0}, other{0};
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            // `next++` is an atomic increment, so each of the four threads takes a different index
            // and each payload is posted exactly once.
            for (std::size_t i; (i = next++) < payloads.size();) {
                HTTPReply reply =
                    postMessage(desk, messageBody(harbor::text::lowercased(harbor::randomUUID()), payloads[i]));
                (reply.status == 202 ? accepted : reply.status == 429 ? full : other)++;
            }
        });
    }
    for (auto& poster : posters)
        poster.join();
    // Exactly 100 accepted, every other post refused with 429, and no other status.
    EXPECT_EQ(accepted, 100);
    EXPECT_EQ(full, flood - 100);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(status(desk).queued, 100);
    expectMemoryBounded(before);

    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    int delivered = 0;
    // Counts messages until a 2 s gap or any frame that is not a message; all 100 kept messages
    // must arrive.
    while (receiver.readType("message", 2s).type() == "message")
        ++delivered;
    EXPECT_EQ(delivered, 100);
}

// A backlog far larger than what one desktop connection may have queued is handed over in windows as the
// desktop reads, in order and in full, instead of overflowing the connection on every attempt.
TEST_F(RelayLimits, ABacklogLargerThanTheDesktopsQueueIsDeliveredInFull) {
    start({"--max-queue", "700", "--max-posts-per-minute", "1000000", "--max-pairing-bytes", "16777216"});
    Pairing desk = newPairing();
    std::vector<std::string> ids;
    // 700 small posts; "AAAA" is a 3-byte payload in base64, so the queue's count, not the
    // pairing's byte budget, is what fills.
    for (int i = 0; i < 700; ++i) {
        ids.push_back(newID());
        ASSERT_EQ(postMessage(desk, messageBody(ids.back(), "AAAA")).status, 202) << "post " << i;
    }
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Frame frame = receiver.readType("message", 5s);
        ASSERT_EQ(frame.type(), "message") << "after " << i << " of " << ids.size() << ": " << frame.describe();
        // Messages must arrive in the order they were posted, compared by id, across the whole
        // backlog.
        ASSERT_EQ(frame.json().value("id", ""), ids[i]) << "out of order";
    }
    EXPECT_TRUE(answersPing(receiver));
}

TEST_F(RelayLimits, AFrameFloodLeavesTheReceiverWorking) {
    start();
    Pairing desk = newPairing();
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    auto before = rss();
    std::string unknown = harbor::text::lowercased(harbor::randomUUID());
    const int flood = 3000 * testsupport::floodScale();
    for (int i = 0; i < flood; ++i) {
        // Rotates three kinds of frame by i % 3: text that is not JSON, an ack with a 1000-byte
        // receipt for an id the relay never sent, and an unknown type. Every send must succeed, so
        // the relay keeps the connection through all of them.
        std::string frame = i % 3 == 0   ? "not json " + std::to_string(i)
                            : i % 3 == 1 ? "{\"type\":\"ack\",\"id\":\"" + unknown + "\",\"receipt\":\"" +
                                               std::string(1000, 'A') + "\"}"
                                         : "{\"type\":\"whatever\",\"n\":" + std::to_string(i) + "}";
        ASSERT_TRUE(receiver.sendText(frame)) << "closed after " << i << " frames";
    }
    EXPECT_TRUE(answersPing(receiver));
    expectMemoryBounded(before);

    std::string id = newID();
    // The delivery runs on its own thread so this one can read and acknowledge the message while
    // it waits. The receipt kind shows that the acknowledgement reached the sender.
    auto posting = std::async(std::launch::async, [&] { return client(desk).deliver(id, newPayload(), 10.0); });
    ackNextMessage(receiver, id);
    auto result = posting.get();
    ASSERT_TRUE(result.ok()) << ferry::describe(result.error());
    EXPECT_EQ(result->kind, CloudClient::SendResult::Kind::receipt);
}

TEST_F(RelayLimits, AFloodOfWrongTokensChangesNothing) {
    start();
    Pairing desk = newPairing();
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    auto before = rss();
    const int each = 50 * testsupport::floodScale();
    std::atomic<int> unauthorised{0};
    std::vector<std::thread> attackers;
    for (int t = 0; t < 4; ++t) {
        // Four threads each open `each` connections with random tokens. Address index t * each + i
        // never repeats, so the per-address cap plays no part; at scale 1 that is 200 connections
        // over 200 addresses.
        attackers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                SocketClient intruder(ca.caFile());
                std::string token = harbor::hexEncode(Pairing::generateKey());
                auto handshake = intruder.connect(relay->port(), path(desk, "connect"), bearer(token),
                                                  loopbackAddress(static_cast<std::size_t>(t * each + i)));
                unauthorised += handshake.status == 401 ? 1 : 0;
            }
        });
    }
    for (auto& attacker : attackers)
        attacker.join();
    // Every handshake must be refused with exactly 401, while the real receiver keeps its
    // connection and the relay's memory stays bounded.
    EXPECT_EQ(unauthorised, 4 * each);
    EXPECT_TRUE(answersPing(receiver)) << "the real receiver lost its connection";
    EXPECT_TRUE(status(desk).macConnected);
    expectMemoryBounded(before);
}

} // namespace
} // namespace relaytest
