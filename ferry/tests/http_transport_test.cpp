/*
 * Tests HTTPTransport against local testsupport servers, over plain HTTP and over TLS. Replies of
 * any status come back as results, reply bodies are capped at maxBody, and request bodies go out
 * whole with Content-Length. Calls remember nothing between them, and concurrent calls stay apart.
 * Failures are checked end to end and through classifyFailure with hand-made TransferFacts,
 * covering unusable URLs and requests, the deadline passed to send, cancellation through a stop
 * token, and trust coming only from the extra CA file. The servers count connections and requests,
 * so most tests also prove what never reached the network.
 */
#include "ferry/http_transport.h"

#include "testsupport/http_server.h"
#include "testsupport/refusing_port.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"
#include "transport_errors.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <random>
#include <thread>

namespace ferry {
namespace {

using harbor::Bytes;
using testsupport::HTTPServer;
using testsupport::ReceivedRequest;
using testsupport::RefusingPort;
using testsupport::Reply;
using testsupport::TestCA;
using namespace std::chrono_literals;
using Outcome = harbor::Result<HTTPResponse, Error>;
using SteadyClock = std::chrono::steady_clock;

// Generous, because the sanitizer builds and a busy machine are slow to tear a transfer down; what the deadline
// tests catch is a transport that waits for the request's own 60 s, not one that is late by milliseconds.
constexpr auto deadlineSlack = 500ms;

HTTPRequest get(std::string url) {
    HTTPRequest request;
    request.url = std::move(url);
    return request;
}

// Every body-carrying request gets an octet-stream Content-Type, which the body tests expect to
// arrive unchanged.
HTTPRequest withBody(std::string method, std::string url, Bytes body) {
    HTTPRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.body = std::move(body);
    return request;
}

// Seeded, so the same seed always gives the same bytes, and a reply can be compared with the body
// the test built.
Bytes randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

// Byte for byte, so binary bodies compare exactly.
std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Renders a success too, so a failed expectation shows which status came back.
std::string errorOf(const Outcome& outcome) {
    return outcome.ok() ? "succeeded with status " + std::to_string(outcome->status) : describe(outcome.error());
}

::testing::AssertionResult failedWith(const Outcome& outcome, URLError code) {
    // Fails both on a success and on a different error, putting the actual outcome in the message.
    if (outcome.ok() || !isURLError(outcome.error(), code))
        return ::testing::AssertionFailure() << "expected " << toString(code) << ", got: " << errorOf(outcome);
    return ::testing::AssertionSuccess();
}

std::string detailOf(const Outcome& outcome) {
    if (outcome.ok())
        return {};
    // Only transport errors carry a detail; any other error gives an empty string.
    auto transport = std::get_if<TransportError>(&outcome.error());
    return transport ? transport->detail : std::string();
}

// A server that answers each request target from a fixed table, 404 for anything else.
HTTPServer::Handler byTarget(std::map<std::string, Reply> replies) {
    // The table is moved into the handler so it lives as long as the server.
    return [replies = std::move(replies)](const ReceivedRequest& request) {
        auto found = replies.find(request.target);
        return found == replies.end() ? Reply::answer(404, "no such target") : found->second;
    };
}

Reply echo(const ReceivedRequest& request) {
    return Reply::answer(200, request.body);
}

double millisecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Asserts that a call given `deadline` seconds returned no earlier than the deadline and not much later, and
// prints by how much it overshot.
void expectDeadlineHonoured(double deadline, double elapsedMs, const std::string& name) {
    // Example: a 0.3 s deadline that returns after 320 ms passes with 20 ms overshoot. Returning
    // before 300 ms, or at 800 ms or later, fails.
    double deadlineMs = deadline * 1000;
    double overshoot = elapsedMs - deadlineMs;
    std::printf("[ deadline ] %s: deadline %.0f ms, returned after %.1f ms, overshoot %.1f ms\n", name.c_str(),
                deadlineMs, elapsedMs, overshoot);
    double slackMs = std::chrono::duration<double, std::milli>(deadlineSlack).count();
    EXPECT_TRUE(deadlineMs <= elapsedMs && elapsedMs < deadlineMs + slackMs)
        << name << ": exceeded by " << overshoot << " ms";
}

// ---------------------------------------------------------------------------------------------------------------
// Replies, over plain HTTP and over TLS (whose reads take another path through libcurl)

class HTTPTransportReplies : public ::testing::TestWithParam<bool> {
protected:
    // The parameter selects TLS: true gives the server the certificate from ca, false gives a
    // plain server.
    bool tls() const { return GetParam(); }
    const TestCA* serverCA() const { return tls() ? &ca : nullptr; }
    HTTPTransport transport() const {
        // The extra CA file is passed in both modes, so plain HTTP must work with it set.
        return HTTPTransport(HTTPTransport::Options{.extraCAFile = ca.caFile().string(), .resolve = {}});
    }

    TestCA ca;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, HTTPTransportReplies, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "TLS" : "Plain"; });

TEST_P(HTTPTransportReplies, AnyReplyIsAResultWhateverItsStatus) {
    // The target of the 301, so a followed redirect would show up as a connection here.
    HTTPServer elsewhere([](const ReceivedRequest&) { return Reply::answer(200, "followed"); });
    Reply found = Reply::answer(302, "moved along");
    found.headers = {{"Location", "/target"}};
    Reply permanent = Reply::answer(301, "gone elsewhere");
    permanent.headers = {{"Location", elsewhere.url("/other")}};
    Reply chunked = Reply::answer(200, "in little pieces");
    // Three bytes per chunk makes the client reassemble the body from many pieces.
    chunked.chunkSize = 3;
    HTTPServer server(byTarget({
                          {"/ok", Reply::answer(200, "hello")},
                          {"/broken", Reply::answer(500, "server broke")},
                          {"/empty", Reply::answer(204)},
                          {"/missing", Reply::answer(404)},
                          {"/found", found},
                          {"/permanent", permanent},
                          {"/chunked", chunked},
                      }),
                      serverCA());

    struct Case {
        const char* target;
        std::int64_t status;
        const char* body;
    };
    const Case cases[] = {
        {"/ok", 200, "hello"},
        {"/broken", 500, "server broke"},
        {"/empty", 204, ""},
        {"/missing", 404, ""},
        {"/found", 302, "moved along"},
        {"/permanent", 301, "gone elsewhere"},
        {"/chunked", 200, "in little pieces"},
    };
    // One transport serves all cases, so earlier replies must not affect later ones.
    HTTPTransport transport = this->transport();
    for (const auto& c : cases) {
        auto outcome = transport.send(get(server.url(c.target)), 2.0);
        ASSERT_TRUE(outcome.ok()) << c.target << ": " << errorOf(outcome);
        EXPECT_EQ(outcome->status, c.status) << c.target;
        EXPECT_EQ(text(outcome->body), c.body) << c.target;
    }

    // Redirects are results, never followed: not on the same server, not to another one.
    auto received = server.requests();
    // Exactly one request per case, in order, so the 302 to "/target" on the same server was not
    // followed either.
    ASSERT_EQ(received.size(), std::size(cases));
    for (std::size_t i = 0; i < received.size(); ++i)
        EXPECT_EQ(received[i].target, cases[i].target);
    EXPECT_EQ(elsewhere.connectionCount(), 0u);
}

TEST_P(HTTPTransportReplies, ReplyBodyOverTheLimitFails) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t chunkSize; // 0: the length is announced up front
        bool accepted;
    };
    // The last case relies on maxBody being under a megabyte. The one before it sends a first
    // chunk of exactly maxBody bytes and then a one-byte chunk, so the limit must be counted
    // across chunks.
    const Case cases[] = {
        {"exactly the limit, with Content-Length", HTTPTransport::maxBody, 0, true},
        {"one byte over, with Content-Length", HTTPTransport::maxBody + 1, 0, false},
        {"exactly the limit, chunked", HTTPTransport::maxBody, 4096, true},
        {"one byte over, chunked", HTTPTransport::maxBody + 1, 4096, false},
        {"one byte over in the last of two chunks", HTTPTransport::maxBody + 1, HTTPTransport::maxBody, false},
        {"a megabyte, chunked", 1 << 20, 65536, false},
    };
    std::map<std::string, Reply> replies;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The case index seeds the bytes, so each target's body differs and can be compared with
        // the replies table below.
        Reply reply = Reply::answer(200, text(randomBytes(cases[i].size, static_cast<unsigned>(i))));
        reply.chunkSize = cases[i].chunkSize;
        replies["/" + std::to_string(i)] = reply;
    }
    HTTPServer server(byTarget(replies), serverCA());

    HTTPTransport transport = this->transport();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto outcome = transport.send(get(server.url("/" + std::to_string(i))), 2.0);
        if (c.accepted) {
            ASSERT_TRUE(outcome.ok()) << c.name << ": " << errorOf(outcome);
            EXPECT_EQ(text(outcome->body), replies["/" + std::to_string(i)].body) << c.name;
        } else {
            // A body over the limit is reported as a bad server response, not as a truncated
            // success.
            EXPECT_TRUE(failedWith(outcome, URLError::badServerResponse)) << c.name;
        }
    }
}

TEST(HTTPTransport, RequestBodyGoesOutWholeWithContentLength) {
    // Answers with the size it read, because some bodies here are larger than a reply may be.
    HTTPServer server(
        [](const ReceivedRequest& request) { return Reply::answer(200, std::to_string(request.body.size())); });
    struct Case {
        const char* method;
        std::size_t size;
        bool announcesLength;
    };
    // A zero-byte POST still announces Content-Length: 0, while a bodiless GET announces none.
    const Case cases[] = {
        {"POST", 131072, true}, // well past the size at which libcurl would wait for 100-continue
        {"POST", 1, true},      {"POST", 0, true}, {"PUT", 5000, true}, {"GET", 0, false},
    };
    HTTPTransport transport;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        std::string name = std::string(c.method) + " of " + std::to_string(c.size) + " bytes";
        Bytes body = randomBytes(c.size, static_cast<unsigned>(i + 100));
        HTTPRequest request = withBody(c.method, server.url("/v2/dictate"), body);
        // Caller headers must pass through beside the ones the transport sets.
        request.headers.emplace_back("X-Murmelo-Test", "kept");
        auto outcome = transport.send(request, 5.0);
        ASSERT_TRUE(outcome.ok()) << name << ": " << errorOf(outcome);
        EXPECT_EQ(text(outcome->body), std::to_string(c.size)) << name;

        // One new request per call, so nothing was retried.
        ASSERT_EQ(server.requestCount(), i + 1);
        ReceivedRequest received = server.requests().back();
        EXPECT_EQ(received.method, c.method) << name;
        EXPECT_EQ(received.target, "/v2/dictate") << name;
        EXPECT_EQ(received.body, text(body)) << name;
        if (c.announcesLength)
            EXPECT_EQ(received.header("Content-Length"), std::to_string(c.size)) << name;
        else
            EXPECT_FALSE(received.hasHeader("Content-Length")) << name;
        // The body is never chunked, and the transport never asks for 100-continue.
        EXPECT_FALSE(received.hasHeader("Transfer-Encoding")) << name;
        EXPECT_FALSE(received.hasHeader("Expect")) << name;
        EXPECT_EQ(received.header("Content-Type"), "application/octet-stream") << name;
        EXPECT_EQ(received.header("X-Murmelo-Test"), "kept") << name;
    }
}

TEST(HTTPTransport, CallerFramingHeadersCannotMakeTheBodyChunked) {
    HTTPServer server(echo);
    Bytes body = randomBytes(2000, 7);
    HTTPRequest request = withBody("POST", server.url("/v2/dictate"), body);
    // These conflicting caller headers must give way to the real framing: Content-Length 2000
    // rather than "3", no chunking and no Expect.
    request.headers.emplace_back("Transfer-Encoding", "chunked");
    request.headers.emplace_back("Content-Length", "3");
    request.headers.emplace_back("Expect", "100-continue");
    auto outcome = HTTPTransport().send(request, 2.0);
    ASSERT_TRUE(outcome.ok()) << errorOf(outcome);
    ReceivedRequest received = server.requests().at(0);
    EXPECT_EQ(received.body, text(body));
    EXPECT_EQ(received.header("Content-Length"), "2000");
    EXPECT_FALSE(received.hasHeader("Transfer-Encoding"));
    EXPECT_FALSE(received.hasHeader("Expect"));
}

TEST_P(HTTPTransportReplies, EveryCallIsAFreshExchangeThatRemembersNothing) {
    std::atomic<int> served = 0;
    HTTPServer server(
        [&](const ReceivedRequest&) {
            Reply reply = Reply::answer(200, "reply " + std::to_string(++served));
            // Everything a client could cache or keep: a long freshness, validators and a cookie.
            reply.headers = {{"Cache-Control", "public, max-age=3600"},
                             {"ETag", "\"v1\""},
                             {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
                             {"Set-Cookie", "session=abc; Path=/; Max-Age=3600"},
                             {"Strict-Transport-Security", "max-age=3600"}};
            return reply;
        },
        serverCA());
    HTTPTransport transport = this->transport();
    auto first = transport.send(get(server.url("/v1/status")), 2.0);
    auto second = transport.send(get(server.url("/v1/status")), 2.0);
    ASSERT_TRUE(first.ok()) << errorOf(first);
    ASSERT_TRUE(second.ok()) << errorOf(second);
    EXPECT_EQ(text(first->body), "reply 1");
    EXPECT_EQ(text(second->body), "reply 2");

    auto received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    // Two connections for two calls: no connection is kept for reuse.
    EXPECT_EQ(server.connectionCount(), 2u) << "the second call reused the first call's connection";
    // None of the first reply's cookie or validators may appear on the second request.
    for (const char* remembered : {"Cookie", "If-None-Match", "If-Modified-Since"})
        EXPECT_FALSE(received[1].hasHeader(remembered)) << remembered;
}

TEST(HTTPTransport, ResolveOverrideReachesTheServerByAMadeUpName) {
    HTTPServer server([](const ReceivedRequest&) { return Reply::answer(200, "desk"); });
    std::string authority = "desk.local:" + std::to_string(server.port());
    // The resolve entry pairs host:port with an address, so "desk.local" is never looked up.
    HTTPTransport transport(HTTPTransport::Options{.extraCAFile = {}, .resolve = {authority + ":127.0.0.1"}});
    auto outcome = transport.send(get("http://" + authority + "/v2/ping"), 2.0);
    ASSERT_TRUE(outcome.ok()) << errorOf(outcome);
    EXPECT_EQ(text(outcome->body), "desk");
    // The Host header keeps the made-up name, not the address it resolved to.
    EXPECT_EQ(server.requests().at(0).header("Host"), authority);
}

TEST(HTTPTransport, FunctionKeepsItsOwnCopyOfTheOptions) {
    HTTPServer server(echo);
    std::string authority = "relay.test:" + std::to_string(server.port());
    Send send;
    {
        HTTPTransport::Options options;
        options.resolve = {authority + ":127.0.0.1"};
        HTTPTransport transport(options);
        send = transport.function();
    } // the transport and the options are gone; the function must not need them
    // A default stop token, so this call cannot be cancelled.
    auto outcome = send(withBody("POST", "http://" + authority + "/v1/x", Bytes{1, 2, 3}), 2.0, {});
    ASSERT_TRUE(outcome.ok()) << errorOf(outcome);
    EXPECT_EQ(outcome->body, (Bytes{1, 2, 3}));
}

TEST(HTTPTransport, ConcurrentCallsStayApart) {
    HTTPServer server(echo);
    constexpr int threads = 8;
    constexpr int callsEach = 4;
    HTTPTransport transport;
    std::atomic<int> mismatches = 0;
    // Each thread writes only its own slot, so the vector needs no lock. mismatches is atomic
    // because every thread adds to it.
    std::vector<std::string> failures(threads);
    {
        // The jthreads join when this block ends, so every call has finished before the checks
        // below.
        std::vector<std::jthread> senders;
        for (int t = 0; t < threads; ++t)
            senders.emplace_back([&, t] {
                for (int call = 0; call < callsEach; ++call) {
                    // Body sizes differ per thread (1000 + 100 * t bytes), so a reply delivered to
                    // the wrong call shows as a mismatch.
                    Bytes body = randomBytes(1000 + 100 * t, static_cast<unsigned>(t * 100 + call));
                    auto outcome = transport.send(withBody("POST", server.url("/echo"), body), 5.0);
                    if (!outcome.ok())
                        failures[t] = errorOf(outcome);
                    else if (outcome->body != body)
                        ++mismatches;
                }
            });
    }
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(threads * callsEach));
}

// ---------------------------------------------------------------------------------------------------------------
// Failures the router tells apart

TEST(HTTPTransportErrors, RefusedConnectionCannotConnectToHost) {
    RefusingPort refusing;
    auto outcome = HTTPTransport().send(get("http://127.0.0.1:" + std::to_string(refusing.port()) + "/"), 2.0);
    // A refused connection must map to cannotConnectToHost, not to a timeout.
    EXPECT_TRUE(failedWith(outcome, URLError::cannotConnectToHost));
}

TEST(HTTPTransportErrors, FailureMapping) {
    // Offline machines and unknown names read differently to users, and neither can be arranged on cue here.
    TransferFacts online;
    // Each fact set changes one field from the defaults, so each case shows what that field alone
    // does to the mapping.
    TransferFacts offline;
    offline.networkAvailable = false;
    TransferFacts unreachable;
    unreachable.osError = ENETUNREACH;
    TransferFacts connected;
    connected.connects = 1;
    TransferFacts gotHeaders;
    gotHeaders.headerBytes = 40;
    TransferFacts tooLarge;
    tooLarge.bodyTooLarge = true;
    // The same code can map differently depending on the facts. A failed resolve while offline, or
    // a failed connect with ENETUNREACH, reads as notConnectedToInternet. An unsupported protocol
    // after a connection was made reads as badServerResponse. A receive error after headers
    // arrived reads as other. A write error reads as badServerResponse when the body passed the
    // limit.
    struct Case {
        CURLcode code;
        TransferFacts facts;
        URLError expected;
    } cases[] = {
        {CURLE_OPERATION_TIMEDOUT, online, URLError::timedOut},
        {CURLE_COULDNT_RESOLVE_HOST, online, URLError::cannotFindHost},
        {CURLE_COULDNT_RESOLVE_HOST, offline, URLError::notConnectedToInternet},
        {CURLE_COULDNT_RESOLVE_PROXY, online, URLError::dnsLookupFailed},
        {CURLE_COULDNT_CONNECT, online, URLError::cannotConnectToHost},
        {CURLE_COULDNT_CONNECT, unreachable, URLError::notConnectedToInternet},
        {CURLE_COULDNT_CONNECT, offline, URLError::notConnectedToInternet},
        {CURLE_UNSUPPORTED_PROTOCOL, online, URLError::unsupportedURL},
        {CURLE_UNSUPPORTED_PROTOCOL, connected, URLError::badServerResponse},
        {CURLE_GOT_NOTHING, connected, URLError::badServerResponse},
        {CURLE_RECV_ERROR, connected, URLError::badServerResponse},
        {CURLE_RECV_ERROR, gotHeaders, URLError::other},
        {CURLE_WRITE_ERROR, tooLarge, URLError::badServerResponse},
        {CURLE_FILESIZE_EXCEEDED, online, URLError::badServerResponse},
        {CURLE_SSL_CACERT_BADFILE, online, URLError::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyFailure(c.code, c.facts), c.expected) << curl_easy_strerror(c.code);
}

TEST(HTTPTransportErrors, URLsThatCannotBeUsed) {
    HTTPServer server(echo);
    const std::string port = std::to_string(server.port());
    // Empty, unparsable, hostless and non-HTTP URLs all fail as unsupportedURL.
    const std::string urls[] = {
        "",
        "not a url",
        "http://",
        "ftp://127.0.0.1:" + port + "/",
        "file:///etc/hostname",
        "gopher://127.0.0.1:" + port,
    };
    for (const auto& url : urls)
        EXPECT_TRUE(failedWith(HTTPTransport().send(get(url), 1.0), URLError::unsupportedURL)) << "\"" << url << "\"";
    // No URL in the list opened a connection, even those that name the server's port.
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(HTTPTransportErrors, RepliesThatAreNotHTTPAreBadServerResponses) {
    HTTPServer server(byTarget({
        {"/nothing", Reply::closeWithoutAnswer()},
        {"/ssh", Reply::rawBytes("SSH-2.0-OpenSSH_9.2p1\r\n")},
        {"/bad-status", Reply::rawBytes("HTTP/1.1 twohundred OK\r\nContent-Length: 0\r\n\r\n")},
        {"/bad-length", Reply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: lots\r\n\r\nbody")},
    }));
    for (const char* target : {"/nothing", "/ssh", "/bad-status", "/bad-length"})
        EXPECT_TRUE(failedWith(HTTPTransport().send(get(server.url(target)), 2.0), URLError::badServerResponse))
            << target;
    // All four requests reached the server, so the failure lies in reading the answer.
    EXPECT_EQ(server.requestCount(), 4u);
}

TEST(HTTPTransportErrors, RequestsThatCannotBeSentMakeNoTraffic) {
    HTTPServer server(echo);
    struct Case {
        const char* name;
        void (*change)(HTTPRequest&);
        double deadline;
        URLError code;
    };
    // A CR LF in a header value would start another header line, and spaces in a header name or
    // method would break the request; these fail as other. A deadline that is zero, negative or
    // NaN fails as timedOut before connecting.
    const Case cases[] = {
        {"header value with a line break", [](HTTPRequest& r) { r.headers.emplace_back("X-Bad", "a\r\nHost: b"); }, 1.0,
         URLError::other},
        {"header name with a space", [](HTTPRequest& r) { r.headers.emplace_back("X Bad", "a"); }, 1.0,
         URLError::other},
        {"method with a space", [](HTTPRequest& r) { r.method = "GET /x"; }, 1.0, URLError::other},
        {"zero deadline", [](HTTPRequest&) {}, 0.0, URLError::timedOut},
        {"negative deadline", [](HTTPRequest&) {}, -1.0, URLError::timedOut},
        {"deadline not a number", [](HTTPRequest&) {}, std::numeric_limits<double>::quiet_NaN(), URLError::timedOut},
    };
    for (const auto& c : cases) {
        // A fresh request and transport per case, so no case inherits another's change.
        HTTPRequest request = get(server.url("/"));
        c.change(request);
        EXPECT_TRUE(failedWith(HTTPTransport().send(request, c.deadline), c.code)) << c.name;
    }
    // A connection made by any of the calls above would have been accepted before this one.
    ASSERT_TRUE(HTTPTransport().send(get(server.url("/after")), 2.0).ok());
    EXPECT_EQ(server.connectionCount(), 1u);
}

// ---------------------------------------------------------------------------------------------------------------
// The deadline

class HTTPTransportDeadline : public ::testing::Test {
protected:
    TestCA ca;
};

TEST_F(HTTPTransportDeadline, GovernsWhateverTheRequestTimeoutSays) {
    struct Case {
        const char* name;
        bool tls;
        double deadline;
        Reply reply;
    };
    Reply slow = Reply::answer(200, "too late");
    // Longer than every deadline here, but far below the request's 60 s timeout.
    slow.delay = 5s;
    const Case cases[] = {
        {"server never answers", false, 0.3, Reply::never()},
        {"server answers after 5 s", false, 0.4, slow},
        {"HTTPS server never answers", true, 1.2, Reply::never()},
    };
    // One transport serves every case, and each case gets its own server, destroyed at the end of
    // the iteration.
    HTTPTransport transport(HTTPTransport::Options{.extraCAFile = ca.caFile().string(), .resolve = {}});
    for (const auto& c : cases) {
        HTTPServer server([&](const ReceivedRequest&) { return c.reply; }, c.tls ? &ca : nullptr);
        HTTPRequest request = get(server.url("/v2/dictate"));
        // Set to 60 s to show that the deadline argument, not the request's timeout, ends the
        // call.
        request.timeout = 60;
        auto start = SteadyClock::now();
        auto outcome = transport.send(request, c.deadline);
        double elapsed = millisecondsSince(start);
        EXPECT_TRUE(failedWith(outcome, URLError::timedOut)) << c.name;
        expectDeadlineHonoured(c.deadline, elapsed, c.name);
        // The request reached the server, so the time ran out while waiting for the reply, not
        // while connecting.
        EXPECT_EQ(server.requestCount(), 1u) << c.name << ": the request should have been under way";
        // The transfer is abandoned, not left running: the server sees the connection go.
        EXPECT_TRUE(server.waitForClientClosed(1, 2s)) << c.name;
    }
}

TEST_F(HTTPTransportDeadline, AReplyInTimeIsNotCutShort) {
    Reply slow = Reply::answer(200, "just in time");
    // 150 ms is well inside the 1 s deadline.
    slow.delay = 150ms;
    HTTPServer server([&](const ReceivedRequest&) { return slow; });
    auto outcome = HTTPTransport().send(get(server.url("/")), 1.0);
    ASSERT_TRUE(outcome.ok()) << errorOf(outcome);
    EXPECT_EQ(text(outcome->body), "just in time");
}

// ---------------------------------------------------------------------------------------------------------------
// Cancellation

TEST(HTTPTransportCancel, BeforeTheCallMakesNoTraffic) {
    HTTPServer server(echo);
    std::stop_source source;
    // Stopped before send is even called.
    source.request_stop();
    auto outcome = HTTPTransport().send(withBody("POST", server.url("/v2/dictate"), Bytes{1}), 2.0, source.get_token());
    EXPECT_TRUE(failedWith(outcome, URLError::cancelled));

    ASSERT_TRUE(HTTPTransport().send(get(server.url("/after")), 2.0).ok());
    // The only connection is the later call's, so the cancelled call never connected.
    EXPECT_EQ(server.connectionCount(), 1u) << "the cancelled call connected";
    EXPECT_EQ(server.requests().at(0).target, "/after");
}

TEST(HTTPTransportCancel, DuringTheRequestEndsTheCallAndTheConnection) {
    TestCA ca;
    for (bool tls : {false, true}) {
        const char* name = tls ? "HTTPS" : "HTTP";
        // never() leaves the request unanswered, so only the stop or the 10 s deadline can end the
        // call.
        HTTPServer server([](const ReceivedRequest&) { return Reply::never(); }, tls ? &ca : nullptr);
        HTTPTransport transport(HTTPTransport::Options{.extraCAFile = ca.caFile().string(), .resolve = {}});
        constexpr double deadline = 10.0;
        std::stop_source source;
        // The stop time is kept as a tick count in an atomic and read back into a time point
        // below. Zero means the stop was never requested.
        std::atomic<SteadyClock::rep> stoppedAt{0};
        std::jthread canceller([&] {
            // Only once the request is at the server, so that this is a cancellation mid-request.
            if (server.waitForRequests(1, 5s)) {
                stoppedAt = SteadyClock::now().time_since_epoch().count();
                source.request_stop();
            }
        });
        auto start = SteadyClock::now();
        auto outcome =
            transport.send(withBody("POST", server.url("/v2/dictate"), Bytes{1, 2}), deadline, source.get_token());
        auto returned = SteadyClock::now();
        // Joined before the checks so stoppedAt is final.
        canceller.join();
        EXPECT_TRUE(failedWith(outcome, URLError::cancelled)) << name;
        // If the request never arrived, the canceller gave up after 5 s without stopping, and the
        // call ran to its deadline.
        ASSERT_NE(stoppedAt.load(), 0) << name << ": the request never reached the server";
        // Rebuilds the stop time from its tick count and measures how long send took to return
        // after it.
        auto afterStop = std::chrono::duration<double, std::milli>(
                             returned - SteadyClock::time_point(SteadyClock::duration(stoppedAt.load())))
                             .count();
        std::printf("[ cancel   ] %s: returned %.1f ms after the stop request, %.1f ms after the start\n", name,
                    afterStop, std::chrono::duration<double, std::milli>(returned - start).count());
        // Prompt means long before the deadline would have ended the call anyway.
        EXPECT_LT(afterStop, deadline * 1000 / 2) << name << ": cancelling was not prompt";
        EXPECT_TRUE(server.waitForClientClosed(1, 2s)) << name << ": the server never saw the connection close";
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Trust

TEST(HTTPTransportTLS, TheExtraCAIsWhatMakesTheServerTrusted) {
    TestCA ca;
    HTTPServer server([](const ReceivedRequest&) { return Reply::answer(200, "secure"); }, &ca);
    const std::string port = std::to_string(server.port());
    const std::string caFile = ca.caFile().string();

    // A default transport has no extra CA, so the test CA is unknown and the call fails before any
    // request is sent.
    auto untrusted = HTTPTransport().send(get(server.url("/v1/status")), 2.0);
    EXPECT_TRUE(failedWith(untrusted, URLError::other)) << "the system's store alone must not trust a test CA";
    EXPECT_EQ(server.requestCount(), 0u);

    struct Case {
        const char* name;
        std::string url;
        std::vector<std::string> resolve;
    };
    // The certificate must cover both the address form of the server URL and "localhost", which is
    // reached here through a resolve entry.
    const Case cases[] = {
        {"by address", server.url("/v1/status"), {}},
        {"by name", "https://localhost:" + port + "/v1/status", {"localhost:" + port + ":127.0.0.1"}},
    };
    for (const auto& c : cases) {
        // A transport per case, so each one has only its own resolve list.
        HTTPTransport transport(HTTPTransport::Options{.extraCAFile = caFile, .resolve = c.resolve});
        auto outcome = transport.send(get(c.url), 2.0);
        ASSERT_TRUE(outcome.ok()) << c.name << ": " << errorOf(outcome);
        EXPECT_EQ(text(outcome->body), "secure") << c.name;
    }

    // The name must still match the certificate: trusting the CA is not trusting any name.
    HTTPTransport misnamed(
        HTTPTransport::Options{.extraCAFile = caFile, .resolve = {"relay.example.com:" + port + ":127.0.0.1"}});
    // relay.example.com resolves to the server, but that name does not match the certificate, so
    // the call fails as other.
    EXPECT_TRUE(failedWith(misnamed.send(get("https://relay.example.com:" + port + "/"), 2.0), URLError::other));
    // Only the two trusted cases got a request through; neither the untrusted call nor the
    // misnamed one did.
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(HTTPTransportTLS, AnUnusableExtraCAFileFailsClearly) {
    TestCA ca;
    testsupport::TempDir folder;
    // Four unusable kinds: a missing file, text that is not a certificate, an empty file, and a
    // file holding only the server's private key.
    std::ofstream(folder / "garbage.pem") << "this is not a certificate\n";
    // flush creates the file with nothing in it.
    std::ofstream(folder / "empty.pem").flush();
    std::ofstream(folder / "key-only.pem") << ca.serverKeyPEM();
    HTTPServer secure([](const ReceivedRequest&) { return Reply::answer(200, "secure"); }, &ca);
    HTTPServer plain([](const ReceivedRequest&) { return Reply::answer(200, "plain"); });

    for (const char* file : {"missing.pem", "garbage.pem", "empty.pem", "key-only.pem"}) {
        std::string path = (folder / file).string();
        HTTPTransport transport(HTTPTransport::Options{.extraCAFile = path, .resolve = {}});
        auto outcome = transport.send(get(secure.url("/")), 2.0);
        EXPECT_TRUE(failedWith(outcome, URLError::other)) << file;
        // The error detail must name the file path so the user can find the file.
        EXPECT_NE(detailOf(outcome).find(path), std::string::npos)
            << file << ": the error does not name the file: " << errorOf(outcome);
        // The CA only matters for TLS: plain HTTP (the local route) still works.
        auto overPlain = transport.send(get(plain.url("/")), 2.0);
        EXPECT_TRUE(overPlain.ok()) << file << ": " << errorOf(overPlain);
    }
    // No unusable CA file let a TLS request through.
    EXPECT_EQ(secure.requestCount(), 0u);
}

} // namespace
} // namespace ferry
