// murmelo-send in cloud-only mode against the relay, with a stand-in desktop on the relay's WebSocket that opens
// each sealed dictation with the pairing key and answers with a sealed receipt, as the desktop does.

#include "harbor/dictation.h"
#include "harbor/direct_codec.h"
#include "harbor/text.h"
#include "harbor/uuid.h"
#include "relay_fixture.h"
#include "testsupport/process.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace relaytest {
namespace {

using ferry::Pairing;
using harbor::Dictation;
using harbor::DirectCodec;
using harbor::DirectReceipt;

// Splits murmelo-send's standard output at newlines; a trailing newline adds no empty entry, so a
// JSON attempt line plus a result line gives a size of exactly 2.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

// The desktop's side of the relay: each message opened with `key`, and acknowledged with a receipt of
// `outcome` when it opens and names its own id; anything else is left unacknowledged, as the desktop does.
class StandIn {
public:
    // The reading thread starts in the body, after every member it touches (mutex, counters,
    // stop_) has been initialised, since thread_ is declared last.
    StandIn(std::unique_ptr<SocketClient> socket, harbor::Bytes key, std::string outcome,
            std::function<void(const std::string&)> secret)
        : socket_(std::move(socket)), key_(std::move(key)), outcome_(std::move(outcome)), secret_(std::move(secret)) {
        thread_ = std::thread([this] { run(); });
    }
    // run looks at stop_ between reads of at most 100ms each, so join waits for the current read
    // to return rather than for the socket to close.
    ~StandIn() {
        stop_ = true;
        thread_.join();
    }

    // Returns a copy taken under the lock, because run appends from its own thread while the test
    // reads.
    std::vector<Dictation> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    // The counters are atomics, so tests can poll them from eventually without taking the mutex.
    std::size_t acknowledged() const { return acknowledged_; }
    std::size_t unopened() const { return unopened_; }

private:
    // Frames other than "message" are skipped; a closed or failed socket ends the thread and
    // leaves the counters where they stand.
    void run() {
        while (!stop_) {
            Frame frame = socket_->read(100ms);
            if (frame.kind == Frame::Kind::closed || frame.kind == Frame::Kind::failed)
                return;
            if (frame.type() != "message")
                continue;
            auto message = frame.json();
            std::string id = message.value("id", "");
            std::string payload = message.value("payload", "");
            // The payload and later the receipt go through secret, so TearDown fails the test if
            // the relay ever logs either one.
            secret_(payload);
            // A payload that is not valid base64 is given the same authentication failure as a bad
            // seal, so both land in unopened.
            auto sealed = harbor::base64Decode(payload);
            auto dictation = sealed ? DirectCodec::open<Dictation>(*sealed, key_, false)
                                    : harbor::Result<Dictation, harbor::CodecError>(
                                          harbor::fail(harbor::CipherError::authenticationFailure));
            // The id the relay reports is lowercased before it is compared with the id sealed
            // inside the dictation; a mismatch counts as unopened and gets no receipt.
            if (!dictation || dictation->id != harbor::text::lowercased(id)) {
                ++unopened_;
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                opened_.push_back(*dictation);
            }
            // The receipt carries the dictation's own id and the configured outcome and is sealed
            // with the same key, while the ack echoes the relay's id exactly as it arrived.
            auto receipt = DirectCodec::seal(DirectReceipt(dictation->id, outcome_), key_, true);
            std::string encoded = harbor::base64Encode(*receipt);
            secret_(encoded);
            harbor::JSON ack = {{"type", "ack"}, {"id", id}, {"receipt", encoded}};
            // Only a send that succeeded counts, so acknowledged() == 1 means the ack really left
            // the socket.
            if (socket_->sendText(ack.dump()))
                ++acknowledged_;
        }
    }

    std::unique_ptr<SocketClient> socket_;
    harbor::Bytes key_;
    std::string outcome_;
    std::function<void(const std::string&)> secret_;
    mutable std::mutex mutex_;
    std::vector<Dictation> opened_;
    std::atomic<std::size_t> acknowledged_{0};
    std::atomic<std::size_t> unopened_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class RelayEndToEnd : public RelayTest {
protected:
    Pairing desk;

    // The relay starts before newPairing, because the pairing's cloud URL takes the relay's port.
    void startWith(const std::vector<std::string>& flags = {}) {
        // murmelo-send keeps its history below here, not in the real user's folder.
        ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        start(flags);
        desk = newPairing();
        std::ofstream(folder / "pairing.json") << *harbor::json::write(*desk.toJSON());
    }

    // Every run gets the pairing file and the test CA, so murmelo-send reaches the relay with the
    // fixture's certificate.
    testsupport::ProcessResult send(std::vector<std::string> arguments) {
        std::vector<std::string> all = {"--pairing", (folder / "pairing.json").string(), "--cacert",
                                        ca.caFile().string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return testsupport::runProcess(MURMELO_SEND, all);
    }

    // An empty key means the pairing's own key; passing another key gives a desktop that cannot
    // open anything. It waits until status reports macConnected, so a send that follows sees the
    // desktop as present.
    std::unique_ptr<StandIn> standIn(const std::string& outcome, harbor::Bytes key = {}) {
        auto socket = std::make_unique<SocketClient>(ca.caFile());
        auto handshake = connectReceiver(desk, *socket);
        // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that
        // returns a value.
        EXPECT_TRUE(handshake.accepted) << handshake.stage << " " << handshake.error;
        EXPECT_TRUE(eventually([&] { return status(desk).macConnected; }));
        return std::make_unique<StandIn>(std::move(socket), key.empty() ? desk.key : key, outcome,
                                         [this](const std::string& text) { secret(text); });
    }
};

TEST_F(RelayEndToEnd, ADictationSentThroughTheRelayIsDeliveredWithTheDesktopsOutcome) {
    startWith();
    auto desktop = standIn("pasteRequested");
    std::string id = newID();
    std::string text = "Milk, eggs — and the café's bread";
    // The dictation text is itself a secret: the relay must never write it to its log.
    secret(text);

    auto sent = send({"--mode", "cloudOnly", "--json", "--id", id, "--from", "Watch", text});
    ASSERT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    auto output = lines(sent.out);
    ASSERT_EQ(output.size(), 2u) << sent.out;
    auto attempt = harbor::json::parse(output[0]);
    ASSERT_TRUE(attempt.ok()) << output[0];
    EXPECT_EQ((*attempt)["route"], "cloud");
    EXPECT_EQ((*attempt)["succeeded"], true);
    EXPECT_EQ((*attempt)["detail"], "Copied · paste requested");
    // Compared as an exact string, so the key order and spacing of murmelo-send's result line are
    // part of the check.
    EXPECT_EQ(output[1], R"({"result":"delivered","outcome":"pasteRequested","route":"cloud"})");

    auto opened = desktop->opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].id, id);
    EXPECT_EQ(opened[0].text, text);
    EXPECT_EQ(opened[0].from, std::optional<std::string>("Watch"));

    // A second sender asking afterwards gets the same outcome from the relay.
    auto asked = send({"receipt", id});
    EXPECT_EQ(asked.exitCode, 0) << asked.err;
    EXPECT_EQ(asked.out, "pasteRequested\n");
}

// Here the dictation goes out before any desktop connects, so the relay has to keep it and the
// receipt reads "none" until the desktop acknowledges.
TEST_F(RelayEndToEnd, ADictationQueuedWhileTheDesktopIsAwayHasItsOutcomeAfterItConnects) {
    startWith();
    std::string id = newID();
    auto sent = send({"--mode", "cloudOnly", "--json", "--id", id, "Call the plumber"});
    ASSERT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    auto output = lines(sent.out);
    ASSERT_EQ(output.size(), 2u) << sent.out;
    auto attempt = harbor::json::parse(output[0]);
    ASSERT_TRUE(attempt.ok()) << output[0];
    EXPECT_EQ((*attempt)["detail"], "Saved until your computer is online");
    EXPECT_EQ(output[1], R"({"result":"queued","route":"cloud"})");

    auto early = send({"receipt", id});
    EXPECT_EQ(early.exitCode, 0) << early.err;
    EXPECT_EQ(early.out, "none\n");

    auto desktop = standIn("delivered");
    ASSERT_TRUE(eventually([&] { return desktop->acknowledged() == 1; })) << "the kept dictation never arrived";
    ASSERT_EQ(desktop->opened().size(), 1u);
    EXPECT_EQ(desktop->opened()[0].text, "Call the plumber");
    // "delivered" is what a desktop says for a first delivery; senders read it as copied.
    EXPECT_TRUE(eventually([&] {
        // Polled because the receipt reaches the relay after the ack, not in step with it.
        return send({"receipt", id}).out == "copied\n";
    })) << "the receipt never reached murmelo-send: "
        << send({"receipt", id}).out;
}

// With no desktop, ping exits 1 and prints a sentence; with one connected it exits 0 and prints
// only digits and newlines.
TEST_F(RelayEndToEnd, PingCloudFollowsTheDesktopsConnection) {
    startWith();
    auto away = send({"ping", "cloud"});
    EXPECT_EQ(away.exitCode, 1) << away.out << away.err;
    EXPECT_EQ(away.out, "Computer isn't connected to the cloud\n");

    auto desktop = standIn("copied");
    auto present = send({"ping", "cloud"});
    EXPECT_EQ(present.exitCode, 0) << present.out << present.err;
    EXPECT_FALSE(present.out.empty());
    EXPECT_EQ(present.out.find_first_not_of("0123456789\n"), std::string::npos) << present.out;
}

TEST_F(RelayEndToEnd, ADesktopThatCannotOpenTheDictationLeavesItWaiting) {
    // The relay is started with --ack-wait 300, and the desktop holds a freshly generated key, so
    // it receives the message but cannot open it.
    startWith({"--ack-wait", "300"});
    auto desktop = standIn("copied", Pairing::generateKey());
    std::string id = newID();
    auto sent = send({"--mode", "cloudOnly", "--json", "--id", id, "Sealed for another key"});
    ASSERT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    auto output = lines(sent.out);
    ASSERT_EQ(output.size(), 2u) << sent.out;
    auto attempt = harbor::json::parse(output[0]);
    ASSERT_TRUE(attempt.ok()) << output[0];
    // "Waiting for computer" rather than "Saved until your computer is online", because a desktop
    // was connected but never acknowledged.
    EXPECT_EQ((*attempt)["detail"], "Waiting for computer") << "the desktop was connected";
    EXPECT_EQ(output[1], R"({"result":"queued","route":"cloud"})");
    // Counted as unopened with no ack, so the relay has no receipt and reports "none".
    EXPECT_TRUE(eventually([&] { return desktop->unopened() == 1; }));
    EXPECT_EQ(desktop->acknowledged(), 0u);
    EXPECT_EQ(send({"receipt", id}).out, "none\n");
}

} // namespace
} // namespace relaytest
