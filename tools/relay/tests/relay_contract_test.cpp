// The relay as the desktop and the senders see it: every endpoint, the receiver's WebSocket, authentication,
// isolation between pairings, request life cycle, retention, errors and the drain on SIGTERM.

#include "harbor/text.h"
#include "harbor/uuid.h"
#include "relay_fixture.h"
#include "testsupport/process.h"

#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace relaytest {
namespace {

using ferry::CloudClient;
using ferry::Pairing;
using ferry::RemoteRequest;


// Counting every match of the listening line in stderr, rather than searching once, makes a second
// announcement fail as surely as a missing one. The health call is built without a token, unlike
// the pairing paths below, which all pass desk.authToken().
TEST_F(RelayTest, AnnouncesOnePortAndAnswersHealthWithoutAToken) {
    start();
    std::string log = relay->errorOutput();
    std::regex line("murmelo-relay: listening on 127\\.0\\.0\\.1:([0-9]+)\n");
    // std::distance over an sregex_iterator counts the non-overlapping matches in the whole log:
    // one announcement gives 1, two listeners announced the same way would give 2.
    auto lines = std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
    EXPECT_EQ(lines, 1) << log;
    EXPECT_EQ(log.find("metrics on"), std::string::npos) << "metrics are off unless asked for:\n" << log;

    HTTPReply health = call(request("GET", "/healthz"));
    EXPECT_EQ(health.status, 200) << health.error;
}

TEST_F(RelayTest, APostToAConnectedReceiverReturnsItsReceipt) {
    start();
    Pairing desk = newPairing();
    SocketClient receiver(ca.caFile());
    auto handshake = connectReceiver(desk, receiver);
    ASSERT_TRUE(handshake.accepted) << handshake.stage << ": " << handshake.error << " " << handshake.status;
    // Posting only once status reports the receiver makes sure the relay has taken it in; a post
    // that arrives before then is answered as queued with macConnected false, as in the isolation
    // test below.
    ASSERT_TRUE(eventually([&] { return status(desk).macConnected; }));

    std::string id = newID();
    harbor::Bytes sealed = newPayload();
    // deliver does not return until the relay answers, and here that needs the receiver's ack, so
    // it runs on its own thread while this one plays the receiver. The lambda holds id and sealed
    // by reference; if an ASSERT returns early, the std::async future's destructor still waits for
    // the thread, so they outlive it.
    auto posting = std::async(std::launch::async, [&] { return client(desk).deliver(id, sealed, 10.0); });

    Frame frame = receiver.readType("message");
    ASSERT_EQ(frame.type(), "message") << frame.describe();
    auto message = frame.json();
    EXPECT_EQ(message.value("id", ""), id);
    // The frame carries the payload as base64 text, so comparing it with the encoding of the
    // sealed bytes checks them byte for byte.
    EXPECT_EQ(message.value("payload", ""), harbor::base64Encode(sealed)) << "the payload must pass unchanged";

    std::string receipt = harbor::base64Encode(newPayload(60));
    // The ack names the message's id; that is what lets the relay hand this receipt to the post
    // that is waiting on the other thread.
    ASSERT_TRUE(receiver.sendText(ackFrame(id, receipt).dump()));

    auto result = posting.get();
    ASSERT_TRUE(result.ok()) << ferry::describe(result.error());
    EXPECT_EQ(result->kind, CloudClient::SendResult::Kind::receipt);
    // The sender gets the receipt as bytes while the receiver sent base64 text, hence decoded() on
    // the side of the expected value.
    EXPECT_EQ(result->receipt, decoded(receipt));

    // The sender that timed out waiting may still ask for it.
    auto later = client(desk).receipt(id);
    ASSERT_TRUE(later.ok()) << ferry::describe(later.error());
    // receipt() yields an optional: empty stands for "none yet" (204, as the message says), filled
    // once an ack has been stored.
    ASSERT_TRUE(later->has_value()) << "the receipt endpoint answered 204 after the ack";
    EXPECT_EQ(**later, decoded(receipt));
}

// The receipt of an ack that names no message must not be handed to whichever post happens to be waiting.
TEST_F(RelayTest, AnAckWithoutAnIdAnswersNoPost) {
    // The 400 ms ack wait lets the post give up quickly once the stray ack has failed to release
    // it.
    start({"--ack-wait", "400"});
    Pairing desk = newPairing();
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    ASSERT_TRUE(eventually([&] { return status(desk).macConnected; }));

    std::string id = newID();
    auto posting = std::async(std::launch::async, [&] { return client(desk).deliver(id, newPayload(), 10.0); });
    ASSERT_EQ(receiver.readType("message").type(), "message");
    std::string receipt = harbor::base64Encode(newPayload(60));
    // Built by hand because ackFrame always takes an id; this frame has only the type and the
    // receipt.
    ASSERT_TRUE(receiver.sendText(harbor::JSON{{"type", "ack"}, {"receipt", receipt}}.dump()));

    auto result = posting.get();
    ASSERT_TRUE(result.ok()) << ferry::describe(result.error());
    // With no ack naming its id, the post waits out --ack-wait and comes back queued instead of
    // carrying the stray receipt.
    EXPECT_EQ(result->kind, CloudClient::SendResult::Kind::queued) << "a receipt without an id answered the post";
    auto none = client(desk).receipt(id);
    ASSERT_TRUE(none.ok()) << ferry::describe(none.error());
    EXPECT_FALSE(none->has_value());
    // One kept message shows the stray ack also removed nothing, so the message would be sent
    // again on the next connection.
    EXPECT_EQ(status(desk).queued, 1) << "the message must stay kept until an ack names it";
}

TEST_F(RelayTest, KeptMessagesReachTheReceiverInOrderUntilAcknowledged) {
    start();
    Pairing desk = newPairing();
    std::vector<std::string> ids;
    std::vector<std::string> payloads;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(newID());
        // Each payload gets a different size as well as random content, so a mix-up between the
        // three would show in the comparisons below.
        harbor::Bytes sealed = newPayload(50 + static_cast<std::size_t>(i));
        payloads.push_back(harbor::base64Encode(sealed));
        auto result = client(desk).deliver(ids.back(), sealed, 10.0);
        ASSERT_TRUE(result.ok()) << ferry::describe(result.error());
        EXPECT_EQ(result->kind, CloudClient::SendResult::Kind::queued);
        // No receiver is connected yet, so each post is answered at once as queued with
        // macConnected false.
        EXPECT_FALSE(result->macConnected);
    }
    auto held = status(desk);
    EXPECT_FALSE(held.macConnected);
    EXPECT_EQ(held.queued, 3);
    auto none = client(desk).receipt(ids[0]);
    ASSERT_TRUE(none.ok()) << ferry::describe(none.error());
    EXPECT_FALSE(none->has_value()) << "a receipt before any ack";

    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    // The kept messages must come in posting order: ids[0], ids[1], ids[2].
    for (int i = 0; i < 3; ++i) {
        Frame frame = receiver.readType("message");
        ASSERT_EQ(frame.type(), "message") << "message " << i << ": " << frame.describe();
        EXPECT_EQ(frame.json().value("id", ""), ids[static_cast<std::size_t>(i)]) << "out of order";
        EXPECT_EQ(frame.json().value("payload", ""), payloads[static_cast<std::size_t>(i)]);
    }
    std::string receipt = harbor::base64Encode(newPayload(60));
    // Only the middle message is acknowledged, so the test can tell that an ack removes exactly
    // the one it names rather than the oldest or the newest.
    ASSERT_TRUE(receiver.sendText(ackFrame(ids[1], receipt).dump()));
    // Polled, because the ack travels over the WebSocket while the receipt is read over a separate
    // HTTP call, and nothing orders the two.
    EXPECT_TRUE(eventually([&] {
        auto answer = client(desk).receipt(ids[1]);
        return answer.ok() && answer->has_value() && **answer == decoded(receipt);
    })) << "the acknowledged receipt never reached the receipt endpoint";
    auto stillNone = client(desk).receipt(ids[0]);
    ASSERT_TRUE(stillNone.ok());
    EXPECT_FALSE(stillNone->has_value());
    // Three kept messages less the acknowledged one leave two.
    EXPECT_TRUE(eventually([&] { return status(desk).queued == 2; }));

    // What was not acknowledged comes again on the next connection; what was, does not.
    receiver.close();
    SocketClient again(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, again).accepted);
    // Indexes 0 and 2 are the two left unacknowledged; acking each here is what brings queued to 0
    // below.
    for (std::size_t index : {0u, 2u}) {
        Frame frame = again.readType("message");
        ASSERT_EQ(frame.type(), "message") << frame.describe();
        EXPECT_EQ(frame.json().value("id", ""), ids[index]);
        EXPECT_EQ(frame.json().value("payload", ""), payloads[index]);
        ASSERT_TRUE(again.sendText(ackFrame(ids[index], harbor::base64Encode(newPayload(60))).dump()));
    }
    Frame extra;
    // Half a second of silence shows ids[1], already acknowledged on the first connection, is not
    // sent again.
    EXPECT_TRUE(again.staysQuiet(500ms, &extra)) << "unexpected: " << extra.describe();
    EXPECT_TRUE(eventually([&] { return status(desk).queued == 0; }));
    // Every id now has a receipt: ids[1] from the first connection, the other two from this one.
    for (const auto& id : ids) {
        auto answer = client(desk).receipt(id);
        ASSERT_TRUE(answer.ok()) << ferry::describe(answer.error());
        EXPECT_TRUE(answer->has_value()) << "no receipt for " << id;
    }
}

TEST_F(RelayTest, AReceiverThatDoesNotAckInTimeLeavesThePostQueued) {
    // A short --ack-wait bounds how long a post to a connected but silent receiver is held.
    start({"--ack-wait", "400"});
    Pairing desk = newPairing();
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    ASSERT_TRUE(eventually([&] { return status(desk).macConnected; }));

    std::string id = newID();
    // Timing around deliver measures the relay's wait, since nothing acks.
    auto began = Clock::now();
    auto result = client(desk).deliver(id, newPayload(), 10.0);
    auto waited = Clock::now() - began;
    ASSERT_TRUE(result.ok()) << ferry::describe(result.error());
    EXPECT_EQ(result->kind, CloudClient::SendResult::Kind::queued);
    EXPECT_TRUE(result->macConnected) << "the receiver was connected";
    // 300 ms rather than 400 leaves room for timer slack; the upper bound of 3400 ms is the 400 ms
    // wait plus 3 s for a slow machine.
    EXPECT_GE(waited, 300ms) << "the relay should wait for the ack";
    EXPECT_LT(waited, 3400ms) << "the relay waited far longer than --ack-wait 400";

    // The late ack still reaches the sender through the receipt endpoint.
    std::string receipt = ackNextMessage(receiver, id);
    EXPECT_TRUE(eventually([&] {
        auto answer = client(desk).receipt(id);
        return answer.ok() && answer->has_value() && **answer == decoded(receipt);
    }));
}

TEST_F(RelayTest, StatusFollowsTheReceiver) {
    start();
    Pairing desk = newPairing();
    // The raw reply is checked here, not CloudClient's view of it, so field names and JSON types
    // are pinned: macConnected a boolean, queued an integer.
    HTTPReply first = call(request("GET", path(desk, "status"), desk.authToken()));
    ASSERT_EQ(first.status, 200) << first.error << first.body;
    auto body = first.json();
    ASSERT_TRUE(body.is_object()) << first.body;
    ASSERT_TRUE(body.contains("macConnected") && body["macConnected"].is_boolean()) << first.body;
    ASSERT_TRUE(body.contains("queued") && body["queued"].is_number_integer()) << first.body;
    EXPECT_FALSE(body["macConnected"].get<bool>());
    EXPECT_EQ(body["queued"].get<std::int64_t>(), 0);
    // macLastSeen may be missing; when present it must be a number or null.
    if (body.contains("macLastSeen")) {
        EXPECT_TRUE(body["macLastSeen"].is_number() || body["macLastSeen"].is_null()) << first.body;
    }

    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    EXPECT_TRUE(eventually([&] { return status(desk).macConnected; }));
    receiver.close();
    // Polled, because the relay notices the close asynchronously; status must turn false once it
    // has.
    EXPECT_TRUE(eventually([&] { return !status(desk).macConnected; })) << "a closed receiver still counts";
}

TEST_F(RelayTest, DevicesAreRegistered) {
    start();
    Pairing desk = newPairing();
    // The device token is random bytes in hex, so each run registers a token no earlier run used.
    std::string token = harbor::hexEncode(newPayload(32));
    secret(token);
    auto registered = client(desk).registerDevice("watchOS", "production", token);
    EXPECT_TRUE(registered.ok()) << ferry::describe(registered.error());
}

// Every endpoint and the handshake, with each way of getting the credentials wrong: 401, and nothing changes.
TEST_F(RelayTest, WrongOrMissingCredentialsAre401EverywhereAndChangeNothing) {
    // Eight credentials times seven endpoints gives 56 HTTP calls, plus eight WebSocket
    // handshakes, each of which must be answered 401.
    start();
    Pairing desk = newPairing();
    Pairing stranger = newPairing();
    std::string token = desk.authToken();

    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);

    std::string id = newID();
    std::string payload = harbor::base64Encode(newPayload());
    struct Endpoint {
        std::string method;
        std::string rest;
        std::optional<std::string> body;
    };
    // A random id that names no request: the claim must still be 401, not 404, so credentials are
    // checked before the request is looked up.
    std::string requestID = harbor::text::lowercased(harbor::randomUUID());
    std::vector<Endpoint> endpoints = {
        {"POST", "messages", harbor::JSON{{"id", id}, {"payload", payload}}.dump()},
        {"GET", "messages/" + id + "/receipt", std::nullopt},
        {"GET", "status", std::nullopt},
        {"POST", "requests", "{}"},
        {"GET", "requests/current", std::nullopt},
        {"POST", "requests/" + requestID + "/claim", "{}"},
        {"POST", "devices", R"({"platform":"watchOS","environment":"production","token":"abc"})"},
    };
    // An upper-cased copy of the right token, so a case-insensitive comparison would let it
    // through and fail the test.
    std::string upper = token;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Credential {
        const char* name;
        std::optional<std::string> authorization; // the whole header value; none leaves the header out
    };
    // Each credential misses the right one by a single step: no header, another pairing, case, one
    // character short, one too many, empty, no scheme, wrong scheme.
    std::vector<Credential> credentials = {
        {"no header", std::nullopt},
        {"another pairing's token", "Bearer " + stranger.authToken()},
        {"the token in upper case", "Bearer " + upper},
        {"the token less its last character", "Bearer " + token.substr(0, token.size() - 1)},
        {"the token and one more character", "Bearer " + token + "0"},
        {"an empty token", "Bearer "},
        {"the token without the scheme", token},
        {"another scheme", "Basic " + token},
    };

    for (const auto& credential : credentials) {
        for (const auto& endpoint : endpoints) {
            // request gets no token here, so the only Authorization header is the one the
            // credential adds below, or none at all.
            HTTPCall attempt = request(endpoint.method, path(desk, endpoint.rest), std::nullopt, endpoint.body);
            if (credential.authorization)
                attempt.headers.emplace_back("Authorization", *credential.authorization);
            HTTPReply reply = call(attempt);
            EXPECT_EQ(reply.status, 401) << credential.name << ": " << endpoint.method << " " << endpoint.rest << " "
                                         << reply.error << reply.body;
        }
        SocketClient intruder(ca.caFile());
        Headers headers;
        if (credential.authorization)
            headers.emplace_back("Authorization", *credential.authorization);
        // The same credential on the handshake path, while the real receiver is connected; a
        // refused handshake must not take its place.
        Handshake handshake = intruder.connect(relay->port(), path(desk, "connect"), headers);
        EXPECT_FALSE(handshake.accepted) << credential.name;
        EXPECT_EQ(handshake.status, 401) << credential.name << ": " << handshake.stage << " " << handshake.error;
    }

    // The real receiver was neither replaced nor sent anything, and the pairing holds nothing.
    Frame arrived;
    // No frame for 300 ms shows none of the refused calls reached the real receiver.
    EXPECT_TRUE(receiver.staysQuiet(300ms, &arrived)) << arrived.describe();
    EXPECT_TRUE(answersPing(receiver)) << "the receiver's connection did not survive the intruders";
    auto after = status(desk);
    EXPECT_TRUE(after.macConnected);
    EXPECT_EQ(after.queued, 0);
    auto current = client(desk).currentRequest();
    ASSERT_TRUE(current.ok()) << ferry::describe(current.error());
    // The POST to requests, body "{}", would have opened a request had it been let through.
    EXPECT_FALSE(current->has_value()) << "an unauthorised POST requests created one";
    // The refused post left nothing: no receipt, whether the relay says "none yet" or "no such message".
    auto receipt = client(desk).receipt(id);
    // Either answer means nothing was kept for the refused post.
    if (receipt.ok()) {
        EXPECT_FALSE(receipt->has_value());
    } else {
        EXPECT_EQ(statusOf(receipt.error()), 404) << ferry::describe(receipt.error());
    }
}

TEST_F(RelayTest, APairingNeverSeesAnothersMessagesReceiptsOrRequests) {
    start();
    // Two pairings: theirs queues a message and opens a request while only my receiver is
    // connected, and none of it may reach mine.
    Pairing mine = newPairing();
    Pairing theirs = newPairing();
    SocketClient myReceiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(mine, myReceiver).accepted);

    std::string id = newID();
    auto queued = client(theirs).deliver(id, newPayload(), 10.0);
    ASSERT_TRUE(queued.ok()) << ferry::describe(queued.error());
    EXPECT_EQ(queued->kind, CloudClient::SendResult::Kind::queued);
    // macConnected is false although my receiver is connected: the flag follows the pairing, not
    // the relay.
    EXPECT_FALSE(queued->macConnected) << "their receiver is not connected, only mine";
    auto request = client(theirs).createRequest();
    ASSERT_TRUE(request.ok()) << ferry::describe(request.error());
    secret(request->id);

    Frame arrived;
    EXPECT_TRUE(myReceiver.staysQuiet(500ms, &arrived)) << "mine got theirs: " << arrived.describe();
    EXPECT_EQ(status(mine).queued, 0);
    auto current = client(mine).currentRequest();
    ASSERT_TRUE(current.ok()) << ferry::describe(current.error());
    EXPECT_FALSE(current->has_value());
    // My claim on their request must fail with 404, the same status an unknown id gets in the
    // claim test below.
    auto claimed = client(mine).claim(request->id);
    ASSERT_FALSE(claimed.ok()) << "claimed another pairing's request";
    EXPECT_EQ(statusOf(claimed.error()), 404) << ferry::describe(claimed.error());
    auto stillOpen = client(theirs).currentRequest();
    ASSERT_TRUE(stillOpen.ok());
    ASSERT_TRUE(stillOpen->has_value());
    EXPECT_EQ((*stillOpen)->state, "requested") << "a refused claim changed their request";

    // An ack for their message sent on my connection goes nowhere.
    std::string forged = harbor::base64Encode(newPayload(60));
    // A forged ack for their message on my connection; their receiver then acks with a receipt of
    // its own, and only that one may be stored.
    ASSERT_TRUE(myReceiver.sendText(ackFrame(id, forged).dump()));
    SocketClient theirReceiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(theirs, theirReceiver).accepted);
    std::string receipt = ackNextMessage(theirReceiver, id);
    // Waits until some receipt is there, then compares it: had the forged ack been taken, the
    // comparison would fail.
    EXPECT_TRUE(eventually([&] {
        auto answer = client(theirs).receipt(id);
        return answer.ok() && answer->has_value();
    }));
    auto theirAnswer = client(theirs).receipt(id);
    ASSERT_TRUE(theirAnswer.ok() && theirAnswer->has_value());
    EXPECT_EQ(**theirAnswer, decoded(receipt)) << "the receipt came from the other pairing's receiver";

    auto myAnswer = client(mine).receipt(id);
    if (myAnswer.ok()) {
        EXPECT_FALSE(myAnswer->has_value()) << "mine can read their receipt";
    } else {
        EXPECT_EQ(statusOf(myAnswer.error()), 404) << ferry::describe(myAnswer.error());
    }
    // Connecting their receiver must not close or disturb mine.
    EXPECT_TRUE(myReceiver.isOpen()) << "their receiver replaced mine";
    EXPECT_TRUE(answersPing(myReceiver));
}

TEST_F(RelayTest, ANewerReceiverReplacesTheOlderAndFreesItsPlace) {
    // Five connections in all (one to spare for a close still under way): replaced ones must really go, or the
    // eight rounds below run out.
    start({"--max-connections", "5", "--ack-wait", "200"});
    // The bystander and the current receiver hold two of the five slots and each round opens a
    // third; if replaced receivers were not freed, one more would stay open every round and the
    // limit would be passed within a few rounds.
    Pairing desk = newPairing();
    Pairing bystanderDesk = newPairing();
    SocketClient bystander(ca.caFile());
    ASSERT_TRUE(connectReceiver(bystanderDesk, bystander).accepted);

    auto current = std::make_unique<SocketClient>(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, *current).accepted);
    for (int round = 0; round < 8; ++round) {
        auto newer = std::make_unique<SocketClient>(ca.caFile());
        auto handshake = connectReceiver(desk, *newer);
        ASSERT_TRUE(handshake.accepted) << "round " << round << ": " << handshake.stage << " " << handshake.error;
        // The old receiver must get a close frame, within 3 s, whose reason contains "Replaced".
        Frame closing = current->read(3s);
        ASSERT_EQ(closing.kind, Frame::Kind::closed) << "round " << round << ": " << closing.describe();
        EXPECT_NE(closing.data.find("Replaced"), std::string::npos) << closing.describe();
        current = std::move(newer);
    }

    std::string id = newID();
    // Nobody acks, so with --ack-wait 200 the post ends on its own; the message it sent is read
    // from the newest receiver afterwards.
    auto result = client(desk).deliver(id, newPayload(), 10.0);
    // Whichever way it ends, the newest receiver is the one that hears of it.
    Frame frame = current->readType("message");
    EXPECT_EQ(frame.json().value("id", ""), id) << frame.describe();
    ASSERT_TRUE(result.ok()) << ferry::describe(result.error());

    // A ping answered by the other pairing's receiver shows eight replacements left it alone.
    EXPECT_TRUE(answersPing(bystander)) << "another pairing's receiver was touched";
}

TEST_F(RelayTest, ARequestIsAnnouncedAndClaimed) {
    start();
    Pairing desk = newPairing();
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    ASSERT_TRUE(eventually([&] { return status(desk).macConnected; }));

    // before is taken ahead of the call and nowMilliseconds() after it, so the 30 s lifetime is
    // bracketed from both sides.
    double before = nowMilliseconds();
    auto created = client(desk).createRequest();
    ASSERT_TRUE(created.ok()) << ferry::describe(created.error());
    secret(created->id);
    EXPECT_EQ(created->state, "requested");
    EXPECT_TRUE(harbor::isUUID(created->id)) << created->id;
    // expiresAt is in milliseconds: 28000 and 32000 allow 2 s either way around the 30 s lifetime.
    EXPECT_GE(created->expiresAt, before + 28000) << "a request lives 30 s";
    EXPECT_LE(created->expiresAt, nowMilliseconds() + 32000) << "a request lives 30 s";
    // isPending is asked with the present time, so the request must be both in the requested state
    // and not yet expired.
    EXPECT_TRUE(created->isPending(harbor::Clock::now()));

    Frame announced = receiver.readType("request-state");
    // The announced request must equal the one the creator got back, field for field.
    auto shown = requestIn(announced);
    ASSERT_TRUE(shown) << announced.describe();
    EXPECT_EQ(*shown, *created);

    auto current = client(desk).currentRequest();
    ASSERT_TRUE(current.ok()) << ferry::describe(current.error());
    ASSERT_TRUE(current->has_value());
    EXPECT_EQ(**current, *created);

    // The claim answers with the same request moved to accepted, and the receiver hears of the
    // change as a second request-state frame.
    auto claimed = client(desk).claim(created->id);
    ASSERT_TRUE(claimed.ok()) << ferry::describe(claimed.error());
    EXPECT_EQ(claimed->id, created->id);
    EXPECT_EQ(claimed->state, "accepted");

    Frame accepted = receiver.readType("request-state");
    auto change = requestIn(accepted);
    ASSERT_TRUE(change) << accepted.describe();
    EXPECT_EQ(change->id, created->id);
    EXPECT_EQ(change->state, "accepted");
}

TEST_F(RelayTest, UnknownAndExpiredRequestsCannotBeClaimed) {
    // --request-lifetime 1 lets the expiry be reached within the test.
    start({"--request-lifetime", "1"});
    Pairing desk = newPairing();
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    ASSERT_TRUE(eventually([&] { return status(desk).macConnected; }));
    // One unknown id is a well-formed UUID and the other is not a UUID at all; both must be 404.
    for (std::string unknown : {harbor::text::lowercased(harbor::randomUUID()), std::string("not-a-request")}) {
        auto claimed = client(desk).claim(unknown);
        ASSERT_FALSE(claimed.ok()) << unknown;
        EXPECT_EQ(statusOf(claimed.error()), 404) << unknown << ": " << ferry::describe(claimed.error());
    }

    auto created = client(desk).createRequest();
    ASSERT_TRUE(created.ok()) << ferry::describe(created.error());
    secret(created->id);
    // One second of lifetime plus 500 ms of slack.
    EXPECT_LE(created->expiresAt, nowMilliseconds() + 1500) << "--request-lifetime 1";
    // Sleeps until expiresAt and 300 ms more; std::max keeps the sleep from going negative when
    // expiry has already passed. For example, expiresAt 900 ms ahead gives a sleep of 1200 ms.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<long long>(std::max(0.0, created->expiresAt - nowMilliseconds())) + 300));

    auto current = client(desk).currentRequest();
    ASSERT_TRUE(current.ok()) << ferry::describe(current.error());
    EXPECT_FALSE(current->has_value()) << "an expired request is still current";
    auto claimed = client(desk).claim(created->id);
    ASSERT_FALSE(claimed.ok()) << "an expired request was claimed";
    EXPECT_EQ(statusOf(claimed.error()), 404) << ferry::describe(claimed.error());

    // Expiry is a change of the request too: the receiver hears of it.
    auto shown = requestIn(receiver.readType("request-state"));
    ASSERT_TRUE(shown) << "no frame for the new request";
    EXPECT_EQ(shown->state, "requested");
    Frame ended = receiver.readType("request-state", 3s);
    auto change = requestIn(ended);
    ASSERT_TRUE(change) << "no frame when the request expired: " << ended.describe();
    EXPECT_EQ(change->id, created->id);
    EXPECT_NE(change->state, "requested");
    EXPECT_FALSE(change->isPending(harbor::Clock::now()));
}

TEST_F(RelayTest, RetentionDropsKeptMessagesAndReceipts) {
    // Retention is set to 2, and the waits below allow 6 s for the drops.
    start({"--retention", "2"});
    Pairing desk = newPairing();
    std::string answered = newID();
    {
        SocketClient receiver(ca.caFile());
        ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
        ASSERT_TRUE(eventually([&] { return status(desk).macConnected; }));
        auto posting =
            std::async(std::launch::async, [&] { return client(desk).deliver(answered, newPayload(), 10.0); });
        std::string receipt = ackNextMessage(receiver, answered);
        auto result = posting.get();
        ASSERT_TRUE(result.ok()) << ferry::describe(result.error());
        auto kept = client(desk).receipt(answered);
        ASSERT_TRUE(kept.ok() && kept->has_value()) << "the receipt should be readable at first";
        EXPECT_EQ(**kept, decoded(receipt));
        receiver.close();
    }
    std::string waiting = newID();
    auto queued = client(desk).deliver(waiting, newPayload(), 10.0);
    ASSERT_TRUE(queued.ok()) << ferry::describe(queued.error());
    // Only the waiting message counts: the acknowledged one is no longer kept.
    EXPECT_EQ(status(desk).queued, 1);

    // 6 s gives retention room to run and the relay time to notice.
    EXPECT_TRUE(eventually([&] { return status(desk).queued == 0; }, 6s)) << "the kept message outlived --retention";
    EXPECT_TRUE(eventually(
        [&] {
            auto answer = client(desk).receipt(answered);
            // An emptied receipt and an unknown message both show the receipt is gone.
            return (answer.ok() && !answer->has_value()) || (!answer.ok() && statusOf(answer.error()) == 404);
        },
        6s))
        << "the receipt outlived --retention";

    SocketClient late(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, late).accepted);
    Frame arrived;
    // A receiver connecting after the drop must not get the expired message.
    EXPECT_TRUE(late.staysQuiet(500ms, &arrived)) << "an expired message was delivered: " << arrived.describe();
}

TEST_F(RelayTest, UnknownPathsAre404) {
    start();
    Pairing desk = newPairing();
    std::string id = harbor::text::lowercased(harbor::randomUUID());
    // Covers the root, bare version prefixes, the pairing prefix alone, unknown or extra segments,
    // a message without /receipt, a request without /claim, another version and an installation id
    // that is not desk's.
    std::vector<std::string> targets = {"/",
                                        "/v1",
                                        "/v1/",
                                        path(desk, ""),
                                        path(desk, "nothing"),
                                        path(desk, "status/more"),
                                        path(desk, "messages/" + id),
                                        path(desk, "messages/" + id + "/receipt/more"),
                                        path(desk, "requests/" + id),
                                        "/v2/" + desk.installationID() + "/status",
                                        "/healthz/more",
                                        "/v1/" + id + "x/status"};
    for (const auto& target : targets) {
        HTTPReply reply = call(request("GET", target, desk.authToken()));
        // A path below another installation may be refused for its credentials first.
        if (target.find(desk.installationID()) == std::string::npos && reply.status == 401)
            continue;
        EXPECT_EQ(reply.status, 404) << target << " " << reply.error << reply.body;
    }
}

// Proxies and some HTTP libraries add upgrade headers to ordinary calls; only the desktop's path upgrades.
TEST_F(RelayTest, UpgradeHeadersOnOrdinaryCallsAreIgnored) {
    start();
    Pairing desk = newPairing();
    // Adds the four headers a WebSocket upgrade request carries to an ordinary call.
    auto withUpgrade = [](HTTPCall call) {
        call.headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
        return call;
    };
    HTTPReply health = call(withUpgrade(request("GET", "/healthz")));
    EXPECT_EQ(health.status, 200) << health.error << health.body;
    HTTPReply mine = call(withUpgrade(request("GET", path(desk, "status"), desk.authToken())));
    EXPECT_EQ(mine.status, 200) << mine.error << mine.body;
    // A wrong token must still be 401, so upgrade headers open no way past authentication.
    HTTPReply stranger = call(withUpgrade(request("GET", path(desk, "status"), "not the token")));
    EXPECT_EQ(stranger.status, 401) << stranger.error << stranger.body;
}

TEST_F(RelayTest, WrongMethodsAre404Or405) {
    start();
    Pairing desk = newPairing();
    std::string id = harbor::text::lowercased(harbor::randomUUID());
    struct Case {
        std::string method;
        std::string target;
    };
    // Each case has a path that exists for some method but not this one, plus a POST to /healthz.
    std::vector<Case> cases = {
        {"GET", path(desk, "messages")},
        {"PUT", path(desk, "messages")},
        {"DELETE", path(desk, "messages")},
        {"POST", path(desk, "messages/" + id + "/receipt")},
        {"POST", path(desk, "status")},
        {"DELETE", path(desk, "status")},
        {"GET", path(desk, "requests")},
        {"POST", path(desk, "requests/current")},
        {"GET", path(desk, "requests/" + id + "/claim")},
        {"GET", path(desk, "devices")},
        {"PATCH", path(desk, "devices")},
        {"POST", "/healthz"},
    };
    for (const auto& c : cases) {
        HTTPCall attempt = request(c.method, c.target, desk.authToken());
        // Calls other than GET get a body, so a refusal cannot stem from a missing one.
        if (c.method != "GET")
            attempt.body = "{}";
        HTTPReply reply = call(attempt);
        EXPECT_TRUE(reply.status == 404 || reply.status == 405)
            << c.method << " " << c.target << " gave " << reply.status << " " << reply.error << reply.body;
    }
    // None of the refused calls on the messages path may have kept a message.
    EXPECT_EQ(status(desk).queued, 0);
}

TEST_F(RelayTest, MalformedBodiesAre400AndKeepNothing) {
    start();
    Pairing desk = newPairing();
    std::string id = newID();
    std::string payload = harbor::base64Encode(newPayload());
    struct Case {
        const char* endpoint;
        std::string body;
    };
    // Not JSON, empty, cut off, an array, an empty object, a field missing, a field of the wrong
    // type, a null id, a bare JSON string; then device bodies without a token or with a numeric
    // platform.
    std::vector<Case> cases = {
        {"messages", "not json"},
        {"messages", ""},
        {"messages", "{\"id\":\"" + id + "\",\"payload\":"},
        {"messages", "[]"},
        {"messages", "{}"},
        {"messages", harbor::JSON{{"id", id}}.dump()},
        {"messages", harbor::JSON{{"payload", payload}}.dump()},
        {"messages", harbor::JSON{{"id", 5}, {"payload", payload}}.dump()},
        {"messages", harbor::JSON{{"id", id}, {"payload", 5}}.dump()},
        {"messages", harbor::JSON{{"id", nullptr}, {"payload", payload}}.dump()},
        {"messages", "\"" + payload + "\""},
        {"devices", "not json"},
        {"devices", "{}"},
        {"devices", R"({"platform":"watchOS","environment":"production"})"},
        {"devices", R"({"platform":1,"environment":"production","token":"abc"})"},
    };
    for (const auto& c : cases) {
        HTTPReply reply = call(request("POST", path(desk, c.endpoint), desk.authToken(), c.body));
        EXPECT_EQ(reply.status, 400) << c.endpoint << " " << c.body << ": " << reply.error << reply.body;
    }
    EXPECT_EQ(status(desk).queued, 0);
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    Frame arrived;
    // A receiver connecting afterwards must find nothing kept from the refused posts.
    EXPECT_TRUE(receiver.staysQuiet(500ms, &arrived)) << "a malformed post was kept: " << arrived.describe();
}

TEST_F(RelayTest, PingIsAnsweredAndGarbageFramesAreIgnored) {
    start();
    Pairing desk = newPairing();
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    // A text "ping" is answered with a text "pong" on the same connection.
    ASSERT_TRUE(receiver.sendText("ping"));
    Frame pong = receiver.read();
    EXPECT_TRUE(pong.isText("pong")) << pong.describe();

    std::string unknownID = harbor::text::lowercased(harbor::randomUUID());
    // Includes frames of the types the relay itself sends, acks with fields missing or of the
    // wrong type, an ack for an id nobody posted, "pong", "PING" and 10000 opening braces.
    std::vector<std::string> garbage = {
        "not json",
        "",
        "{}",
        "[]",
        "null",
        "{\"type\":\"nonsense\"}",
        "{\"type\":5}",
        "{\"type\":\"ack\"}",
        "{\"type\":\"ack\",\"id\":5,\"receipt\":true}",
        ackFrame(unknownID, "AAAA").dump(),
        "{\"type\":\"message\",\"id\":\"" + unknownID + "\",\"payload\":\"AAAA\"}",
        "{\"type\":\"request-state\",\"request\":{}}",
        "pong",
        "PING",
        std::string(10000, '{'),
    };
    // Each send must succeed; the first one that fails shows where the relay dropped the
    // connection.
    for (const auto& frame : garbage)
        ASSERT_TRUE(receiver.sendText(frame)) << "the relay dropped the connection at: " << frame.substr(0, 40);
    // A binary frame of 200 random bytes.
    ASSERT_TRUE(receiver.sendBinary(harbor::asText(newPayload(200))));
    ASSERT_TRUE(receiver.sendText("ping"));
    // A pong after all of that shows the relay is still reading this connection.
    Frame answer = receiver.read();
    EXPECT_TRUE(answer.isText("pong")) << "after garbage: " << answer.describe();

    // The connection still carries messages and acks.
    std::string id = newID();
    // The connection must still carry a message and its ack end to end.
    auto posting = std::async(std::launch::async, [&] { return client(desk).deliver(id, newPayload(), 10.0); });
    std::string receipt = ackNextMessage(receiver, id);
    auto result = posting.get();
    ASSERT_TRUE(result.ok()) << ferry::describe(result.error());
    EXPECT_EQ(result->kind, CloudClient::SendResult::Kind::receipt);
    EXPECT_EQ(result->receipt, decoded(receipt));
}

TEST_F(RelayTest, SigtermClosesReceiversWithAReasonRefusesPostsAndExitsZero) {
    // An 8 s ack wait is longer than the 5 s bound below, so a post answered within 5 s was
    // answered by the drain, not by its own timeout.
    start({"--ack-wait", "8000"});
    Pairing desk = newPairing();
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    ASSERT_TRUE(eventually([&] { return status(desk).macConnected; }));

    // A post waiting for its ack when the drain begins is answered, not cut off.
    std::string waitingID = newID();
    auto waiting = std::async(std::launch::async, [&] { return client(desk).deliver(waitingID, newPayload(), 10.0); });
    // Waiting for the message to reach the receiver makes sure the post is held for its ack when
    // SIGTERM arrives.
    ASSERT_EQ(receiver.readType("message").type(), "message");

    auto signalled = Clock::now();
    relay->signal(SIGTERM);
    // An empty type takes whatever frame comes next, which must be the close, with a reason in its
    // data.
    Frame closing = receiver.readType("", 5s);
    ASSERT_EQ(closing.kind, Frame::Kind::closed) << closing.describe();
    EXPECT_FALSE(closing.data.empty()) << "the receiver should learn why it was closed";

    auto answered = waiting.get();
    EXPECT_LT(Clock::now() - signalled, 5s) << "the waiting post was held through the drain";
    ASSERT_TRUE(answered.ok()) << "the waiting post got no answer: " << ferry::describe(answered.error());
    // Never acked, so the post comes back queued.
    EXPECT_EQ(answered->kind, CloudClient::SendResult::Kind::queued);

    HTTPCall post = request("POST", path(desk, "messages"), desk.authToken(),
                            harbor::JSON{{"id", newID()}, {"payload", harbor::base64Encode(newPayload())}}.dump());
    // A 3 s timeout keeps the call from hanging on a relay that no longer answers; 503 and 0 both
    // pass.
    post.timeout = 3s;
    HTTPReply late = call(post);
    EXPECT_TRUE(late.status == 503 || late.status == 0)
        << "a post while draining gave " << late.status << " " << late.body;

    // An empty result means the relay was still running after 10 s.
    auto exit = relay->waitForExit(10s);
    stopped();
    ASSERT_TRUE(exit.has_value()) << "still running 10 s after SIGTERM";
    EXPECT_EQ(*exit, 0) << relay->errorOutput();
    // The exit must be a clean one that reached the relay's stopped line.
    EXPECT_NE(relay->errorOutput().find("murmelo-relay: stopped"), std::string::npos) << relay->errorOutput();
}

TEST_F(RelayTest, MetricsAreServedOnTheirOwnPortAndMove) {
    // Port 0 lets the system choose the port; metricsPort() reports the one taken.
    start({"--metrics", "127.0.0.1:0"});
    ASSERT_TRUE(relay->metricsPort().has_value());
    auto scrape = [&] {
        HTTPReply reply = httpRequest(*relay->metricsPort(), request("GET", "/metrics"));
        EXPECT_EQ(reply.status, 200) << reply.error;
        return reply;
    };
    HTTPReply before = scrape();
    EXPECT_NE(before.header("Content-Type").find("text/plain"), std::string::npos) << before.header("Content-Type");
    // Prometheus text: comments, and samples "name{labels} value".
    std::regex sampleLine(R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})? [-+0-9.eEInfNa]+( [0-9]+)?$)");
    std::istringstream lines(before.body);
    std::size_t samples = 0;
    // Blank lines and comment lines starting with # are skipped; every other line must be a
    // sample, and at least one must exist.
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        EXPECT_TRUE(std::regex_match(line, sampleLine)) << "not a Prometheus sample: " << line;
        ++samples;
    }
    EXPECT_GT(samples, 0u) << before.body;
    EXPECT_NE(before.body.find("# TYPE "), std::string::npos) << before.body;

    // sample() yields an optional, so comparing it with 0.0 also fails when the metric is missing.
    EXPECT_EQ(sample(before.body, "murmelo_relay_receivers"), 0.0) << before.body;
    EXPECT_EQ(sample(before.body, "murmelo_relay_kept_messages"), 0.0) << before.body;

    Pairing desk = newPairing();
    Pairing away = newPairing();
    SocketClient receiver(ca.caFile());
    ASSERT_TRUE(connectReceiver(desk, receiver).accepted);
    std::string id = newID();
    // desk's post is acked and away's finds no receiver, so one post counts under 200 and one
    // under 202; away's message is the one kept and desk's ack the only latency sample.
    auto posting = std::async(std::launch::async, [&] { return client(desk).deliver(id, newPayload(), 10.0); });
    ackNextMessage(receiver, id);
    ASSERT_TRUE(posting.get().ok());
    ASSERT_TRUE(client(away).deliver(newID(), newPayload(), 10.0).ok());

    HTTPReply after = scrape();
    EXPECT_EQ(sample(after.body, "murmelo_relay_receivers"), 1.0) << after.body;
    EXPECT_EQ(sample(after.body, "murmelo_relay_kept_messages"), 1.0) << after.body;
    // value_or(0) turns a missing metric into a failure; the receiver's connection is still open.
    EXPECT_GE(sample(after.body, "murmelo_relay_connections").value_or(0), 1.0) << after.body;
    EXPECT_EQ(sample(after.body, "murmelo_relay_posts_total{status=\"200\"}"), 1.0) << after.body;
    EXPECT_EQ(sample(after.body, "murmelo_relay_posts_total{status=\"202\"}"), 1.0) << after.body;
    EXPECT_EQ(sample(after.body, "murmelo_relay_ack_latency_seconds_count"), 1.0) << after.body;
    // These metrics have no value this test can fix, so only their TYPE lines are required.
    for (const char* name : {"murmelo_relay_connections_refused_total", "murmelo_relay_receivers_closed_total",
                             "murmelo_relay_http_responses_total", "murmelo_relay_draining"})
        EXPECT_NE(after.body.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;

    HTTPReply onMainPort = call(request("GET", "/metrics"));
    // Any answer but 200 shows /metrics is not served on the main port.
    EXPECT_NE(onMainPort.status, 200) << "metrics belong on their own listener";
}

// Adds nothing to RelayTest; its tests run the relay binary directly and never call start().
class RelayCommandLine : public RelayTest {};

TEST_F(RelayCommandLine, BadFlagsExitWithStatus2) {
    // Unknown flag, non-numeric, negative, missing or empty value, a malformed number and an
    // address without a port: each must stop the relay with exit status 2.
    std::vector<std::vector<std::string>> cases = {
        {"--bogus"},        {"--max-queue", "abc"},   {"--max-queue", "-1"},
        {"--max-queue"},    {"--retention", "soon"},  {"--ack-wait", "1.5.3"},
        {"--max-body", ""}, {"--metrics", "nowhere"}, {"--client-timeout", "x"},
    };
    for (const auto& flags : cases) {
        // These flags go through arguments(), while the second group below is given as it stands.
        auto result = testsupport::runProcess(MURMELO_RELAY, arguments(flags));
        std::string shown;
        for (const auto& flag : flags)
            shown += flag + " ";
        EXPECT_EQ(result.exitCode, 2) << shown << "\n" << result.err;
        EXPECT_FALSE(result.err.empty()) << shown << ": no message";
        // The relay must fail before it listens.
        EXPECT_EQ(result.err.find("listening on"), std::string::npos) << shown;
    }
    // --cert and --key without --listen, --listen with only one of the two, and a --listen value
    // without a port.
    for (const auto& flags : std::vector<std::vector<std::string>>{
             {"--cert", (folder / "cert.pem").string(), "--key", (folder / "key.pem").string()},
             {"--listen", "127.0.0.1:0", "--key", (folder / "key.pem").string()},
             {"--listen", "127.0.0.1:0", "--cert", (folder / "cert.pem").string()},
             {"--listen", "no-port", "--cert", (folder / "cert.pem").string(), "--key", (folder / "key.pem").string()},
         }) {
        auto result = testsupport::runProcess(MURMELO_RELAY, flags);
        // The first two flags are enough to tell the four cases apart in a failure message.
        EXPECT_EQ(result.exitCode, 2) << flags[0] << " " << flags[1] << "\n" << result.err;
    }

    // --help must exit 0 and mention --max-connections-per-address on either output stream.
    auto help = testsupport::runProcess(MURMELO_RELAY, {"--help"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE((help.out + help.err).find("--max-connections-per-address"), std::string::npos) << help.out;
}

} // namespace
} // namespace relaytest
