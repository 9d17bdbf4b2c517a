/*
 * Checks the pairing record, the URL helpers and the route and routing-mode texts, mostly through
 * tables of cases. Each validity case starts from a fresh sample() and edits one field, so a
 * failure points at one rule of isValid. The JSON tests encode, decode and compare for equality,
 * and list malformed inputs that decoding must reject, while showing that decoding never runs the
 * validity rules. The token tests pin fixed outputs and show that they depend on the key and not
 * on the name or URLs.
 */
#include "ferry/pairing.h"
#include "ferry/route.h"
#include "ferry/url.h"

#include "test_keys.h"

#include <gtest/gtest.h>
#include <numeric>

namespace ferry {
namespace {

using testing_keys::sequentialKey;

// Builds a record that passes isValid: an http local URL on a .local host, an https cloud URL and
// a key from sequentialKey.
Pairing sample() {
    return Pairing("Ada's Mac", "http://ada.local:8765/", "https://relay.example.com/base", sequentialKey());
}

TEST(Pairing, Validity) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because each lambda in the table captures nothing.
        // The "as built" case proves the baseline is valid, so every false result comes from that
        // case's single edit.
        void (*change)(Pairing&);
        bool valid;
    };
    // The table shows these rules: the version must be 3, the key exactly 32 bytes, and the name
    // non-empty, with a lone space accepted. Schemes and the .local suffix are matched
    // case-sensitively. Local URLs reject IP hosts and user parts, while cloud URLs accept any
    // host, port and path.
    Case cases[] = {
        {"as built", [](Pairing&) {}, true},
        {"version 2", [](Pairing& p) { p.v = 2; }, false},
        {"version 4", [](Pairing& p) { p.v = 4; }, false},
        {"31-byte key", [](Pairing& p) { p.key.pop_back(); }, false},
        {"33-byte key", [](Pairing& p) { p.key.push_back(0); }, false},
        {"empty key", [](Pairing& p) { p.key.clear(); }, false},
        {"empty name", [](Pairing& p) { p.macName.clear(); }, false},
        {"a single space as name", [](Pairing& p) { p.macName = " "; }, true},
        {"local https", [](Pairing& p) { p.localURL = "https://ada.local:8765/"; }, false},
        {"local HTTP in capitals", [](Pairing& p) { p.localURL = "HTTP://ada.local:8765/"; }, false},
        {"local without a host", [](Pairing& p) { p.localURL = "http:///ada.local:8765/"; }, false},
        {"local IP address", [](Pairing& p) { p.localURL = "http://192.168.1.5:8765/"; }, false},
        {"local host without .local", [](Pairing& p) { p.localURL = "http://ada:8765/"; }, false},
        {"local host .LOCAL", [](Pairing& p) { p.localURL = "http://ada.LOCAL:8765/"; }, false},
        {"local user part", [](Pairing& p) { p.localURL = "http://me@ada.local:8765/"; }, false},
        {"local not a URL", [](Pairing& p) { p.localURL = "ada.local"; }, false},
        {"cloud http", [](Pairing& p) { p.cloudURL = "http://relay.example.com/"; }, false},
        {"cloud HTTPS in capitals", [](Pairing& p) { p.cloudURL = "HTTPS://relay.example.com/"; }, false},
        {"cloud without a host", [](Pairing& p) { p.cloudURL = "https:///base"; }, false},
        {"cloud user part", [](Pairing& p) { p.cloudURL = "https://me:pw@relay.example.com/"; }, false},
        {"cloud any host and path", [](Pairing& p) { p.cloudURL = "https://10.0.0.1:4443/a/b/c"; }, true},
    };
    for (const auto& c : cases) {
        // Each case gets its own copy, so one edit never leaks into the next case.
        Pairing pairing = sample();
        c.change(pairing);
        EXPECT_EQ(pairing.isValid(), c.valid) << c.name;
    }
    // The constructor sets v to 3 even when given placeholder strings and an empty key.
    EXPECT_EQ(Pairing("n", "l", "c", {}).v, 3);
}

TEST(Pairing, JSONForm) {
    Pairing pairing = sample();
    auto text = harbor::encodeJSON(pairing);
    ASSERT_TRUE(text.ok());
    // The comparison is exact, so the field order v, macName, localURL, cloudURL, key and the
    // base64 text of the key are all fixed. Any added whitespace would fail it.
    EXPECT_EQ(*text, R"({"v":3,"macName":"Ada's Mac","localURL":"http://ada.local:8765/",)"
                     R"("cloudURL":"https://relay.example.com/base","key":")" +
                         harbor::base64Encode(sequentialKey()) + R"("})");
    auto back = harbor::decodeJSON<Pairing>(*text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, pairing);

    // Escaped slashes, other key orders and unknown keys read fine; nothing is validated on reading.
    auto loose = harbor::decodeJSON<Pairing>(
        R"({"key":"AAAA","extra":1,"cloudURL":"https:\/\/r\/","localURL":"x","macName":"","v":9})");
    ASSERT_TRUE(loose.ok());
    // The escaped "\/" is read back as a plain slash.
    EXPECT_EQ(loose->cloudURL, "https://r/");
    // Decoding accepted v 9, an empty name and a short key, and only isValid rejects them.
    EXPECT_FALSE(loose->isValid());

    // Decoding must fail on each of these: a missing v, a string v, a fractional v, a
    // three-character key, a key with a newline, a numeric name, and a missing cloudURL.
    const char* broken[] = {
        R"({"macName":"m","localURL":"l","cloudURL":"c","key":"AAAA"})",
        R"({"v":"3","macName":"m","localURL":"l","cloudURL":"c","key":"AAAA"})",
        R"({"v":3.5,"macName":"m","localURL":"l","cloudURL":"c","key":"AAAA"})",
        R"({"v":3,"macName":"m","localURL":"l","cloudURL":"c","key":"AAA"})",
        R"({"v":3,"macName":"m","localURL":"l","cloudURL":"c","key":"AA\nAA"})",
        R"({"v":3,"macName":1,"localURL":"l","cloudURL":"c","key":"AAAA"})",
        R"({"v":3,"macName":"m","localURL":"l","key":"AAAA"})",
    };
    for (const char* json : broken)
        EXPECT_FALSE(harbor::decodeJSON<Pairing>(json).ok()) << json;
}

// Expected values computed independently with Python's hmac and hashlib modules over the label
// "murmelo-relay-auth-v3" and the key 00 01 .. 1f.
TEST(Pairing, TokenAndInstallationID) {
    Pairing pairing = sample();
    std::string token = pairing.authToken();
    // The token is compared as a 64-character string.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token, "cfb4df51fd962b4d1b13ffe540a2c8f9bb467570f8fa33b4aee241d7d2ef6dab");
    EXPECT_EQ(pairing.installationID(), "4f263c499d710b5aed3d97695cf4ff38");

    // Changing the name and both URLs leaves the token and ID unchanged, so they are derived from
    // the key alone.
    Pairing renamed = pairing;
    renamed.macName = "Other";
    renamed.localURL = "http://other.local:1/";
    renamed.cloudURL = "https://elsewhere/";
    EXPECT_EQ(renamed.authToken(), token);
    EXPECT_EQ(renamed.installationID(), pairing.installationID());

    Pairing rekeyed = pairing;
    // Flipping one bit of the first key byte changes both outputs.
    rekeyed.key[0] ^= 1;
    EXPECT_NE(rekeyed.authToken(), token);
    EXPECT_NE(rekeyed.installationID(), pairing.installationID());
}

TEST(Pairing, KeysAndHex) {
    auto first = Pairing::generateKey();
    auto second = Pairing::generateKey();
    EXPECT_EQ(first.size(), 32u);
    // Two fresh keys are expected to differ, since each call generates new bytes.
    EXPECT_NE(first, second);
    // Each byte becomes two lowercase digits with leading zeros, so 0x0f gives "0f". Empty input
    // gives an empty string.
    EXPECT_EQ(hex(harbor::Bytes{0x00, 0x0f, 0xff}), "000fff");
    EXPECT_EQ(hex(harbor::Bytes{}), "");
}

TEST(URL, AppendingPath) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    };
    // The join always uses exactly one slash and keeps any base path prefix. It drops the query
    // and fragment, and percent-encodes a space as %20 and a % as %25 while keeping the slashes of
    // the added path.
    Case cases[] = {
        {"https://relay.example.com", "v1/abc/status", "https://relay.example.com/v1/abc/status"},
        {"https://relay.example.com/", "v1/abc/status", "https://relay.example.com/v1/abc/status"},
        {"https://relay.example.com/prefix", "v1/abc", "https://relay.example.com/prefix/v1/abc"},
        {"https://relay.example.com/prefix/", "v1/abc", "https://relay.example.com/prefix/v1/abc"},
        {"https://relay.example.com:4443/p?q=1#f", "v1/a b/%", "https://relay.example.com:4443/p/v1/a%20b/%25"},
        {"http://ada.local:8765", "v2/dictate", "http://ada.local:8765/v2/dictate"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(appendingPath(c.base, c.path), c.expected) << c.base << " + " << c.path;
    // A base that does not parse as a URL gives nullopt.
    EXPECT_EQ(appendingPath("not a url", "x"), std::nullopt);
    // Only the scheme changes; the port and path stay as they are.
    EXPECT_EQ(replacingScheme("https://relay.example.com:4443/p/v1/x/connect", "wss"),
              "wss://relay.example.com:4443/p/v1/x/connect");
}

TEST(Routes, TextsAndRawValues) {
    EXPECT_EQ(title(Route::local), "Local Wi\u2011Fi");
    EXPECT_EQ(title(Route::iPhone), "Via phone");
    EXPECT_EQ(title(Route::cloud), "Cloud");
    // Raw route values are case-sensitive, so "iphone" has no match.
    EXPECT_EQ(route("iphone"), std::nullopt);
    EXPECT_EQ(route("iPhone"), Route::iPhone);
    EXPECT_EQ(rawValue(RoutingMode::autoMode), "auto");
    EXPECT_EQ(routingMode("localOnly"), RoutingMode::localOnly);
    EXPECT_EQ(routingMode("Auto"), std::nullopt);
    EXPECT_EQ(title(RoutingMode::cloudOnly), "Cloud only");
    EXPECT_EQ(explanation(RoutingMode::autoMode),
              "Tries your computer on the same Wi\u2011Fi first, then the internet.");
    EXPECT_EQ(explanation(RoutingMode::localOnly),
              "Only on the same Wi\u2011Fi as your computer. Nothing goes over the internet.");
    EXPECT_EQ(explanation(RoutingMode::cloudOnly), "Always over the internet. Works anywhere, a little slower.");
    // Every mode must survive a trip through JSON.
    for (RoutingMode mode : allRoutingModes)
        EXPECT_EQ(*routingModeFromJSON(toJSON(mode)), mode);
    EXPECT_EQ(toJSON(RoutingMode::autoMode), harbor::JSON("auto"));
    // Wrong case, numbers and null are all rejected.
    for (const harbor::JSON& other : {harbor::JSON("Auto"), harbor::JSON(1), harbor::JSON(nullptr)})
        EXPECT_FALSE(routingModeFromJSON(other).ok()) << other.dump();

    Attempt attempt{"3F2504E0-4F89-11D3-9A0C-0305E82C3301", Route::cloud, true, "Waiting for computer", 42};
    auto text = harbor::encodeJSON(attempt);
    // Fields are written in the order id, route, succeeded, detail, milliseconds, with the route
    // as its raw string.
    EXPECT_EQ(*text, R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","route":"cloud","succeeded":true,)"
                     R"("detail":"Waiting for computer","milliseconds":42})");
    EXPECT_EQ(*harbor::decodeJSON<Attempt>(*text), attempt);
    // An unknown route value makes the whole Attempt fail to decode.
    EXPECT_FALSE(harbor::decodeJSON<Attempt>(R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","route":"wifi",)"
                                             R"("succeeded":true,"detail":"x","milliseconds":1})")
                     .ok());
}

} // namespace
} // namespace ferry
