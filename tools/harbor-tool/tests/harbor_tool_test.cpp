/*
 * Runs the built harbor-tool binary as a child process, feeding it arguments and standard input
 * and checking its exit status, standard output and standard error. The parse, seal, open and
 * journal commands are covered, along with the ways a key can be given. A fixed key, a fixed
 * creation time and a sample dictation let the tests seal inputs in-process with DirectCodec and
 * open the tool's output the same way. Throughout, exit 0 is success and exit 1 is a refused
 * input, reported as a one-line JSON error on stdout. Exit 2 is a bad argument or key file, with
 * stdout left empty.
 */
#include "harbor/delivery_journal.h"
#include "harbor/dictation.h"
#include "harbor/direct_codec.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace harbor;
using testsupport::runProcess;

// Matches nowArgument, so the sample sealed below is neither stale nor in the future when parse is
// given --now.
const double createdAt = 1'700'000'000'000.0;
const std::string nowArgument = "1700000000000";
// Thirty-two bytes, each 9. Tests that need a wrong key use 16 bytes of 9 or 32 bytes of 1
// instead.
const Bytes key(32, 9);
const std::string keyBase64 = base64Encode(key);

// HARBOR_TOOL is the path of the binary under test; the result carries its exit code and captured
// out and err.
testsupport::ProcessResult tool(const std::vector<std::string>& arguments, const std::string& input = {}) {
    return runProcess(HARBOR_TOOL, arguments, input);
}

// The quotes in the text check JSON escaping. The upper-case id comes back lower-cased from parse.
Dictation sample() {
    return Dictation("3F2504E0-4F89-11D3-9A0C-0305E82C3301", "Hello \"desk\"", createdAt, "Watch");
}

// Builds a raw HTTP/1.1 POST whose Content-Length equals the body size. The ping test passes
// "/v2/ping" as the path instead.
std::string requestBytes(const Bytes& body, std::string_view path = "/v2/dictate") {
    std::string text =
        "POST " + std::string(path) + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text.append(asText(body));
    return text;
}

TEST(HarborTool, ParseReportsTheRequest) {
    // The final false seals in the request direction, which parse expects; output sealed with
    // --response is opened with true further down.
    std::string data = requestBytes(*DirectCodec::seal(sample(), key, false));
    auto result = tool({"parse", "--key", keyBase64, "--now", nowArgument}, data);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              R"({"result":"request","isPing":false,"dictation":{"id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
              R"("text":"Hello \"desk\"","createdAt":1700000000000,"from":"Watch"}})"
              "\n");

    auto ping = tool({"parse", "--key", keyBase64, "--now", nowArgument},
                     requestBytes(*DirectCodec::seal(sample(), key, false), "/v2/ping"));
    EXPECT_EQ(ping.exitCode, 0) << ping.err;
    EXPECT_NE(ping.out.find(R"("isPing":true)"), std::string::npos) << ping.out;

    // Only the first 40 bytes of a request are given. This is not an error: the tool reports
    // incomplete and exits 0.
    auto partial = tool({"parse", "--key", keyBase64}, data.substr(0, 40));
    EXPECT_EQ(partial.exitCode, 0);
    EXPECT_EQ(partial.out, "{\"result\":\"incomplete\"}\n");
}

TEST(HarborTool, ParseErrors) {
    Bytes body = *DirectCodec::seal(sample(), key, false);
    std::string valid = requestBytes(body);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        const char* error;
    };
    // Every case must exit 1 with exactly the named error. The stale case sets --now 300,000 ms,
    // five minutes, after createdAt. The receipt case seals a valid envelope whose contents do not
    // decode as a dictation.
    Case cases[] = {
        {"no key", {"parse", "--no-key", "--now", nowArgument}, valid, "unauthorized"},
        {"16-byte key", {"parse", "--key", base64Encode(Bytes(16, 9)), "--now", nowArgument}, valid, "unauthorized"},
        {"other key",
         {"parse", "--key", base64Encode(Bytes(32, 1)), "--now", nowArgument},
         valid,
         "authenticationFailure"},
        {"stale", {"parse", "--key", keyBase64, "--now", "1700000300000"}, valid, "invalid"},
        {"garbage", {"parse", "--key", keyBase64}, "GET / HTTP/1.1\r\n\r\n", "invalid"},
        {"oversized", {"parse", "--key", keyBase64}, std::string(139265, 'a'), "tooLarge"},
        {"far larger than any request",
         {"parse", "--key", keyBase64},
         "POST /v2/dictate HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n" + std::string(70 << 20, 'a'),
         "tooLarge"},
        {"short body", {"parse", "--key", keyBase64}, requestBytes(Bytes(5, 1)), "envelopeSize"},
        {"receipt as body",
         {"parse", "--key", keyBase64},
         requestBytes(*DirectCodec::seal(DirectReceipt("a", "b"), key, false)),
         "json"},
    };
    for (const auto& c : cases) {
        auto result = tool(c.arguments, c.input);
        EXPECT_EQ(result.exitCode, 1) << c.name << ": " << result.err;
        EXPECT_EQ(result.out, std::string(R"({"result":"error","error":")") + c.error + "\"}\n") << c.name;
        // No error path may echo the dictated text, here "Hello", to standard error.
        EXPECT_EQ(result.err.find("Hello"), std::string::npos) << "dictated text leaked: " << result.err;
    }
}

TEST(HarborTool, OutputThatCannotBeWrittenIsAFailure) {
    for (const char* command : {"parse", "seal"}) {
        std::string input = std::string(command) == "parse" ? "POST" : R"({"id":"a","text":"t","createdAt":1})";
        // sh passes HARBOR_TOOL as $0 and the rest as $@. Stdout goes to /dev/full, where every
        // write fails, so the tool must notice the failed write, exit 1 and say "cannot write".
        auto result = runProcess(
            "/bin/sh", {"-c", "exec \"$0\" \"$@\" > /dev/full", HARBOR_TOOL, command, "--key", keyBase64}, input);
        EXPECT_EQ(result.exitCode, 1) << command << ": " << result.err;
        EXPECT_NE(result.err.find("cannot write"), std::string::npos) << command << ": " << result.err;
    }
}

TEST(HarborTool, SealThenOpen) {
    // The input has non-ASCII text, a createdAt of 1700000000000.0 and a null from. The opened
    // output below drops from and writes createdAt as an integer.
    std::string json = R"({"id":"A","text":"Grüße","createdAt":1700000000000.0, "from":null})";
    auto sealedRequest = tool({"seal", "--key", keyBase64}, json);
    ASSERT_EQ(sealedRequest.exitCode, 0) << sealedRequest.err;

    auto opened = tool({"open", "--key", keyBase64, "--type", "dictation"}, sealedRequest.out);
    EXPECT_EQ(opened.exitCode, 0) << opened.err;
    EXPECT_EQ(opened.out, R"({"id":"A","text":"Grüße","createdAt":1700000000000})"
                          "\n");

    // The request was sealed without --response. Opening it with --response fails authentication,
    // so the direction is bound into the seal.
    auto wrongDirection = tool({"open", "--key", keyBase64, "--type", "dictation", "--response"}, sealedRequest.out);
    EXPECT_EQ(wrongDirection.exitCode, 1);
    EXPECT_EQ(wrongDirection.out, "{\"result\":\"error\",\"error\":\"authenticationFailure\"}\n");

    auto receipt = tool({"seal", "--key", keyBase64, "--response"}, R"({"id":"A","outcome":"copied"})");
    ASSERT_EQ(receipt.exitCode, 0);
    // A receipt sealed with --response opens in-process with the response flag set to true.
    auto openedReceipt = DirectCodec::open<DirectReceipt>(asBytes(receipt.out), key, true);
    ASSERT_TRUE(openedReceipt.ok());
    EXPECT_EQ(*openedReceipt, DirectReceipt("A", "copied"));

    auto asReceipt = tool({"open", "--key", keyBase64, "--type", "receipt", "--response"}, receipt.out);
    EXPECT_EQ(asReceipt.out, "{\"id\":\"A\",\"outcome\":\"copied\"}\n");
    // The direction matches, so the envelope opens, but its JSON is a receipt and not a dictation;
    // the error is json.
    auto receiptAsDictation = tool({"open", "--key", keyBase64, "--type", "dictation", "--response"}, receipt.out);
    EXPECT_EQ(receiptAsDictation.exitCode, 1);
    EXPECT_EQ(receiptAsDictation.out, "{\"result\":\"error\",\"error\":\"json\"}\n");

    // Twenty-seven bytes cannot hold an envelope; this fails on size before any decryption.
    auto tooShort = tool({"open", "--key", keyBase64, "--type", "receipt"}, std::string(27, 'x'));
    EXPECT_EQ(tooShort.out, "{\"result\":\"error\",\"error\":\"envelopeSize\"}\n");
    auto badJSON = tool({"seal", "--key", keyBase64}, "{nope");
    EXPECT_EQ(badJSON.exitCode, 1);
    EXPECT_EQ(badJSON.out, "{\"result\":\"error\",\"error\":\"json\"}\n");
    auto shortKey = tool({"seal", "--key", base64Encode(Bytes(16, 1))}, json);
    EXPECT_EQ(shortKey.out, "{\"result\":\"error\",\"error\":\"unauthorized\"}\n");
}

// A device seals its record's own encoding; so does the tool, whatever the order and spacing of its input.
TEST(HarborTool, SealWritesTheRecordsOwnEncoding) {
    // The tool's input differs in member order, spacing, unknown members and number format. The
    // plaintext inside the seal must still equal the exact compact encoding given per case:
    // members in the order id, text, createdAt, from, with from left out when null, unknown
    // members dropped and 1.7e12 written as 1700000000000.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        std::string plaintext;
        bool response;
    };
    const Case cases[] = {
        {"dictation, members reordered and spaced",
         {},
         " {\n  \"from\" : \"Watch\",\t\"createdAt\": 1.7e12 , \"text\":\"Hi  there\", \"id\" : \"A\" }\n",
         R"({"id":"A","text":"Hi  there","createdAt":1700000000000,"from":"Watch"})",
         false},
        {"dictation, unknown member and null from",
         {},
         R"({"extra":[1, 2],"createdAt":5,"from":null,"id":"b","text":""})",
         R"({"id":"b","text":"","createdAt":5})",
         false},
        {"receipt going back",
         {"--response"},
         R"( { "outcome" : "pong" , "id" : "C" } )",
         R"({"id":"C","outcome":"pong"})",
         true},
        {"receipt going towards the desktop",
         {"--type", "receipt"},
         R"({"outcome":"copied","id":"D"})",
         R"({"id":"D","outcome":"copied"})",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"seal", "--key", keyBase64};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        auto sealed = tool(arguments, c.input);
        ASSERT_EQ(sealed.exitCode, 0) << sealed.err;
        auto plaintext = DirectCodec::openPlaintext(asBytes(sealed.out), key, c.response);
        ASSERT_TRUE(plaintext.ok()) << describe(plaintext.error());
        EXPECT_EQ(asText(*plaintext), c.plaintext);
    }
}

TEST(HarborTool, SealRefusesWhatIsNoRecord) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
    };
    // Each case names something that is not the record the options ask for. Every one must exit 1
    // with the json error and "cannot read JSON" on stderr.
    const Case cases[] = {
        {"a receipt where a dictation goes", {}, R"({"id":"A","outcome":"copied"})"},
        {"a dictation without text", {}, R"({"id":"A","createdAt":1})"},
        {"createdAt as text", {}, R"({"id":"A","text":"t","createdAt":"1"})"},
        {"a list", {}, R"([{"id":"A","text":"t","createdAt":1}])"},
        {"a dictation where a receipt goes", {"--response"}, R"({"id":"A","text":"t","createdAt":1})"},
        {"an outcome that is no text", {"--type", "receipt"}, R"({"id":"A","outcome":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"seal", "--key", keyBase64};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        auto result = tool(arguments, c.input);
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_EQ(result.out, "{\"result\":\"error\",\"error\":\"json\"}\n");
        EXPECT_NE(result.err.find("cannot read JSON"), std::string::npos) << result.err;
    }
}

TEST(HarborTool, KeyFromAFile) {
    testsupport::TempDir dir;
    // The trailing newline after the key must be accepted.
    std::ofstream(dir / "key") << keyBase64 << "\n";
    auto sealedRequest = tool({"seal", "--key-file", (dir / "key").string()}, R"({"id":"A","text":"t","createdAt":1})");
    ASSERT_EQ(sealedRequest.exitCode, 0) << sealedRequest.err;
    EXPECT_TRUE(DirectCodec::open<Dictation>(asBytes(sealedRequest.out), key, false).ok());
}

// Whatever is named as the key file, the tool answers at once, naming the file and what is wrong with it.
TEST(HarborTool, KeyFilesThatAreNoKeyFiles) {
    testsupport::TempDir dir;
    // The cases are a FIFO, /dev/zero, a directory, a missing file and a 4144-byte file with the
    // 44-character key padded by spaces. The last, "largest", is the key followed by newlines to
    // exactly 4096 bytes and is accepted, so 4096 bytes is still allowed.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::ofstream(dir / "large") << std::string(4000, ' ') << keyBase64 << std::string(100, ' ');
    std::ofstream(dir / "largest") << keyBase64 << std::string(4096 - keyBase64.size(), '\n');
    struct Case {
        std::string path;
        const char* reason; // nullptr: a usable key file
    };
    const Case cases[] = {
        {(dir / "fifo").string(), "not a regular file"}, {"/dev/zero", "not a regular file"},
        {dir.path().string(), "Is a directory"},         {(dir / "large").string(), "larger than 4096 bytes"},
        {(dir / "missing").string(), "no such file"},    {(dir / "largest").string(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto started = std::chrono::steady_clock::now();
        // A tool that waits on the FIFO or reads /dev/zero without end is killed and fails here.
        auto result = runProcess("/usr/bin/timeout", {"-s", "KILL", "5", HARBOR_TOOL, "seal", "--key-file", c.path},
                                 R"({"id":"A","text":"t","createdAt":1})");
        auto elapsed = std::chrono::steady_clock::now() - started;
        // Each case must finish well under the 5-second kill, so a tool that blocks on the FIFO
        // fails here even before it is killed.
        EXPECT_LT(elapsed, std::chrono::seconds(3));
        if (!c.reason) {
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_TRUE(DirectCodec::open<Dictation>(asBytes(result.out), key, false).ok());
            continue;
        }
        // A rejected key file is an argument error: exit 2, nothing on stdout, and stderr names
        // both the path and the reason.
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_TRUE(result.out.empty());
        EXPECT_NE(result.err.find(c.path), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    }
}

TEST(HarborTool, Journal) {
    testsupport::TempDir dir;
    // The journal sits in a subfolder that does not exist yet; DeliveryJournal::open is given the
    // full path.
    auto url = dir / "VoxRelay" / "delivery-journal.json";
    auto journal = DeliveryJournal::open(url);
    ASSERT_TRUE(journal.ok());
    ASSERT_TRUE(
        journal->markDelivered("b-delivered", timeFromSecondsSince2001(0), DeliveryOutcome::pasteRequested).ok());
    ASSERT_TRUE(journal->prepare("a-prepared", timeFromSecondsSince2001(60)).ok());

    auto result = tool({"journal", url.string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The first line is the receiver ID. Each entry line has id, state, outcome or "-" when there
    // is none, and UTC time, separated by tabs. Seconds since 2001 of 0 and 60 print as
    // 2001-01-01T00:00:00Z and 00:01:00Z.
    EXPECT_EQ(result.out, "receiverID\t" + journal->receiverID() +
                              "\n"
                              "b-delivered\tdelivered\tpasteRequested\t2001-01-01T00:00:00Z\n"
                              "a-prepared\tprepared\t-\t2001-01-01T00:01:00Z\n");

    auto missing = tool({"journal", (dir / "none.json").string()});
    EXPECT_EQ(missing.exitCode, 1);
    // A missing journal is exit 1, and reading it must not create the file.
    EXPECT_FALSE(std::filesystem::exists(dir / "none.json")) << "reading never creates a journal";

    // "maybe" is no delivery outcome, so the file fails to decode. The tool prints nothing on
    // stdout and exactly one line on stderr.
    std::ofstream(dir / "broken.json")
        << R"({"receiverID":"R","entries":{"x":{"delivered":true,"updatedAt":1,"outcome":"maybe"}}})";
    auto broken = tool({"journal", (dir / "broken.json").string()});
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_TRUE(broken.out.empty());
    EXPECT_EQ(std::count(broken.err.begin(), broken.err.end(), '\n'), 1) << broken.err;
}

TEST(HarborTool, BadArgumentsExitTwo) {
    // Each entry is a full argument list, covering the empty list, an unknown command, a missing
    // or bad key, --key together with --no-key, a bad or missing --now value, parse with
    // --response, a stray word, open without a usable --type, an unreadable key file and a wrong
    // word count for journal. All must exit 2 with empty stdout and the "harbor-tool: " prefix on
    // stderr.
    std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"parse"},
        {"parse", "--key", "not base64!"},
        {"parse", "--key", keyBase64, "--no-key"},
        {"parse", "--key", keyBase64, "--now", "soon"},
        {"parse", "--key", keyBase64, "--now"},
        {"parse", "--key", keyBase64, "--response"},
        {"seal", "--no-key"},
        {"seal", "--key", keyBase64, "extra"},
        {"open", "--key", keyBase64},
        {"open", "--key", keyBase64, "--type", "note"},
        {"open", "--key-file", "/nonexistent/key", "--type", "receipt"},
        {"journal"},
        {"journal", "a", "b"},
    };
    for (const auto& arguments : cases) {
        auto result = tool(arguments);
        EXPECT_EQ(result.exitCode, 2) << ::testing::PrintToString(arguments);
        EXPECT_TRUE(result.out.empty()) << ::testing::PrintToString(arguments);
        EXPECT_NE(result.err.find("harbor-tool: "), std::string::npos) << ::testing::PrintToString(arguments);
    }
    // --help is the one argument list without a command that succeeds: exit 0 with the usage on
    // stdout.
    auto help = tool({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("harbor-tool parse"), std::string::npos);
}

} // namespace
