/*
 * Tests CloudClient against ScriptedSend, a fake Send that records each request and deadline and
 * answers with a scripted status and body or a scripted failure. The fixture builds the client
 * from a fixed pairing, and the tests change the script between calls. They then check either the
 * recorded request (method, URL below the relay prefix, bearer token, JSON body) or the parsed
 * result. Other tests cover which replies each endpoint reads leniently or strictly, the pending
 * window of a RemoteRequest, and the WebSocket request, which needs no Send at all.
 */
#include "ferry/cloud_client.h"

#include <gtest/gtest.h>
#include <numeric>

namespace ferry {
namespace {

using harbor::Bytes;

// Answers every exchange with the scripted reply and remembers what was asked.
struct ScriptedSend {
    std::int64_t status = 200;
    std::string body;
    std::optional<Error> failure;
    std::vector<HTTPRequest> requests;
    std::vector<double> deadlines;

    // The lambda captures this, so the ScriptedSend must outlive every client that holds the
    // function. The stop token is ignored.
    Send function() {
        return [this](const HTTPRequest& request, double deadline,
                      std::stop_token) -> harbor::Result<HTTPResponse, Error> {
            requests.push_back(request);
            deadlines.push_back(deadline);
            // The request is recorded before a scripted failure is returned, so failing calls can
            // still be inspected.
            if (failure)
                return harbor::fail(*failure);
            return HTTPResponse{harbor::toBytes(body), status};
        };
    }
};

// Every call passes the same inputs. The tests rely on pairings built this way yielding the same
// installation ID and token as the client's own.
Pairing pairing(std::string cloudURL = "https://relay.example.com/base") {
    Bytes key(32);
    std::iota(key.begin(), key.end(), std::uint8_t{0});
    return Pairing("Mac", "http://mac.local:8765/", std::move(cloudURL), key);
}

std::string errorText(const Error& error) {
    return describe(error);
}

class CloudClientTest : public ::testing::Test {
protected:
    // Declared before client because client's initializer calls relay.function(), and members are
    // initialized in declaration order.
    ScriptedSend relay;
    CloudClient client{pairing(), relay.function()};
    std::string installation = pairing().installationID();
};

TEST_F(CloudClientTest, EveryEndpointGoesBelowThePrefixWithTheToken) {
    relay.body = R"({"macConnected":true,"queued":0})";
    ASSERT_TRUE(client.status().ok());
    const HTTPRequest& request = relay.requests.back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, "https://relay.example.com/base/v1/" + installation + "/status");
    // Looked up here in lower case and below as "Authorization", so the header lookup must ignore
    // case.
    EXPECT_EQ(request.header("authorization"), "Bearer " + pairing().authToken());
    // The request's own timeout (60 s) and the deadline handed to Send (5 s for status) are
    // separate values.
    EXPECT_EQ(request.timeout, 60.0);
    EXPECT_EQ(relay.deadlines.back(), 5.0);
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(request.header("Content-Type"), "");

    // A prefix that ends in '/' must give the same URL, with no doubled slash.
    CloudClient trailing(pairing("https://relay.example.com/base/"), relay.function());
    EXPECT_EQ(trailing.endpoint("status"), "https://relay.example.com/base/v1/" + installation + "/status");

    struct Case {
        std::function<void()> call;
        const char* method;
        std::string path;
        double deadline;
        std::string body;
    };
    relay.body = "{}";
    // Each call's result is discarded; only the recorded request is checked. deliver
    // base64-encodes its payload ("sealed" becomes "c2VhbGVk") and passes its own deadline
    // through. receipt uses 4 s and the rest use 5 s. POSTs that carry no data still send "{}".
    Case cases[] = {
        {[&] { (void)client.deliver("ID-1", harbor::asBytes("sealed"), 10.0); }, "POST", "messages", 10.0,
         R"({"id":"ID-1","payload":"c2VhbGVk"})"},
        {[&] { (void)client.receipt("ID-1"); }, "GET", "messages/ID-1/receipt", 4.0, ""},
        {[&] { (void)client.createRequest(); }, "POST", "requests", 5.0, "{}"},
        {[&] { (void)client.currentRequest(); }, "GET", "requests/current", 5.0, ""},
        {[&] { (void)client.claim("R-1"); }, "POST", "requests/R-1/claim", 5.0, "{}"},
        {[&] { (void)client.registerDevice("ios", "production", "tok"); }, "POST", "devices", 5.0,
         R"({"platform":"ios","environment":"production","token":"tok"})"},
    };
    for (const auto& c : cases) {
        c.call();
        const HTTPRequest& sent = relay.requests.back();
        EXPECT_EQ(sent.method, c.method) << c.path;
        EXPECT_EQ(sent.url, "https://relay.example.com/base/v1/" + installation + "/" + c.path);
        EXPECT_EQ(relay.deadlines.back(), c.deadline) << c.path;
        EXPECT_EQ(harbor::asText(sent.body), c.body) << c.path;
        // Content-Type is expected exactly when there is a body.
        EXPECT_EQ(sent.header("Content-Type"), c.body.empty() ? "" : "application/json") << c.path;
        EXPECT_EQ(sent.header("Authorization"), "Bearer " + pairing().authToken()) << c.path;
    }
}

TEST_F(CloudClientTest, DeliverReadsItsReplyLeniently) {
    Bytes receipt = harbor::toBytes("sealed receipt");
    struct Case {
        std::int64_t status;
        std::string body;
        std::string expected; // "queued:<flag>", "receipt", or the error
    };
    // 202 means queued, and macConnected counts only as a JSON true; a string, malformed JSON or
    // an empty body all read as false. A 200 must carry a receipt that decodes as base64 with no
    // line break, or the call fails with the status. Any other status fails even when it carries a
    // receipt.
    Case cases[] = {
        {202, "", "queued:0"},
        {202, R"({"macConnected":true})", "queued:1"},
        {202, R"({"macConnected":"yes"})", "queued:0"},
        {202, "not json", "queued:0"},
        {200, R"({"receipt":")" + harbor::base64Encode(receipt) + R"("})", "receipt"},
        {200, R"({"receipt":"not base64!"})", "status 200"},
        {200, R"({"receipt":"c2Vh\nbGVk"})", "status 200"},
        {200, "", "status 200"},
        {409, "", "status 409"},
        {500, R"({"receipt":"AAAA"})", "status 500"},
        {503, "", "status 503"},
    };
    for (const auto& c : cases) {
        relay.status = c.status;
        relay.body = c.body;
        auto result = client.deliver("id", harbor::asBytes("x"), 10.0);
        std::string got;
        if (!result)
            got = errorText(result.error());
        else if (result->kind == CloudClient::SendResult::Kind::queued)
            got = result->macConnected ? "queued:1" : "queued:0";
        else
            got = result->receipt == receipt ? "receipt" : "wrong receipt";
        EXPECT_EQ(got, c.expected) << c.status << " " << c.body;
    }
}

TEST_F(CloudClientTest, ReceiptStatusAndRequests) {
    // 204 means no receipt yet: a success holding an empty optional.
    relay.status = 204;
    auto none = client.receipt("id");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    relay.status = 404;
    EXPECT_EQ(client.receipt("id").error(), Error(CloudError::status(404)));

    relay.status = 200;
    relay.body = R"({"receipt":"AAAA","other":1})";
    // A single non-string value makes the whole reply a JSON error, while extra string fields are
    // ignored.
    EXPECT_TRUE(std::holds_alternative<harbor::JSONError>(client.receipt("id").error())) << "values must be strings";
    relay.body = R"({"receipt":"AAAA","other":"x"})";
    // "AAAA" is base64 for three zero bytes.
    EXPECT_EQ(**client.receipt("id"), (Bytes{0, 0, 0}));
    relay.body = R"({"other":"x"})";
    // A 200 without a receipt field fails as a status error, not a JSON error.
    EXPECT_EQ(client.receipt("id").error(), Error(CloudError::status(200)));

    relay.body = R"({"macConnected":false,"queued":3})";
    // macLastSeen is optional; queued is required, as the last case shows.
    EXPECT_EQ(*client.status(), (CloudClient::Status{false, std::nullopt, 3}));
    relay.body = R"({"macConnected":true,"macLastSeen":1.5,"queued":0})";
    EXPECT_EQ(*client.status(), (CloudClient::Status{true, 1.5, 0}));
    relay.body = R"({"macConnected":true})";
    EXPECT_TRUE(std::holds_alternative<harbor::JSONError>(client.status().error()));

    RemoteRequest open{"3F2504E0-4F89-11D3-9A0C-0305E82C3301", 1.7e12, "requested"};
    relay.body = R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","expiresAt":1.7e12,"state":"requested"})";
    // createRequest reads the request at the top level. currentRequest reads it inside a "request"
    // field, where null or absence means there is none.
    EXPECT_EQ(*client.createRequest(), open);
    for (const char* empty : {R"({"request":null})", "{}"}) {
        relay.body = empty;
        auto current = client.currentRequest();
        ASSERT_TRUE(current.ok()) << empty;
        EXPECT_FALSE(current->has_value()) << empty;
    }
    relay.body = R"({"request":{"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","expiresAt":1.7e12,"state":"requested"}})";
    EXPECT_EQ(**client.currentRequest(), open);
    // claim reads the same wrapped form as currentRequest, but a missing request is a failure
    // rather than an empty result.
    EXPECT_EQ(*client.claim(open.id), open);
    relay.body = "{}";
    EXPECT_FALSE(client.claim(open.id).ok()) << "a claim answer must hold the request";

    // registerDevice fails only on the status; a 200 whose body is not JSON is accepted.
    relay.status = 500;
    EXPECT_EQ(client.registerDevice("a", "b", "c").error(), Error(CloudError::status(500)));
    relay.status = 200;
    relay.body = "anything";
    EXPECT_TRUE(client.registerDevice("a", "b", "c").ok());
}

TEST_F(CloudClientTest, TransportFailuresPassThrough) {
    // The transport's error reaches the caller unchanged, not rewrapped as a cloud error.
    relay.failure = TransportError{URLError::timedOut, ""};
    EXPECT_TRUE(isURLError(client.deliver("id", harbor::asBytes("x"), 10.0).error(), URLError::timedOut));
    EXPECT_TRUE(isURLError(client.status().error(), URLError::timedOut));
}

TEST(RemoteRequest, IsPending) {
    auto now = harbor::timeFromMillisecondsSince1970(1'700'000'000'000.0);
    double nowMs = 1'700'000'000'000.0;
    std::string id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    struct Case {
        RemoteRequest request;
        bool pending;
    };
    // Pending means all three hold: the state is exactly "requested", the id is in UUID form in
    // either case, and the expiry is after now and at most 35000 ms ahead. So +35000 and +1 pass,
    // while +35001, 0 and -1 do not.
    Case cases[] = {
        {{id, nowMs + 35000, "requested"}, true},
        {{id, nowMs + 35001, "requested"}, false},
        {{id, nowMs + 1, "requested"}, true},
        {{id, nowMs, "requested"}, false},
        {{id, nowMs - 1, "requested"}, false},
        {{id, nowMs + 1000, "claimed"}, false},
        {{id, nowMs + 1000, "Requested"}, false},
        {{"not-a-uuid", nowMs + 1000, "requested"}, false},
        {{"3F2504E0-4F89-11D3-9A0C-0305E82C3301", nowMs + 1000, "requested"}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.request.isPending(now), c.pending)
            << c.request.id << " " << c.request.state << " " << c.request.expiresAt - nowMs;
}

TEST(CloudClient, SocketRequest) {
    // An empty Send shows that building the socket request sends nothing.
    CloudClient client(pairing("https://relay.example.com:4443/prefix"), Send{});
    auto socket = client.socketRequest();
    ASSERT_TRUE(socket.has_value());
    // The https scheme becomes wss, while the port and path prefix are kept.
    EXPECT_EQ(socket->url, "wss://relay.example.com:4443/prefix/v1/" + pairing().installationID() + "/connect");
    ASSERT_EQ(socket->headers.size(), 1u);
    EXPECT_EQ(socket->headers[0].first, "Authorization");
    EXPECT_EQ(socket->headers[0].second, "Bearer " + pairing().authToken());
}

} // namespace
} // namespace ferry
