// murmelo-send run as users run it, against a desktop and a relay played by loopback servers.

#include "ferry/pairing.h"
#include "harbor/delivery_outcome.h"
#include "harbor/dictation.h"
#include "harbor/direct_codec.h"
#include "harbor/json.h"
#include "harbor/text.h"
#include "testsupport/http_server.h"
#include "testsupport/process.h"
#include "testsupport/refusing_port.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace harbor;
using testsupport::HTTPServer;
using testsupport::ReceivedRequest;
using testsupport::Reply;

// Written in upper case so the tests can compare what arrives with text::lowercased(dictationID)
// and check that ids travel in lower case.
const std::string dictationID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// Splits on newlines, and a final newline adds no empty element, so "a\nb\n" gives two lines;
// output line counts are checked this way.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

// Each test starts with a fresh desktop server, a TLS relay whose certificate comes from a test
// CA, a temporary folder, and a pairing whose key is 32 bytes of 7. The servers' handlers touch
// state the test also reads, so that state is guarded by mutex.
class MurmeloSend : public ::testing::Test {
protected:
    // The desktop's listener: opens what arrives and answers with a sealed receipt, as the real one does.
    HTTPServer desktop{[this](const ReceivedRequest& request) { return answerAsDesktop(request); }};
    testsupport::TestCA ca;
    HTTPServer relay{[this](const ReceivedRequest& request) { return answerAsRelay(request); }, &ca};
    testsupport::TempDir folder;
    ferry::Pairing pairing{"Desk", "", "", Bytes(32, 7)};
    // The port the pairing's local URL points at. SetUp gives it the desktop's port; tests that
    // want the local route to fail give it a refusing port.
    std::uint16_t localPort = 0;

    std::mutex mutex;
    // Every dictation the desktop could open, in arrival order; appended under mutex.
    std::vector<Dictation> received;
    // The outcome string the desktop seals into its receipts.
    std::string desktopOutcome = "delivered";
    // Answers 500 until a test sets a script, so a relay call a test did not plan for gets an
    // error answer.
    std::function<Reply(const ReceivedRequest&)> relayScript = [](const ReceivedRequest&) {
        return Reply::answer(500, "relay not scripted");
    };

    // Order matters: localPort must be known before writePairing puts it into the pairing file.
    void SetUp() override {
        // The history goes where the test can see it, never into the real user's folder.
        ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        localPort = desktop.port();
        writePairing();
    }

    // Mirrors SenderRecords::defaultFolder under the XDG_DATA_HOME set in SetUp.
    std::filesystem::path historyFolder() const { return folder / "data" / "murmelo-send"; }
    // Follows the naming in SenderRecords::filesFor, so a test can read or plant a pairing's
    // history file.
    std::filesystem::path historyFile(const ferry::Pairing& of) const {
        return historyFolder() / (of.installationID() + ".history");
    }

    // Must be called again whenever localPort changes, since the port travels in the pairing file.
    // The host desk.local is reached only through the --resolve argument that send adds, which
    // maps it to 127.0.0.1.
    void writePairing() {
        pairing.localURL = "http://desk.local:" + std::to_string(localPort) + "/";
        pairing.cloudURL = "https://localhost:" + std::to_string(relay.port()) + "/relay/";
        std::ofstream(folder / "pairing.json") << *json::write(*pairing.toJSON());
    }

    Reply answerAsDesktop(const ReceivedRequest& request) {
        // A body not sealed with this pairing's key gets 401, so a run using another key fails on
        // the local route.
        auto dictation = DirectCodec::open<Dictation>(asBytes(request.body), pairing.key, false);
        if (!dictation)
            return Reply::answer(401);
        std::lock_guard lock(mutex);
        received.push_back(*dictation);
        // The receipt echoes the dictation's id with desktopOutcome, sealed with true where the
        // dictation was opened with false.
        auto receipt = DirectCodec::seal(DirectReceipt(dictation->id, desktopOutcome), pairing.key, true);
        return Reply::answer(200, std::string(asText(*receipt)));
    }

    Reply answerAsRelay(const ReceivedRequest& request) { return relayScript(request); }

    // Every run gets the pairing file, the resolve mapping for desk.local and the test CA. Tests
    // that must go without one of these call runProcess directly.
    testsupport::ProcessResult send(std::vector<std::string> arguments, const std::string& input = {}) {
        std::vector<std::string> all = {"--pairing", (folder / "pairing.json").string(),
                                        "--resolve", "desk.local:" + std::to_string(localPort) + ":127.0.0.1",
                                        "--cacert",  ca.caFile().string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return testsupport::runProcess(MURMELO_SEND, all, input);
    }
};

// With --json, each route attempt is one JSON line and the final result another.
TEST_F(MurmeloSend, DeliversOnTheLocalNetwork) {
    auto result = send({"--json", "--id", dictationID, "--from", "Terminal", "Hello", "desk"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

    auto output = lines(result.out);
    ASSERT_EQ(output.size(), 2u) << result.out;
    auto attempt = json::parse(output[0]);
    ASSERT_TRUE(attempt.ok()) << output[0];
    EXPECT_EQ((*attempt)["route"], "local");
    EXPECT_EQ((*attempt)["succeeded"], true);
    EXPECT_EQ((*attempt)["detail"], "Copied to computer");
    EXPECT_TRUE((*attempt)["milliseconds"].is_number_integer());
    EXPECT_EQ(output[1], R"({"result":"delivered","outcome":"copied","route":"local"})");

    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].text, "Hello desk");
    EXPECT_EQ(received[0].id, text::lowercased(dictationID)) << "a dictation's id travels in lower case";
    EXPECT_EQ(received[0].from, std::optional<std::string>("Terminal"));
    auto request = desktop.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v2/dictate");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    EXPECT_EQ(relay.requestCount(), 0u) << "the relay is not bothered when the desktop answers";
}

// Only the final line break is dropped; the one between the lines is kept. Without --id the tool
// makes its own UUID.
TEST_F(MurmeloSend, ReadsTheTextFromStandardInputWithoutTheShellsLineBreak) {
    auto result = send({}, "line one\nline two\n");
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].text, "line one\nline two");
    EXPECT_TRUE(isUUID(received[0].id));

    // Human output: one line for the attempt, then the result.
    auto output = lines(result.out);
    ASSERT_EQ(output.size(), 2u) << result.out;
    EXPECT_EQ(output[0].rfind("Local Wi\u2011Fi  ok  ", 0), 0u) << output[0];
    EXPECT_NE(output[0].find("Copied to computer"), std::string::npos) << output[0];
    EXPECT_EQ(output[1], "Delivered: " + std::string(title(DeliveryOutcome::copied)) + " (Local Wi\u2011Fi)");
}

TEST_F(MurmeloSend, FallsBackToTheRelayOverTLS) {
    // The refusing port makes the local route fail, so the run falls back to the relay. A 202
    // answer with macConnected false means the relay holds the dictation.
    testsupport::RefusingPort refusing;
    localPort = refusing.port();
    writePairing();
    relayScript = [](const ReceivedRequest&) { return Reply::answer(202, R"({"macConnected":false})"); };

    auto result = send({"--json", "--id", dictationID, "Hello"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    auto output = lines(result.out);
    ASSERT_EQ(output.size(), 3u) << result.out;
    EXPECT_EQ((*json::parse(output[0]))["detail"], "Computer refused \u00b7 is Murmelo open?");
    EXPECT_EQ((*json::parse(output[1]))["route"], "cloud");
    EXPECT_EQ((*json::parse(output[1]))["detail"], "Saved until your computer is online");
    EXPECT_EQ(output[2], R"({"result":"queued","route":"cloud"})");

    // The relay request carries a JSON body whose payload is the sealed dictation in base64. It
    // opens with the pairing's key just like a direct one.
    auto request = relay.requests().at(0);
    EXPECT_EQ(request.target, "/relay/v1/" + pairing.installationID() + "/messages");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + pairing.authToken());
    auto body = json::parse(request.body);
    ASSERT_TRUE(body.ok()) << request.body;
    EXPECT_EQ((*body)["id"], text::lowercased(dictationID));
    auto sealed = base64Decode((*body)["payload"].get<std::string>());
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(DirectCodec::open<Dictation>(*sealed, pairing.key, false)->text, "Hello");
}

// A run where every route fails exits with 1 and ends with {"result":"failed"}.
TEST_F(MurmeloSend, ReportsEveryFailedRoute) {
    testsupport::RefusingPort refusing;
    localPort = refusing.port();
    writePairing();
    relayScript = [](const ReceivedRequest&) { return Reply::answer(503, "paused"); };

    auto json = send({"--json", "Hello"});
    EXPECT_EQ(json.exitCode, 1) << json.err;
    auto output = lines(json.out);
    ASSERT_EQ(output.size(), 3u) << json.out;
    EXPECT_EQ((*json::parse(output[1]))["detail"], "Cloud service paused");
    EXPECT_EQ(output[2], R"({"result":"failed"})");

    // localOnly tries no relay, so the output is one attempt line and the result.
    auto onlyLocal = send({"--mode", "localOnly", "Hello"});
    EXPECT_EQ(onlyLocal.exitCode, 1);
    EXPECT_EQ(lines(onlyLocal.out).size(), 2u) << onlyLocal.out;

    // Without --cacert the relay's certificate is not trusted: the cloud route fails, nothing is sent.
    std::size_t before = relay.requestCount();
    // runProcess is called directly here so that this run gets no --cacert.
    auto untrusted = testsupport::runProcess(
        MURMELO_SEND, {"--pairing", (folder / "pairing.json").string(), "--mode", "cloudOnly", "--json", "Hello"});
    EXPECT_EQ(untrusted.exitCode, 1) << untrusted.out;
    EXPECT_EQ(relay.requestCount(), before);

    // A dictation too old to be accepted is not sent at all.
    auto stale = send({"--json", "--created-at", "1000", "Hello"});
    EXPECT_EQ(stale.exitCode, 1);
    EXPECT_EQ(stale.out, "{\"result\":\"failed\"}\n");
}

TEST_F(MurmeloSend, PingAndReceipt) {
    // On success, ping local prints a single integer, checked by parsing it with stoll.
    auto local = send({"ping", "local"});
    EXPECT_EQ(local.exitCode, 0) << local.out << local.err;
    EXPECT_EQ(desktop.requests().at(0).target, "/v2/ping");
    EXPECT_NO_THROW((void)std::stoll(local.out)) << local.out;

    // The status answer reports the computer as not connected, which makes ping cloud exit with 1.
    relayScript = [](const ReceivedRequest& request) {
        if (request.target.ends_with("/status"))
            return Reply::answer(200, R"({"macConnected":false,"queued":0})");
        return Reply::answer(404);
    };
    auto cloud = send({"ping", "cloud"});
    EXPECT_EQ(cloud.exitCode, 1);
    EXPECT_EQ(cloud.out, "Computer isn't connected to the cloud\n");

    Bytes receipt = *DirectCodec::seal(DirectReceipt(dictationID, "pasteRequested"), pairing.key, true);
    // Captures receipt by reference. Only the receipt path for dictationID gets it; any other
    // request gets 204, which the receipt command prints as none.
    relayScript = [&](const ReceivedRequest& request) {
        if (request.target.find("/messages/" + dictationID + "/receipt") != std::string::npos)
            return Reply::answer(200, R"({"receipt":")" + base64Encode(receipt) + R"("})");
        return Reply::answer(204);
    };
    auto held = send({"receipt", dictationID});
    EXPECT_EQ(held.exitCode, 0) << held.err;
    EXPECT_EQ(held.out, "pasteRequested\n");
    auto none = send({"receipt", "11111111-2222-3333-4444-555555555555"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(none.out, "none\n");

    // After "--" the command words are only text.
    auto text = send({"--", "ping"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().text, "ping");
}

// Every bad argument or pairing file exits with 2, writes a reason on standard error and prints
// nothing on standard output. The cases run the binary directly so each one controls its full
// argument list.
TEST_F(MurmeloSend, BadArgumentsAndPairingFiles) {
    auto writeFile = [&](const std::string& name, const std::string& contents) {
        std::ofstream(folder / name) << contents;
        return (folder / name).string();
    };
    // A copy of the pairing with a 16-byte key, which the tool rejects with a reason mentioning
    // the key.
    ferry::Pairing shortKey = pairing;
    shortKey.key = Bytes(16, 1);
    std::string badKey = writeFile("short.json", *json::write(*shortKey.toJSON()));
    std::string notJSON = writeFile("garbage.json", "{not json");
    std::string good = (folder / "pairing.json").string();

    struct Case {
        std::vector<std::string> arguments;
        const char* message; // a part of the one-line reason on standard error
    } cases[] = {
        {{"Hello"}, "--pairing"},
        {{"--pairing", (folder / "missing.json").string(), "Hello"}, "no pairing file"},
        {{"--pairing", notJSON, "Hello"}, "not a pairing"},
        {{"--pairing", badKey, "Hello"}, "key"},
        {{"--pairing", good, "--mode", "sideways", "Hello"}, "--mode"},
        {{"--pairing", good, "--id", "not-a-uuid", "Hello"}, "--id"},
        {{"--pairing", good, "--created-at", "soon", "Hello"}, "--created-at"},
        {{"--pairing", good, "--resolve", "desk.local", "Hello"}, "--resolve"},
        {{"--pairing", good, "--cacert", (folder / "none.pem").string(), "Hello"}, "CA file"},
        {{"--pairing", good, "--colour", "Hello"}, "unknown option"},
        {{"--pairing", good, "ping", "sideways"}, "local or cloud"},
        {{"--pairing", good, "   "}, "empty"},
        {{"--pairing", good, "--from"}, "needs a value"},
    };
    for (const auto& c : cases) {
        auto result = testsupport::runProcess(MURMELO_SEND, c.arguments);
        EXPECT_EQ(result.exitCode, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
    EXPECT_TRUE(received.empty()) << "nothing is sent on bad arguments";

    auto help = testsupport::runProcess(MURMELO_SEND, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("murmelo-send --pairing FILE"), std::string::npos);
}

// Reads the file byte for byte; used to compare sealed files before and after a run.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Masks with 07777 so that only the permission, set-id and sticky bits are compared, not the file
// type.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Follows one dictation from queued to resolved. The history lists it as waiting, and pending
// exits with 3 while no receipt exists, then with 0 once the relay hands one out.
TEST_F(MurmeloSend, KeepsASealedHistoryAndFollowsUpWhatTheRelayQueued) {
    const std::string queuedID = "11111111-2222-4333-8444-555555555555";
    ASSERT_EQ(send({"--json", "Delivered", "directly"}).exitCode, 0);

    // The desktop is away: the relay keeps the next one and has no receipt for it yet.
    testsupport::RefusingPort refusing;
    localPort = refusing.port();
    writePairing();
    // Read by the relay handler and set by the test, so both sides take mutex.
    std::optional<Bytes> receipt;
    relayScript = [&](const ReceivedRequest& request) {
        if (request.method == "POST")
            return Reply::answer(202, R"({"macConnected":false})");
        std::lock_guard lock(mutex);
        if (receipt && request.target.find("/messages/" + queuedID + "/receipt") != std::string::npos)
            return Reply::answer(200, R"({"receipt":")" + base64Encode(*receipt) + R"("})");
        return Reply::answer(204);
    };
    ASSERT_EQ(send({"--id", queuedID, "Queued", "for", "later"}).exitCode, 0);

    // The history is newest first; the queued dictation shows waiting true with a null outcome.
    auto history = send({"--json", "history"});
    ASSERT_EQ(history.exitCode, 0) << history.err;
    auto entries = json::parse(history.out);
    ASSERT_TRUE(entries.ok() && entries->size() == 2u) << history.out;
    EXPECT_EQ((*entries)[0]["text"], "Queued for later");
    EXPECT_EQ((*entries)[0]["waiting"], true);
    EXPECT_TRUE((*entries)[0]["outcome"].is_null());
    EXPECT_EQ((*entries)[1]["text"], "Delivered directly");
    EXPECT_EQ((*entries)[1]["outcome"], "copied");
    EXPECT_EQ((*entries)[1]["waiting"], false);
    auto human = send({"history"});
    EXPECT_NE(human.out.find("Waiting for computer"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("Copied to computer"), std::string::npos) << human.out;
    // Sealed: the text is nowhere on disk in the clear.
    for (const auto& file : std::filesystem::directory_iterator(historyFolder()))
        EXPECT_EQ(readAll(file.path()).find("Queued for later"), std::string::npos) << file.path();

    auto stillWaiting = send({"pending"});
    EXPECT_EQ(stillWaiting.exitCode, 3) << stillWaiting.out << stillWaiting.err;
    EXPECT_NE(stillWaiting.out.find("1 dictation is still waiting"), std::string::npos) << stillWaiting.out;

    {
        std::lock_guard lock(mutex);
        // From here on, the relay answers the receipt request for queuedID.
        receipt = *DirectCodec::seal(DirectReceipt(queuedID, "pasteRequested"), pairing.key, true);
    }
    auto followed = send({"pending"});
    EXPECT_EQ(followed.exitCode, 0) << followed.out << followed.err;
    EXPECT_NE(followed.out.find("Delivered: Copied \u00b7 paste requested  Queued for later"), std::string::npos)
        << followed.out;
    auto after = json::parse(send({"--json", "history"}).out);
    ASSERT_TRUE(after.ok() && after->size() == 2u);
    EXPECT_EQ((*after)[0]["text"], "Queued for later");
    EXPECT_EQ((*after)[0]["outcome"], "pasteRequested");
    EXPECT_EQ((*after)[0]["waiting"], false);
    EXPECT_EQ(send({"pending"}).exitCode, 0) << "nothing left waiting";
}

// The other pairing shares the first one's data folder but has a different key, so its history
// file, copied from the first, cannot be opened.
TEST_F(MurmeloSend, AHistoryItCannotOpenIsNeverOverwrittenWithoutReset) {
    ASSERT_EQ(send({"First"}).exitCode, 0);
    // Another pairing's history in this pairing's place: sealed with another key.
    ferry::Pairing other = pairing;
    other.key = Bytes(32, 9);
    std::filesystem::copy_file(historyFile(pairing), historyFile(other));
    std::string foreign = readAll(historyFile(other));
    std::ofstream(folder / "other.json") << *json::write(*other.toJSON());
    // Runs with other.json in place of the fixture's pairing file and without --cacert.
    auto withOther = [&](std::vector<std::string> arguments) {
        std::vector<std::string> all = {"--pairing", (folder / "other.json").string(), "--resolve",
                                        "desk.local:" + std::to_string(localPort) + ":127.0.0.1"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return testsupport::runProcess(MURMELO_SEND, all);
    };

    std::size_t before = received.size();
    // History, send and pending are all refused with exit 2, and the reason points to --reset.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"history"}, {"Second"}, {"pending"}}) {
        auto refused = withOther(arguments);
        EXPECT_EQ(refused.exitCode, 2) << arguments[0];
        EXPECT_NE(refused.err.find("--reset"), std::string::npos) << refused.err;
    }
    EXPECT_EQ(received.size(), before) << "nothing is sent while the history cannot be kept";
    EXPECT_EQ(readAll(historyFile(other)), foreign) << "left exactly as it was";

    // Without the history it gets as far as sending (which the stand-in desktop, knowing only the first key,
    // refuses).
    EXPECT_EQ(withOther({"--no-history", "Third"}).exitCode, 1);
    EXPECT_EQ(readAll(historyFile(other)), foreign);
    // --reset replaces the unreadable history with an empty one, so the history prints as [].
    auto reset = withOther({"--reset", "--json", "history"});
    EXPECT_EQ(reset.exitCode, 0) << reset.err;
    EXPECT_EQ(reset.out, "[]\n");
    // The first pairing's history still holds only its own single entry.
    EXPECT_EQ(json::parse(send({"--json", "history"}).out)->size(), 1u) << "the first pairing's history is its own";
}

TEST_F(MurmeloSend, HistoryFilesArePrivateWhateverTheUmask) {
    // With umask 0 the modes come only from what the tool sets, so 0700 and 0600 are checked as
    // written. The previous mask is put back right after the run.
    mode_t previous = ::umask(0);
    auto result = send({"Private"});
    ::umask(previous);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(modeOf(historyFolder()), 0700u);
    // This covers the history, waiting and lock files alike.
    for (const auto& file : std::filesystem::directory_iterator(historyFolder()))
        EXPECT_EQ(modeOf(file.path()), 0600u) << file.path();

    // Without history nothing is written at all.
    std::filesystem::remove_all(folder / "data");
    // --no-history does not even create the data folder.
    EXPECT_EQ(send({"--no-history", "Unrecorded"}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "data"));
}

// With --timing, the human result line ends in either whole milliseconds or seconds with one
// decimal, as the regex allows.
TEST_F(MurmeloSend, TimingShowsHowLongTheDeliveryTook) {
    auto human = send({"--timing", "Timed"});
    ASSERT_EQ(human.exitCode, 0) << human.err;
    auto output = lines(human.out);
    ASSERT_EQ(output.size(), 2u);
    const std::string prefix = "Delivered: Copied to computer (Local Wi\u2011Fi) \u00b7 ";
    ASSERT_EQ(output[1].rfind(prefix, 0), 0u) << output[1];
    EXPECT_TRUE(std::regex_match(output[1].substr(prefix.size()), std::regex(R"([0-9]+ ms|[0-9]+\.[0-9] s)")))
        << output[1];

    // In JSON the time appears as a seconds field, and only when --timing is given.
    auto json = send({"--json", "--timing", "Timed"});
    auto result = json::parse(lines(json.out).back());
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE((*result)["seconds"].is_number()) << json.out;
    EXPECT_GE((*result)["seconds"].get<double>(), 0.0);
    EXPECT_LT((*result)["seconds"].get<double>(), 60.0);
    EXPECT_FALSE(json::parse(lines(send({"--json", "Untimed"}).out).back())->contains("seconds"));

    testsupport::RefusingPort refusing;
    localPort = refusing.port();
    writePairing();
    // A 202 answer with macConnected true still counts as queued, and the timing then reads
    // "queued in".
    relayScript = [](const ReceivedRequest&) { return Reply::answer(202, R"({"macConnected":true})"); };
    auto queued = send({"--timing", "Queued"});
    EXPECT_NE(lines(queued.out).back().find(" \u00b7 queued in "), std::string::npos) << queued.out;
}

} // namespace
