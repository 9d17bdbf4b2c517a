// Fuzzes what the relay reads from the internet once TLS and HTTP framing are done: the request line's target,
// the method, the bearer token and the body of every call, and the text frames a desktop sends on its
// WebSocket, mixed in one run so that posts, acks, requests and claims meet each other's state.
//
// A step can also be raw bytes as the service port reads them, before any parsing: in reads of a size the step
// picks, through the parser with the port's limits, chunked bodies, extensions and trailers included. The
// target traps when what is held unparsed or a body outgrows its limit, when a read fails with an answer the
// port may not give, and a request read whole goes to the relay as the session hands it over.
//
// Input: a series of steps separated by a 0xFF byte. A step's first byte picks what it is (a call by one of two
// pairings or by a stranger, or a frame from one of the two desktops, or time passing); the rest is split at
// the first newline into the target's tail (after the pairing's "/v1/<id>/" prefix, or the whole target) and
// the body or frame. A step can also be an event as another relay process publishes it through Redis, which
// the relay must take without harm whatever it says.
//
// Besides crashes, sanitizer reports and leaks, the target traps when a call without the pairing's token is
// answered with anything but 401, 404, 405 or 503, when a status falls outside what the relay may answer, when
// a call goes unanswered, or when one pairing's desktop is sent a frame that names the other pairing's message.

#include "auth.h"
#include "bus.h"
#include "http_reading.h"
#include "memory_store.h"
#include "metrics.h"
#include "redis_bus.h"
#include "relay.h"
#include "wire.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace relay;

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "fuzz_relay_server: check failed at line %d: %s\n", __LINE__, #condition);            \
            __builtin_trap();                                                                                          \
        }                                                                                                              \
    } while (false)

const std::array<std::string, 2> tokens = {"token-of-the-first-desk", "token-of-the-second-desk"};
const std::array<std::string, 6> methods = {"GET", "POST", "PUT", "DELETE", "HEAD", "get"};
const std::set<unsigned> allowedStatuses = {200, 202, 204, 400, 401, 404, 405, 409, 413, 426, 429, 503, 507};

class FuzzLink : public ReceiverLink {
public:
    void send(std::string frame) override { frames.push_back(std::move(frame)); }
    void close(CloseCause) override { closed = true; }
    std::size_t queuedBytes() const override { return 0; }
    std::size_t queuedFrames() const override { return 0; }

    std::vector<std::string> frames;
};

struct Run {
    Run() : store(limits()), relay(io.get_executor(), store, bus, metrics, options(), [this] { return now; }) {}

    static StoreLimits limits() {
        StoreLimits limits;
        limits.maxQueue = 8;
        limits.maxBytes = 64 * 1024;
        limits.retention = std::chrono::seconds(60);
        return limits;
    }
    static RelayOptions options() {
        RelayOptions options;
        options.ackWait = std::chrono::milliseconds(0); // no timers: every post is answered as the store answers
        return options;
    }

    void settle() {
        io.restart();
        io.poll();
    }

    boost::asio::io_context io;
    std::array<std::set<std::string>, 2> posted; ///< lower-case ids each pairing posted
    LocalBus bus;
    Metrics metrics;
    MemoryStore store;
    WallTime now = WallTime(std::chrono::seconds(1'800'000'000));
    Relay relay;
};

constexpr std::size_t rawBodyLimit = 4096;

void rawStream(Run& run, std::string_view input) {
    namespace http = boost::beast::http;
    if (input.empty())
        return;
    boost::asio::io_context io;
    boost::beast::test::stream client(io);
    client.read_size(1 + static_cast<unsigned char>(input.front()) * 97);
    input.remove_prefix(1);
    client.append(input);
    client.close_remote();
    boost::beast::flat_buffer buffer(maxUnparsed);
    const std::set<unsigned> refusals = {400, 413, 431};
    for (int request = 0; request < 4; ++request) {
        RequestParser parser;
        ChunkHeaderCheck check = chunkExtensionCheck();
        limitParser(parser, rawBodyLimit, check);
        boost::system::error_code error;
        http::read_header(client, buffer, parser, error);
        FUZZ_CHECK(buffer.size() <= maxUnparsed);
        if (error) {
            if (auto refusal = refusalOfHeadError(error))
                FUZZ_CHECK(refusals.contains(refusal->status));
            return;
        }
        if (auto refusal = refusalOfHead(parser)) {
            FUZZ_CHECK(refusal->status == 400);
            return;
        }
        http::read(client, buffer, parser, error);
        FUZZ_CHECK(buffer.size() <= maxUnparsed);
        if (error) {
            if (auto refusal = refusalOfBodyError(error))
                FUZZ_CHECK(refusals.contains(refusal->status));
            return;
        }
        FUZZ_CHECK(parser.get().body().size() <= rawBodyLimit);
        auto& read = parser.get();
        // A message only lands in the queue of the pairing whose token the call carries.
        for (std::size_t who = 0; who < tokens.size(); ++who) {
            if (read[http::field::authorization] != "Bearer " + tokens[who])
                continue;
            auto body = parseObject(read.body());
            if (auto id = body ? stringMember(*body, "id") : std::nullopt)
                run.posted[who].insert(lowercased(*id));
        }
        auto answer = std::make_shared<std::optional<HTTPAnswer>>();
        run.relay.handle(HTTPCall{std::string(read.method_string()), std::string(read.target()),
                                  std::string(read[http::field::authorization]), std::move(read.body()), "raw"},
                         [answer](HTTPAnswer reply) { *answer = std::move(reply); });
        run.settle();
        FUZZ_CHECK(answer->has_value());
        FUZZ_CHECK(allowedStatuses.contains((*answer)->status));
        if (!read.keep_alive())
            return;
    }
}

void step(Run& run, std::array<std::shared_ptr<FuzzLink>, 2>& desks, std::string_view input) {
    if (input.empty())
        return;
    unsigned choice = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    auto newline = input.find('\n');
    std::string_view first = input.substr(0, newline);
    std::string_view rest = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    switch (choice % 8) {
    case 0:
    case 1:
    case 2: { // a call by the first pairing, the second, or a stranger using the first pairing's paths
        std::size_t who = choice % 8 == 1 ? 1 : 0;
        bool stranger = choice % 8 == 2;
        std::string target =
            (choice & 0x80) ? std::string(first) : "/v1/" + installationIDOf(tokens[who]) + "/" + std::string(first);
        std::string authorization = stranger ? "Bearer " + std::string(rest.substr(0, 40)) : "Bearer " + tokens[who];
        auto answer = std::make_shared<std::optional<HTTPAnswer>>();
        run.relay.handle(HTTPCall{methods[(choice >> 3) % methods.size()], target, authorization, std::string(rest), {}},
                         [answer](HTTPAnswer reply) { *answer = std::move(reply); });
        run.settle();
        FUZZ_CHECK(answer->has_value());
        FUZZ_CHECK(allowedStatuses.contains((*answer)->status));
        if (!stranger) {
            auto body = parseObject(rest);
            if (auto id = body ? stringMember(*body, "id") : std::nullopt)
                run.posted[who].insert(lowercased(*id));
        }
        if (stranger && rest.substr(0, 40) != tokens[0] &&
            target.find(installationIDOf(tokens[0])) != std::string::npos && target.rfind("/healthz", 0) != 0) {
            unsigned status = (*answer)->status;
            FUZZ_CHECK(status == 401 || status == 404 || status == 405 || status == 503);
        }
        break;
    }
    case 3:
    case 4: { // a frame from a desktop, which connects first if it is not connected
        std::size_t who = choice % 8 - 3;
        if (!desks[who] || desks[who]->closed) {
            desks[who] = std::make_shared<FuzzLink>();
            desks[who]->pairing = installationIDOf(tokens[who]);
            run.relay.receiverOpened(desks[who]);
            run.settle();
        }
        run.relay.receiverText(desks[who], input, {});
        run.settle();
        break;
    }
    case 5: // a desktop goes away
        if (auto& desk = desks[choice % 2]) {
            run.relay.receiverClosed(desk);
            run.settle();
        }
        break;
    case 6:
        if (choice & 0x80) // raw bytes on the service port
            return rawStream(run, input);
        run.now += std::chrono::seconds(1 + (choice >> 3)); // time passes
        break;
    case 7:
        if (choice & 0x80) { // an event from another relay process, as it comes through Redis
            if (auto decoded = RedisBus::decode(input)) {
                FUZZ_CHECK(RedisBus::decode(RedisBus::encode(decoded->second, decoded->first)).has_value());
                // A message another process kept for a pairing may reach that pairing's desk from the news alone.
                if (auto* waiting = std::get_if<MessagesWaiting>(&decoded->second); waiting && waiting->message)
                    for (std::size_t who = 0; who < tokens.size(); ++who)
                        if (waiting->pairing == installationIDOf(tokens[who]))
                            run.posted[who].insert(lowercased(waiting->message->id));
                run.bus.publish(decoded->second);
                run.settle();
            }
            break;
        }
        run.relay.drain();
        run.settle();
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Run run;
    std::array<std::shared_ptr<FuzzLink>, 2> desks;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        auto end = input.find('\xff');
        step(run, desks, input.substr(0, end));
        if (end == std::string_view::npos)
            break;
        input.remove_prefix(end + 1);
    }
    // Nothing crosses pairings: a desk is sent only messages its own pairing posted.
    for (std::size_t who = 0; who < desks.size(); ++who) {
        if (!desks[who])
            continue;
        for (const auto& frame : desks[who]->frames) {
            if (frame == "pong")
                continue;
            auto object = parseObject(frame);
            FUZZ_CHECK(object.has_value());
            auto type = stringMember(*object, "type");
            FUZZ_CHECK(type == "message" || type == "request-state");
            if (type == "message") {
                auto id = stringMember(*object, "id");
                FUZZ_CHECK(id && run.posted[who].contains(lowercased(*id)));
            }
        }
    }
    return 0;
}
