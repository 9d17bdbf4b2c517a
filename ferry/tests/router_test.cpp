/*
 * Tests the ferry Router, which seals a dictation once and tries to deliver it over an iPhone
 * relay, the desktop's local HTTP endpoint and a cloud relay, reporting each attempt as it ends.
 * FakeServer stands in for HTTP: it answers scripted replies by exact URL and records every
 * request with the deadline the router gave it. The RouterTest fixture wires that server, a fake
 * wall clock, a settable steady clock, a scripted relay callback and a reachability flag into each
 * Router that makeRouter builds. Tests then call deliver, ping, receipt or relayLocally and check
 * attempts, routes, deadlines, sealed bodies and error texts. A final table checks
 * Router::describe for each error kind on each route.
 */
#include "ferry/router.h"

#include "harbor/direct_codec.h"
#include "harbor/text.h"
#include "harbor/uuid.h"
#include "testsupport/fake_clock.h"

#include "test_keys.h"

#include <cctype>
#include <gtest/gtest.h>
#include <map>
#include <numeric>

namespace ferry {
namespace {

using harbor::Bytes;
using harbor::ByteView;
using harbor::DeliveryOutcome;
using harbor::Dictation;
using harbor::DirectCodec;
using harbor::DirectReceipt;
using harbor::Result;
using namespace std::chrono_literals;

// The exact URL the router must use for local deliveries: the sample pairing's local base plus the
// v2 dictate path. FakeServer matches by whole string, so any change in how the router joins a
// base URL and a path must be mirrored here.
constexpr const char* localDictate = "http://ada.local:8765/v2/dictate";
// Same base as localDictate. Pings and relayLocally with ping set go here instead.
constexpr const char* localPing = "http://ada.local:8765/v2/ping";

using testing_keys::sequentialKey;

// Builds a fresh pairing each time. Tests that mutate the fixture's pairing call this again to
// restore it before the next case.
Pairing samplePairing() {
    return Pairing("Ada's Mac", "http://ada.local:8765/", "https://relay.example.com/base", sequentialKey());
}

std::string cloudURL(const std::string& path) {
    return "https://relay.example.com/base/v1/" + samplePairing().installationID() + "/" + path;
}

// With the defaults this is a receipt the router should accept: it is sealed as a response under
// the pairing's key. Tests pass response=false or a different key to get receipts that must be
// rejected. value() assumes sealing succeeds.
Bytes sealedReceipt(const std::string& id, const std::string& outcome, bool response = true,
                    const Bytes& key = sequentialKey()) {
    return DirectCodec::seal(DirectReceipt(id, outcome), key, response).value();
}

// A completed HTTP exchange, whatever the status. Non-2xx codes still reach the router as
// responses, so the tests exercise the router's own status handling rather than the transport's.
Result<HTTPResponse, Error> answer(std::int64_t status, Bytes body = {}) {
    return HTTPResponse{std::move(body), status};
}
// Text-body convenience, used for JSON bodies and plain strings that are not envelopes.
Result<HTTPResponse, Error> answer(std::int64_t status, std::string_view body) {
    return answer(status, harbor::toBytes(body));
}
// A transport-level failure with an empty detail, as opposed to a response with an error status.
Result<HTTPResponse, Error> failure(URLError code) {
    return harbor::fail(TransportError{code, ""});
}

// How the cloud relay hands back a receipt: the sealed bytes are base64-encoded in the "receipt"
// field of a JSON object with status 200.
Result<HTTPResponse, Error> relayReceipt(const Bytes& receipt) {
    return answer(200, R"({"receipt":")" + harbor::base64Encode(receipt) + R"("})");
}

// Used only to make gtest failure messages readable.
std::string text(const Error& error) {
    return describe(error);
}

// Casts to unsigned char before toupper, because passing a negative char is undefined behaviour.
// Used to show that dictation IDs are compared without regard to case.
std::string uppercased(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A stand-in for the network: answers per URL and records every exchange. A request to a URL the test did not
// script is a test failure, which is how tests show that a route was never touched.
class FakeServer {
public:
    using Handler = std::function<Result<HTTPResponse, Error>(const HTTPRequest& request, std::stop_token stop)>;
    // deadline is the per-exchange limit the router passes to Send, separate from request.timeout.
    // Tests check both, for example 1.2 and 60.0 on a local delivery.
    struct Exchange {
        HTTPRequest request;
        double deadline = 0;
    };

    // Replaces any earlier handler for the same URL, so a test can re-script a URL between calls
    // without resetting the server.
    void on(const std::string& url, Handler handler) { handlers_[url] = std::move(handler); }
    // The reply is captured by copy, so every request to this URL gets the same reply.
    void on(const std::string& url, Result<HTTPResponse, Error> reply) {
        on(url, [reply](const HTTPRequest&, std::stop_token) { return reply; });
    }

    // The returned callable captures this. Assigning a new FakeServer to the fixture member keeps
    // the same object address, so routers built after that reset still reach it, now with empty
    // handlers and no exchanges.
    Send function() {
        return [this](const HTTPRequest& request, double deadline, std::stop_token stop) {
            // Recorded before the lookup, so unexpected requests also appear in urls() and
            // exchanges.
            exchanges.push_back({request, deadline});
            auto handler = handlers_.find(request.url);
            if (handler == handlers_.end()) {
                ADD_FAILURE() << "unexpected request to " << request.url;
                // A plain network failure, so the router carries on to its next route; the test
                // already fails through ADD_FAILURE.
                return failure(URLError::cannotFindHost);
            }
            return handler->second(request, stop);
        };
    }

    // URLs in the order the requests were sent. Tests compare the whole vector to check both which
    // channels were used and in what sequence.
    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (const auto& exchange : exchanges)
            out.push_back(exchange.request.url);
        return out;
    }

    // Public so tests can inspect requests in detail or clear them between phases.
    std::vector<Exchange> exchanges;

private:
    // Keyed by exact URL; query strings or trailing slashes would make a different key.
    std::map<std::string, Handler> handlers_;
};

// Each test gets fresh state. Routers built by makeRouter hold lambdas that capture this, so they
// must not outlive the fixture.
class RouterTest : public ::testing::Test {
protected:
    Pairing pairing = samplePairing();
    FakeServer server;
    // Supplies the wall time used for dictation creation stamps and freshness checks. Advancing it
    // inside a handler ages the dictation between routes.
    testsupport::FakeClock wall;
    // Starts at the steady clock's epoch. Attempt and ping durations are differences of this
    // value, so handlers add to it to simulate how long an exchange took.
    std::chrono::steady_clock::time_point steadyNow{};

    // One call into the relay, with a copy of the bytes it was given and whether it was a probe.
    struct RelayCall {
        Bytes sealed;
        bool ping = false;
    };
    std::vector<RelayCall> relayCalls;
    // By default the relay fails with a RelayError whose text the router shows verbatim. The
    // iPhone route therefore fails unless a test replaces this.
    std::function<Result<Bytes, Error>(ByteView sealed, bool ping)> relayAnswer = [](ByteView, bool) {
        return Result<Bytes, Error>(harbor::fail(RelayError{"iPhone is asleep"}));
    };
    // Answer given to the router's reachability question; only consulted when a relay exists.
    bool reachable = true;
    int reachableCalls = 0;

    // Without a relay the Router has no iPhone route at all: it never asks about reachability, and
    // ping(Route::iPhone) fails with unsupportedURL.
    Router makeRouter(bool withRelay) {
        std::optional<Router::Relay> relay;
        if (withRelay)
            relay = [this](ByteView sealed, bool ping, std::stop_token) {
                relayCalls.push_back({Bytes(sealed.begin(), sealed.end()), ping});
                return relayAnswer(sealed, ping);
            };
        Router router(
            pairing, std::move(relay),
            [this] {
                ++reachableCalls;
                return reachable;
            },
            server.function());
        // Both clocks are replaced after construction, so anything the router reads from them must
        // be read at delivery time, not in its constructor.
        router.clock = wall.function();
        router.monotonicClock = [this] { return steadyNow; };
        return router;
    }

    // Random ID, creation time equal to the fake wall clock's now in milliseconds, and a sender,
    // so it passes freshness checks until a test alters it.
    Dictation freshDictation(std::string text = "Buy oat milk") const {
        return Dictation(harbor::randomUUID(), std::move(text), harbor::millisecondsSince1970(wall.now()),
                         "Ada's Watch");
    }

    // Opens with response=false, the direction of a request. On failure it returns a default
    // Dictation, so equality checks fail instead of dereferencing an empty result.
    Dictation openedDictation(ByteView sealed) const {
        auto opened = DirectCodec::open<Dictation>(sealed, pairing.key, false);
        EXPECT_TRUE(opened.ok()) << "the sealed bytes do not open as a dictation";
        return opened ? *opened : Dictation();
    }

    // The sealed bytes inside a relay "messages" request body.
    Bytes cloudPayload(const HTTPRequest& request) const {
        // Returns empty bytes when the JSON is invalid or has no payload, so a comparison against
        // the expected envelope then fails.
        auto json = harbor::json::parse(harbor::asText(request.body));
        EXPECT_TRUE(json.ok());
        if (!json || !json->contains("payload"))
            return {};
        return harbor::base64Decode((*json)["payload"].get<std::string>()).value_or(Bytes{});
    }
};

// Reduces attempts to their routes so a whole plan can be compared as one vector.
std::vector<Route> routesOf(const std::vector<Attempt>& attempts) {
    std::vector<Route> out;
    for (const auto& attempt : attempts)
        out.push_back(attempt.route);
    return out;
}

// Every route is made to fail, so deliver walks its whole plan and the failure's attempts show
// that plan. The table shows that a reachable companion takes the local route's place, that an
// absent companion is never asked about, and that cloudOnly never asks about reachability.
TEST_F(RouterTest, RoutePlanForEveryModeAndCompanion) {
    enum class Companion { absent, unreachable, reachable };
    struct Case {
        RoutingMode mode;
        Companion companion;
        std::vector<Route> routes;
        int reachabilityQuestions;
    };
    const Case cases[] = {
        {RoutingMode::autoMode, Companion::absent, {Route::local, Route::cloud}, 0},
        {RoutingMode::autoMode, Companion::unreachable, {Route::local, Route::cloud}, 1},
        {RoutingMode::autoMode, Companion::reachable, {Route::iPhone, Route::cloud}, 1},
        {RoutingMode::localOnly, Companion::absent, {Route::local}, 0},
        {RoutingMode::localOnly, Companion::unreachable, {Route::local}, 1},
        {RoutingMode::localOnly, Companion::reachable, {Route::iPhone}, 1},
        {RoutingMode::cloudOnly, Companion::absent, {Route::cloud}, 0},
        {RoutingMode::cloudOnly, Companion::unreachable, {Route::cloud}, 0},
        {RoutingMode::cloudOnly, Companion::reachable, {Route::cloud}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.mode)) + " with companion " +
                     std::to_string(static_cast<int>(c.companion)));
        // Resets per case: a new server, relay history and question count. reachable decides
        // whether the relay route replaces the local one.
        server = FakeServer();
        // Both HTTP routes fail: local is refused and cloud answers 500. The default relayAnswer
        // makes the iPhone route fail too.
        server.on(localDictate, failure(URLError::cannotConnectToHost));
        server.on(cloudURL("messages"), answer(500));
        relayCalls.clear();
        reachableCalls = 0;
        reachable = c.companion == Companion::reachable;
        Router router = makeRouter(c.companion != Companion::absent);

        auto delivered = router.deliver(freshDictation(), c.mode);

        ASSERT_FALSE(delivered.ok());
        auto failed = std::get_if<DeliveryFailed>(&delivered.error());
        ASSERT_NE(failed, nullptr) << text(delivered.error());
        EXPECT_EQ(routesOf(failed->attempts), c.routes);
        EXPECT_EQ(reachableCalls, c.reachabilityQuestions);

        // Each route touches only its own channel, once.
        std::vector<std::string> expectedURLs;
        // The iPhone route adds no URL because it goes through the relay callback, not Send.
        for (Route route : c.routes)
            if (route == Route::local)
                expectedURLs.push_back(localDictate);
            else if (route == Route::cloud)
                expectedURLs.push_back(cloudURL("messages"));
        EXPECT_EQ(server.urls(), expectedURLs);
        bool viaIPhone = !c.routes.empty() && c.routes.front() == Route::iPhone;
        // At most one relay call per delivery, and only when the plan starts with the iPhone
        // route.
        EXPECT_EQ(relayCalls.size(), viaIPhone ? 1u : 0u);
    }
}

// A local receipt ends delivery, so the cloud route is never scripted. Any request to it would
// fail the test through FakeServer.
TEST_F(RouterTest, LocalAnswerEndsDeliveryAfterOneAttempt) {
    Dictation dictation = freshDictation();
    // Moving the steady clock before delivery shows that the attempt time is measured from the
    // attempt's start, not from the clock's epoch.
    steadyNow += 10s;
    server.on(localDictate, [&](const HTTPRequest&, std::stop_token) {
        // 1234 ms plus 999 µs must be reported as 1234 ms.
        steadyNow += 1234ms + 999us; // truncated, never rounded up
        return answer(200, sealedReceipt(dictation.id, "pasteRequested"));
    });
    std::vector<Attempt> seen;

    auto report = makeRouter(false).deliver(dictation, RoutingMode::autoMode,
                                            [&](const Attempt& attempt) { seen.push_back(attempt); });

    ASSERT_TRUE(report.ok()) << text(report.error());
    EXPECT_EQ(report->result, DeliveryResult::delivered(DeliveryOutcome::pasteRequested));
    EXPECT_EQ(report->route, Route::local);
    ASSERT_EQ(report->attempts.size(), 1u);
    const Attempt& attempt = report->attempts[0];
    EXPECT_TRUE(harbor::isUUID(attempt.id));
    EXPECT_EQ(attempt.route, Route::local);
    EXPECT_TRUE(attempt.succeeded);
    EXPECT_EQ(attempt.detail, "Copied \u00b7 paste requested");
    EXPECT_EQ(attempt.milliseconds, 1234);
    // The callback sees the same attempts, in the same order, as the report.
    EXPECT_EQ(seen, report->attempts);

    ASSERT_EQ(server.exchanges.size(), 1u);
    const auto& [request, deadline] = server.exchanges[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, localDictate);
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    // The transport timeout is 60 s while the local delivery deadline passed to Send is 1.2 s; the
    // test pins both.
    EXPECT_EQ(request.timeout, 60.0);
    EXPECT_EQ(deadline, 1.2);
    // The body is the dictation sealed as a request under the pairing's key, unchanged after
    // opening.
    EXPECT_EQ(openedDictation(request.body), dictation);
}

// Each case seals or fakes a receipt for the local reply and checks what the router makes of it.
// Legacy "delivered" and "duplicate" count as copied, and an upper-case ID still matches. A
// foreign ID, an unknown or differently cased outcome, the wrong direction, a wrong key, a
// non-envelope and an empty body all fail the attempt with the generic local text.
TEST_F(RouterTest, ReadingReceiptsOnTheLocalRoute) {
    struct Case {
        const char* name;
        std::function<Bytes(const std::string& id)> receipt;
        // A nullopt outcome means the attempt is expected to fail.
        std::optional<DeliveryOutcome> outcome; // none: the attempt fails
        const char* detail;
    };
    // Builds a receipt factory for a given outcome string, sealed with the default direction and
    // key.
    auto plain = [](const char* outcome) {
        return [outcome](const std::string& id) { return sealedReceipt(id, outcome); };
    };
    const Case cases[] = {
        {"copied", plain("copied"), DeliveryOutcome::copied, "Copied to computer"},
        {"first delivery", plain("delivered"), DeliveryOutcome::copied, "Copied to computer"},
        {"repeated delivery", plain("duplicate"), DeliveryOutcome::copied, "Copied to computer"},
        {"paste requested", plain("pasteRequested"), DeliveryOutcome::pasteRequested, "Copied \u00b7 paste requested"},
        {"paste unavailable", plain("copiedPasteUnavailable"), DeliveryOutcome::copiedPasteUnavailable,
         "Copied \u00b7 paste unavailable"},
        {"delayed", plain("copiedDelayed"), DeliveryOutcome::copiedDelayed, "Copied \u00b7 paste skipped"},
        {"uncertain", plain("uncertain"), DeliveryOutcome::uncertain, "Check computer \u00b7 delivery uncertain"},
        {"id in upper case", [](const std::string& id) { return sealedReceipt(uppercased(id), "copied"); },
         DeliveryOutcome::copied, "Copied to computer"},
        {"another dictation's id", [](const std::string&) { return sealedReceipt(harbor::randomUUID(), "copied"); },
         std::nullopt, "Couldn't reach computer"},
        {"outcome unknown", plain("pong"), std::nullopt, "Couldn't reach computer"},
        {"outcome in other case", plain("Copied"), std::nullopt, "Couldn't reach computer"},
        {"sealed as a request", [](const std::string& id) { return sealedReceipt(id, "copied", false); }, std::nullopt,
         "Couldn't reach computer"},
        {"sealed under another key",
         [](const std::string& id) { return sealedReceipt(id, "copied", true, Bytes(32, 7)); }, std::nullopt,
         "Couldn't reach computer"},
        {"not an envelope", [](const std::string&) { return harbor::toBytes("OK"); }, std::nullopt,
         "Couldn't reach computer"},
        {"empty body", [](const std::string&) { return Bytes(); }, std::nullopt, "Couldn't reach computer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dictation dictation = freshDictation();
        // Re-scripting replaces the previous case's handler. localOnly means a failed receipt has
        // no cloud fallback.
        server.on(localDictate, answer(200, c.receipt(dictation.id)));

        auto report = makeRouter(false).deliver(dictation, RoutingMode::localOnly);

        if (c.outcome) {
            ASSERT_TRUE(report.ok()) << text(report.error());
            EXPECT_EQ(report->result, DeliveryResult::delivered(*c.outcome));
            ASSERT_EQ(report->attempts.size(), 1u);
            EXPECT_EQ(report->attempts[0].detail, c.detail);
        } else {
            ASSERT_FALSE(report.ok());
            auto failed = std::get_if<DeliveryFailed>(&report.error());
            ASSERT_NE(failed, nullptr) << text(report.error());
            ASSERT_EQ(failed->attempts.size(), 1u);
            EXPECT_FALSE(failed->attempts[0].succeeded);
            EXPECT_EQ(failed->attempts[0].detail, c.detail);
        }
    }
}

// Local is refused, so every case reaches the cloud. The cloud payload must be the very bytes sent
// locally, so the dictation is sealed once and reused, not resealed per route.
TEST_F(RouterTest, FallsBackToTheCloudWithTheSameEnvelope) {
    struct Case {
        Result<HTTPResponse, Error> relayReply;
        std::optional<DeliveryResult> result;
        const char* detail;
    };
    Dictation dictation = freshDictation();
    // A 202 means queued. Its text depends on macConnected: an absent or false value gives the
    // offline wording. A 200 with a receipt for this dictation means delivered, while a receipt
    // for another ID fails.
    const Case cases[] = {
        {answer(202), DeliveryResult::queued(), "Saved until your computer is online"},
        {answer(202, R"({"macConnected":false})"), DeliveryResult::queued(), "Saved until your computer is online"},
        {answer(202, R"({"macConnected":true})"), DeliveryResult::queued(), "Waiting for computer"},
        {relayReceipt(sealedReceipt(dictation.id, "copiedDelayed")),
         DeliveryResult::delivered(DeliveryOutcome::copiedDelayed), "Copied \u00b7 paste skipped"},
        {relayReceipt(sealedReceipt(harbor::randomUUID(), "copied")), std::nullopt, "Cloud unavailable"},
        {answer(503), std::nullopt, "Cloud service paused"},
        {answer(409), std::nullopt, "Computer answered 409"},
        {failure(URLError::timedOut), std::nullopt, "Cloud timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        server = FakeServer();
        server.on(localDictate, failure(URLError::cannotConnectToHost));
        server.on(cloudURL("messages"), c.relayReply);
        std::vector<Attempt> seen;

        auto report = makeRouter(false).deliver(dictation, RoutingMode::autoMode,
                                                [&](const Attempt& attempt) { seen.push_back(attempt); });

        // Copies attempts from a success; the failure branch below overwrites them from
        // DeliveryFailed.
        std::vector<Attempt> attempts = report ? report->attempts : std::vector<Attempt>();
        if (c.result) {
            ASSERT_TRUE(report.ok()) << text(report.error());
            EXPECT_EQ(report->result, *c.result);
            EXPECT_EQ(report->route, Route::cloud);
        } else {
            ASSERT_FALSE(report.ok());
            auto failed = std::get_if<DeliveryFailed>(&report.error());
            ASSERT_NE(failed, nullptr) << text(report.error());
            attempts = failed->attempts;
        }
        ASSERT_EQ(attempts.size(), 2u);
        EXPECT_EQ(attempts[0].route, Route::local);
        EXPECT_FALSE(attempts[0].succeeded);
        EXPECT_EQ(attempts[0].detail, "Computer refused \u00b7 is Murmelo open?");
        EXPECT_EQ(attempts[1].route, Route::cloud);
        EXPECT_EQ(attempts[1].succeeded, c.result.has_value());
        EXPECT_EQ(attempts[1].detail, c.detail);
        // Each attempt gets its own ID even though the envelope is shared.
        EXPECT_NE(attempts[0].id, attempts[1].id);
        // Each attempt reported once, in order, before deliver returned.
        EXPECT_EQ(seen, attempts);

        ASSERT_EQ(server.exchanges.size(), 2u);
        const HTTPRequest& toCloud = server.exchanges[1].request;
        EXPECT_EQ(toCloud.method, "POST");
        // The cloud exchange gets a 10 s deadline, longer than the local 1.2 s.
        EXPECT_EQ(server.exchanges[1].deadline, 10.0);
        EXPECT_EQ(cloudPayload(toCloud), server.exchanges[0].request.body);
    }
}

// A 401 whose body is the text "Rejected" is reported only by its status; the body does not reach
// the attempt text.
TEST_F(RouterTest, LocalStatusIsTheAttemptsText) {
    server.on(localDictate, answer(401, "Rejected"));
    auto report = makeRouter(false).deliver(freshDictation(), RoutingMode::localOnly);
    ASSERT_FALSE(report.ok());
    auto failed = std::get_if<DeliveryFailed>(&report.error());
    ASSERT_NE(failed, nullptr) << text(report.error());
    ASSERT_EQ(failed->attempts.size(), 1u);
    EXPECT_EQ(failed->attempts[0].detail, "Computer answered 401");
}

// The relay's reply is a valid receipt, so delivery ends on the iPhone route and Send is never
// called.
TEST_F(RouterTest, ThroughTheIPhone) {
    Dictation dictation = freshDictation();
    relayAnswer = [&](ByteView, bool) { return Result<Bytes, Error>(sealedReceipt(dictation.id, "copied")); };

    auto report = makeRouter(true).deliver(dictation, RoutingMode::autoMode);

    ASSERT_TRUE(report.ok()) << text(report.error());
    EXPECT_EQ(report->route, Route::iPhone);
    EXPECT_EQ(report->result, DeliveryResult::delivered(DeliveryOutcome::copied));
    ASSERT_EQ(report->attempts.size(), 1u);
    EXPECT_EQ(report->attempts[0].detail, "Copied to computer");
    ASSERT_EQ(relayCalls.size(), 1u);
    // A delivery through the relay is not a probe, and the bytes are the sealed dictation itself.
    EXPECT_FALSE(relayCalls[0].ping);
    EXPECT_EQ(openedDictation(relayCalls[0].sealed), dictation);
    EXPECT_TRUE(server.exchanges.empty());
}

// The default relayAnswer fails, so the RelayError text becomes the first attempt's detail and the
// cloud's 202 then queues the dictation.
TEST_F(RouterTest, RelayErrorsShowTheirOwnTextThenTheCloudIsTried) {
    server.on(cloudURL("messages"), answer(202));
    auto report = makeRouter(true).deliver(freshDictation(), RoutingMode::autoMode);
    ASSERT_TRUE(report.ok()) << text(report.error());
    ASSERT_EQ(report->attempts.size(), 2u);
    EXPECT_EQ(report->attempts[0].route, Route::iPhone);
    EXPECT_EQ(report->attempts[0].detail, "iPhone is asleep");
    EXPECT_EQ(report->route, Route::cloud);
    // The cloud receives the same sealed bytes the relay was given.
    EXPECT_EQ(cloudPayload(server.exchanges[0].request), relayCalls[0].sealed);
}

// Each case breaks the pairing or the dictation before delivery. The router must reject it before
// any route: no attempt is reported, the error is an empty DeliveryFailed, and neither Send nor
// the relay is called.
TEST_F(RouterTest, NothingIsSentForAnInvalidPairingOrDictation) {
    struct Case {
        const char* name;
        std::function<void(Pairing&, Dictation&)> change;
    };
    // 300000 ms is five minutes and 31000 ms is 31 seconds; both ages must be refused.
    const Case cases[] = {
        {"31-byte key", [](Pairing& p, Dictation&) { p.key.pop_back(); }},
        {"local URL not on .local", [](Pairing& p, Dictation&) { p.localURL = "http://192.168.1.5:8765/"; }},
        {"5 minutes old", [](Pairing&, Dictation& d) { d.createdAt -= 300000; }},
        {"31 seconds ahead", [](Pairing&, Dictation& d) { d.createdAt += 31000; }},
        {"blank text", [](Pairing&, Dictation& d) { d.text = " \n"; }},
        {"id not a UUID", [](Pairing&, Dictation& d) { d.id = "42"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dictation dictation = freshDictation();
        c.change(pairing, dictation);
        int reported = 0;

        auto report = makeRouter(true).deliver(dictation, RoutingMode::autoMode, [&](const Attempt&) { ++reported; });

        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error(), Error(DeliveryFailed{})) << text(report.error());
        EXPECT_EQ(reported, 0);
        // change mutated the fixture's pairing, so it is restored before the next case.
        pairing = samplePairing();
    }
    // Checked once after the loop, so it covers every case.
    EXPECT_TRUE(server.exchanges.empty());
    EXPECT_TRUE(relayCalls.empty());
}

// A failure while sealing is returned as the JSON error itself, not wrapped in DeliveryFailed, and
// happens before anything is sent.
TEST_F(RouterTest, SealingErrorsEndTheCallUnchanged) {
    // Valid by the freshness rule, yet not writable as JSON: the text is not UTF-8.
    Dictation dictation = freshDictation("caf\xe9");
    // Confirms the dictation passes validation, so the error below can only come from sealing.
    ASSERT_TRUE(dictation.isValid(wall.now()));

    auto report = makeRouter(false).deliver(dictation, RoutingMode::autoMode);

    ASSERT_FALSE(report.ok());
    auto jsonError = std::get_if<harbor::JSONError>(&report.error());
    ASSERT_NE(jsonError, nullptr) << text(report.error());
    EXPECT_EQ(jsonError->operation, harbor::JSONError::Operation::writing);
    EXPECT_TRUE(server.exchanges.empty());
}

// The stop is requested inside the first exchange. The router must then return cancelled instead
// of reporting the refusal as an attempt, and must try no further route. Cloud is unscripted, so a
// cloud request would fail the test.
TEST_F(RouterTest, CancellationDuringAnExchangeEndsDeliveryWithoutAnAttempt) {
    std::stop_source source;
    // The exchange fails with a network error of its own; the caller's request to stop still decides.
    server.on(localDictate, [&](const HTTPRequest&, std::stop_token) {
        source.request_stop();
        return failure(URLError::cannotConnectToHost);
    });
    int reported = 0;

    auto report = makeRouter(false).deliver(
        freshDictation(), RoutingMode::autoMode, [&](const Attempt&) { ++reported; }, source.get_token());

    ASSERT_FALSE(report.ok());
    EXPECT_TRUE(isURLError(report.error(), URLError::cancelled)) << text(report.error());
    EXPECT_EQ(reported, 0);
    EXPECT_EQ(server.urls(), std::vector<std::string>{localDictate});
}

// The first case shows that the token reaches Send and that a stop requested in the attempt
// callback prevents the cloud route. The second shows that an already stopped token prevents any
// request.
TEST_F(RouterTest, CancellationIsPassedToTheExchangeAndCheckedBeforeEveryRoute) {
    std::stop_source source;
    // The first route fails on its own; the caller stops while it is being reported.
    server.on(localDictate, [&](const HTTPRequest&, std::stop_token stop) {
        // The router must pass a token tied to the caller's stop_source, not a default one that
        // can never stop.
        EXPECT_TRUE(stop.stop_possible());
        return failure(URLError::timedOut);
    });
    std::vector<Attempt> seen;

    auto report = makeRouter(false).deliver(
        freshDictation(), RoutingMode::autoMode,
        [&](const Attempt& attempt) {
            seen.push_back(attempt);
            source.request_stop();
        },
        source.get_token());

    ASSERT_FALSE(report.ok());
    EXPECT_TRUE(isURLError(report.error(), URLError::cancelled)) << text(report.error());
    ASSERT_EQ(seen.size(), 1u);
    // The first attempt is still reported with its own text before the stop is honoured.
    EXPECT_EQ(seen[0].detail, "No answer \u00b7 network may block devices");
    EXPECT_EQ(server.urls(), std::vector<std::string>{localDictate});

    // Stopped before it began: nothing goes out.
    server.exchanges.clear();
    // An empty callback, with the source already stopped from the first half.
    auto stopped = makeRouter(false).deliver(freshDictation(), RoutingMode::autoMode, {}, source.get_token());
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(isURLError(stopped.error(), URLError::cancelled));
    EXPECT_TRUE(server.exchanges.empty());
}

// Freshness is checked again before each route using the wall clock at that moment. A first route
// that takes 999 ms leaves the dictation valid for the cloud, while 1000 ms makes it 300000 ms old
// and the cloud is skipped.
TEST_F(RouterTest, DictationThatGrowsTooOldBetweenRoutesIsNotSentAgain) {
    struct Case {
        std::chrono::milliseconds firstRouteTakes;
        bool cloudTried;
    };
    // Made 299 s ago: it turns 300 s old, and invalid, exactly one second later.
    const Case cases[] = {{999ms, true}, {1000ms, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstRouteTakes.count());
        server = FakeServer();
        Dictation dictation = freshDictation();
        // Subtracts 299000 ms, leaving exactly one second before the dictation becomes invalid.
        dictation.createdAt -= 299000;
        // Captures c by reference; the handler is replaced for each case, so it never reads a
        // stale case.
        server.on(localDictate, [&](const HTTPRequest&, std::stop_token) {
            wall.advance(c.firstRouteTakes);
            return failure(URLError::cannotFindHost);
        });
        server.on(cloudURL("messages"), answer(202));

        auto report = makeRouter(false).deliver(dictation, RoutingMode::autoMode);

        EXPECT_EQ(report.ok(), c.cloudTried);
        if (!c.cloudTried) {
            auto failed = std::get_if<DeliveryFailed>(&report.error());
            ASSERT_NE(failed, nullptr) << text(report.error());
            ASSERT_EQ(failed->attempts.size(), 1u);
            // The local failure is still reported; only the second route is dropped.
            EXPECT_EQ(failed->attempts[0].detail, "Computer not found on this network");
            EXPECT_EQ(server.urls(), std::vector<std::string>{localDictate});
        }
    }
}

// ping sends a fresh probe dictation and returns the exchange time in whole milliseconds. The
// local probe's reply body is not examined, but its status is, and a relay probe returns the
// relay's time.
TEST_F(RouterTest, PingEachRoute) {
    server.on(localPing, [&](const HTTPRequest&, std::stop_token) {
        // 250 ms plus 999 µs must be reported as 250.
        steadyNow += 250ms + 999us;
        return answer(200, "not a receipt");
    });
    auto local = makeRouter(false).ping(Route::local);
    ASSERT_TRUE(local.ok()) << text(local.error());
    EXPECT_EQ(*local, 250);
    ASSERT_EQ(server.exchanges.size(), 1u);
    // Local pings get a 2 s deadline, unlike the 1.2 s of a local delivery.
    EXPECT_EQ(server.exchanges[0].deadline, 2.0);
    EXPECT_EQ(server.exchanges[0].request.method, "POST");
    EXPECT_EQ(server.exchanges[0].request.header("Content-Type"), "application/octet-stream");
    // The probe is a complete, valid dictation made now.
    Dictation probe = openedDictation(server.exchanges[0].request.body);
    EXPECT_EQ(probe.text, "ping");
    EXPECT_TRUE(harbor::isUUID(probe.id));
    EXPECT_EQ(probe.id, harbor::text::lowercased(probe.id));
    EXPECT_EQ(probe.createdAt, harbor::millisecondsSince1970(wall.now()));
    EXPECT_EQ(probe.from, std::nullopt);
    EXPECT_TRUE(probe.isValid(wall.now()));

    server.on(localPing, answer(503));
    auto paused = makeRouter(false).ping(Route::local);
    ASSERT_FALSE(paused.ok());
    // A local 503 surfaces as CloudError::status(503), the same error type the cloud route uses.
    EXPECT_EQ(paused.error(), Error(CloudError::status(503)));

    // No relay was given, so the iPhone route does not exist.
    auto withoutCompanion = makeRouter(false).ping(Route::iPhone);
    ASSERT_FALSE(withoutCompanion.ok());
    EXPECT_TRUE(isURLError(withoutCompanion.error(), URLError::unsupportedURL)) << text(withoutCompanion.error());

    relayAnswer = [&](ByteView, bool) {
        steadyNow += 40ms;
        // The probe succeeds on any bytes the relay returns.
        return Result<Bytes, Error>(Bytes{1, 2, 3}); // never examined
    };
    auto viaIPhone = makeRouter(true).ping(Route::iPhone);
    ASSERT_TRUE(viaIPhone.ok()) << text(viaIPhone.error());
    EXPECT_EQ(*viaIPhone, 40);
    ASSERT_EQ(relayCalls.size(), 1u);
    EXPECT_TRUE(relayCalls[0].ping);
    EXPECT_EQ(openedDictation(relayCalls[0].sealed).text, "ping");

    // Relay failures come back from ping unchanged.
    relayAnswer = [](ByteView, bool) { return Result<Bytes, Error>(harbor::fail(RelayError{"Watch not paired"})); };
    auto relayFailed = makeRouter(true).ping(Route::iPhone);
    ASSERT_FALSE(relayFailed.ok());
    EXPECT_EQ(relayFailed.error(), Error(RelayError{"Watch not paired"}));
}

// A cloud ping asks the relay's status endpoint, and success requires macConnected to be true. A
// false value maps to macOffline even on a 200, and statuses and transport errors pass through.
// The relay is present but must never be used.
TEST_F(RouterTest, PingTheCloudAsksForTheDesktopsConnection) {
    struct Case {
        Result<HTTPResponse, Error> reply;
        std::optional<Error> error;
    };
    const Case cases[] = {
        {answer(200, R"({"macConnected":true,"queued":0})"), std::nullopt},
        {answer(200, R"({"macConnected":false,"macLastSeen":1.5,"queued":2})"), CloudError::macOffline()},
        {answer(500), CloudError::status(500)},
        {failure(URLError::notConnectedToInternet), TransportError{URLError::notConnectedToInternet, ""}},
    };
    for (const auto& c : cases) {
        // Replacing the handler per case is enough; the same URL is used throughout.
        server.on(cloudURL("status"), c.reply);
        auto ping = makeRouter(true).ping(Route::cloud);
        if (c.error) {
            ASSERT_FALSE(ping.ok());
            EXPECT_EQ(ping.error(), *c.error) << text(ping.error());
        } else {
            EXPECT_TRUE(ping.ok()) << text(ping.error());
        }
    }
    // The text shown when the desktop is offline on the cloud route.
    EXPECT_EQ(Router::describe(CloudError::macOffline(), Route::cloud), "Computer isn't connected to the cloud");
    EXPECT_TRUE(relayCalls.empty());
}

// receipt polls the cloud for a dictation's receipt. A 204 means none yet, which is success with
// no outcome. One router is reused for all calls.
TEST_F(RouterTest, ReceiptFromTheRelay) {
    std::string id = harbor::text::lowercased(harbor::randomUUID());
    std::string url = cloudURL("messages/" + id + "/receipt");
    Router router = makeRouter(false);

    server.on(url, answer(204));
    auto none = router.receipt(id);
    ASSERT_TRUE(none.ok()) << text(none.error());
    EXPECT_EQ(*none, std::nullopt);

    struct Case {
        const char* name;
        Result<HTTPResponse, Error> reply;
        std::optional<DeliveryOutcome> outcome; // none: fails with `error`
        std::optional<Error> error;
    };
    std::string upperID = uppercased(id);
    // An upper-case ID still matches and "duplicate" reads as copied. A foreign ID or unknown
    // outcome is badServerResponse, a receipt sealed as a request fails authentication, and a
    // relay status comes back as CloudError::status.
    const Case cases[] = {
        {"upper-case id", relayReceipt(sealedReceipt(upperID, "pasteRequested")), DeliveryOutcome::pasteRequested,
         std::nullopt},
        {"duplicate", relayReceipt(sealedReceipt(id, "duplicate")), DeliveryOutcome::copied, std::nullopt},
        {"another dictation", relayReceipt(sealedReceipt(harbor::randomUUID(), "copied")), std::nullopt,
         TransportError{URLError::badServerResponse, ""}},
        {"unknown outcome", relayReceipt(sealedReceipt(id, "pong")), std::nullopt,
         TransportError{URLError::badServerResponse, ""}},
        {"wrong direction", relayReceipt(sealedReceipt(id, "copied", false)), std::nullopt,
         harbor::CipherError::authenticationFailure},
        {"relay status", answer(404), std::nullopt, CloudError::status(404)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.on(url, c.reply);
        auto outcome = router.receipt(id);
        if (c.outcome) {
            ASSERT_TRUE(outcome.ok()) << text(outcome.error());
            EXPECT_EQ(*outcome, c.outcome);
        } else {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.error(), *c.error) << text(outcome.error());
        }
    }
}

// relayLocally forwards already-sealed bytes to the local endpoint unchanged and returns the
// desktop's reply bytes without opening them. Failures map as elsewhere: a 503 to a status error
// and a timeout to its URLError.
TEST_F(RouterTest, RelayLocallyForwardsBothWaysUnopened) {
    struct Case {
        bool ping;
        const char* url;
        double deadline;
    };
    // Probes go to the ping path with a 2 s deadline and deliveries to the dictate path with 2.5
    // s, longer than the 1.2 s used by deliver.
    const Case cases[] = {{true, localPing, 2.0}, {false, localDictate, 2.5}};
    Bytes sealed = DirectCodec::seal(freshDictation(), pairing.key, false).value();
    Bytes reply = harbor::toBytes("whatever the desktop said");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A new server per case; the same router is reused for the three replies below.
        server = FakeServer();
        server.on(c.url, answer(200, reply));
        Router router = makeRouter(false);

        auto forwarded = router.relayLocally(sealed, c.ping);

        ASSERT_TRUE(forwarded.ok()) << text(forwarded.error());
        EXPECT_EQ(*forwarded, reply);
        ASSERT_EQ(server.exchanges.size(), 1u);
        const auto& [request, deadline] = server.exchanges[0];
        EXPECT_EQ(deadline, c.deadline);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, sealed);
        EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(request.timeout, 60.0);

        server.on(c.url, answer(503, "asleep"));
        auto asleep = router.relayLocally(sealed, c.ping);
        ASSERT_FALSE(asleep.ok());
        EXPECT_EQ(asleep.error(), Error(CloudError::status(503)));

        server.on(c.url, failure(URLError::timedOut));
        auto timedOut = router.relayLocally(sealed, c.ping);
        ASSERT_FALSE(timedOut.ok());
        EXPECT_TRUE(isURLError(timedOut.error(), URLError::timedOut));
    }
}

// Texts differ between routes only where the cloud has its own wording: 503, timeouts, host lookup
// failures and the catch-all. Each row also pins that RelayError text is shown verbatim, even when
// empty, on every route.
TEST(RouterDescribe, EveryRowOnEveryRoute) {
    struct Case {
        Error error;
        const char* iPhone;
        const char* local;
        const char* cloud;
    };
    // The "detail" string must not leak into the shown text; every expectation below omits it.
    auto transport = [](URLError code) { return Error(TransportError{code, "detail"}); };
    const Case cases[] = {
        {CloudError::macOffline(), "Computer isn't connected to the cloud", "Computer isn't connected to the cloud",
         "Computer isn't connected to the cloud"},
        {CloudError::status(503), "Computer answered 503", "Computer answered 503", "Cloud service paused"},
        {CloudError::status(404), "Computer answered 404", "Computer answered 404", "Computer answered 404"},
        {CloudError::status(200), "Computer answered 200", "Computer answered 200", "Computer answered 200"},
        {transport(URLError::timedOut), "No answer \u00b7 network may block devices",
         "No answer \u00b7 network may block devices", "Cloud timed out"},
        {transport(URLError::notConnectedToInternet), "No internet", "No internet", "No internet"},
        {transport(URLError::cannotFindHost), "Computer not found on this network",
         "Computer not found on this network", "Cloud not found"},
        {transport(URLError::dnsLookupFailed), "Computer not found on this network",
         "Computer not found on this network", "Cloud not found"},
        {transport(URLError::cannotConnectToHost), "Computer refused \u00b7 is Murmelo open?",
         "Computer refused \u00b7 is Murmelo open?", "Computer refused \u00b7 is Murmelo open?"},
        {RelayError{"Open Murmelo on your iPhone"}, "Open Murmelo on your iPhone", "Open Murmelo on your iPhone",
         "Open Murmelo on your iPhone"},
        {RelayError{""}, "", "", ""},
        {transport(URLError::badServerResponse), "Couldn't reach computer", "Couldn't reach computer",
         "Cloud unavailable"},
        {transport(URLError::cancelled), "Couldn't reach computer", "Couldn't reach computer", "Cloud unavailable"},
        {transport(URLError::unsupportedURL), "Couldn't reach computer", "Couldn't reach computer",
         "Cloud unavailable"},
        {transport(URLError::other), "Couldn't reach computer", "Couldn't reach computer", "Cloud unavailable"},
        {harbor::CipherError::authenticationFailure, "Couldn't reach computer", "Couldn't reach computer",
         "Cloud unavailable"},
        {harbor::CipherError::envelopeSize, "Couldn't reach computer", "Couldn't reach computer", "Cloud unavailable"},
        {harbor::RequestError::unauthorized, "Couldn't reach computer", "Couldn't reach computer", "Cloud unavailable"},
        {harbor::JSONError{}, "Couldn't reach computer", "Couldn't reach computer", "Cloud unavailable"},
        {DeliveryFailed{}, "Couldn't reach computer", "Couldn't reach computer", "Cloud unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.error));
        EXPECT_EQ(Router::describe(c.error, Route::iPhone), c.iPhone);
        EXPECT_EQ(Router::describe(c.error, Route::local), c.local);
        EXPECT_EQ(Router::describe(c.error, Route::cloud), c.cloud);
    }
}

} // namespace
} // namespace ferry
