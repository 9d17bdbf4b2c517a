/*
 * Carries bus events between relay processes over one Redis pub/sub channel per database. publish
 * hands an event to the local subscribers at once and, unless the store has announced it already,
 * publishes its encoded text on the store's connection. The subscriber connection receives the
 * texts of all processes, skips this process's own by their origin prefix, decodes the rest and
 * delivers them the same way. Every delivery is posted to each subscriber's executor, so a handler
 * never runs inside publish or inside the Redis callback.
 */
#include "redis_bus.h"

#include <boost/asio/post.hpp>

#include <charconv>
#include <memory>

namespace relay {

RedisBus::RedisBus(boost::asio::any_io_executor executor, RedisAddress address, RedisStore& store,
                   RedisClient::Options options)
    // Pub/sub channels are the same in every database: the number keeps relays on different databases apart.
    : publisher_(store.client()), subscriber_(std::move(executor), address, "events", options),
      channel_("murmelo-relay:events:" + std::to_string(address.database)), origin_(randomUUID()) {
    // This passes the channel and origin_ to the store, which announces kept messages and receipts
    // itself.
    store.announceOn(channel_, origin_);
    subscriber_.subscribe(
        channel_,
        [this](std::string text) {
            // This process's own events reached it already; they are told apart before anything is parsed.
            if (text.size() > origin_.size() && text.compare(0, origin_.size(), origin_) == 0 &&
                text[origin_.size()] == ' ')
                return;
            // A text that does not decode is dropped without a word. The origin decode returns is
            // not needed past the check above.
            if (auto decoded = decode(text))
                deliver(decoded->second);
        },
        [this] { deliver(BusReconnected{}); });
}

void RedisBus::publish(BusEvent event) {
    // An event type without an announced member always counts as not announced and is published.
    bool announced = std::visit(
        [](const auto& value) {
            if constexpr (requires { value.announced; })
                return value.announced;
            else
                return false;
        },
        event);
    // The PUBLISH reply is ignored, including the empty one that comes while Redis is down.
    if (!announced)
        publisher_.command({"PUBLISH", channel_, encode(event, origin_)}, [](std::optional<RedisReply>) {});
    // Local subscribers get every event, announced or not, because this process skips its own
    // texts when they come back on the channel.
    deliver(event);
}

void RedisBus::subscribe(boost::asio::any_io_executor executor, std::function<void(const BusEvent&)> handler) {
    subscribers_.push_back({std::move(executor), std::move(handler)});
}

void RedisBus::deliver(const BusEvent& event) {
    // The event is copied once and shared by every posted handler, so each subscriber sees the
    // same event after the caller's copy is gone.
    auto shared = std::make_shared<const BusEvent>(event);
    for (const Subscriber& subscriber : subscribers_)
        boost::asio::post(subscriber.executor, [handler = subscriber.handler, shared] { handler(*shared); });
}

std::string RedisBus::encode(const BusEvent& event, const std::string& origin) {
    JSON body = JSON::object();
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, MessagesWaiting>) {
                // Keys are single letters. Sequence and previous go as decimal strings, e.g.
                // sequence 7 as "7", which decode parses back with from_chars.
                body["k"] = "messages";
                body["p"] = value.pairing;
                // As the store's script writes it (redis_store.lua).
                if (value.message) {
                    body["s"] = std::to_string(value.message->sequence);
                    body["v"] = std::to_string(value.message->previous);
                    body["i"] = value.message->id;
                    body["d"] = value.message->payload;
                }
            } else if constexpr (std::is_same_v<T, ReceiptReady>) {
                body["k"] = "receipt";
                body["p"] = value.pairing;
                body["i"] = value.id;
                body["r"] = value.receipt;
            } else if constexpr (std::is_same_v<T, RequestChanged>) {
                body["k"] = "request";
                body["p"] = value.pairing;
                body["q"] = toJSON(value.request);
            } else if constexpr (std::is_same_v<T, ReceiverTookOver>) {
                body["k"] = "receiver";
                body["p"] = value.pairing;
                body["g"] = value.generation;
            } else {
                // BusReconnected carries no pairing, so its text never decodes: decode requires
                // "p".
                body["k"] = "reconnected";
            }
        },
        event);
    return origin + " " + body.dump();
}

std::optional<std::pair<std::string, BusEvent>> RedisBus::decode(std::string_view text) {
    // The text splits at the first space. The origin is everything before it and must not be
    // empty; "a {...}" gives origin "a".
    auto space = text.find(' ');
    if (space == std::string_view::npos || space == 0)
        return std::nullopt;
    std::optional<std::string> origin(text.substr(0, space));
    auto body = parseObject(text.substr(space + 1));
    if (!body)
        return std::nullopt;
    auto kind = stringMember(*body, "k");
    auto pairing = stringMember(*body, "p");
    if (!kind || !pairing)
        return std::nullopt;
    if (*kind == "messages") {
        // A decoded event always counts as not announced.
        MessagesWaiting waiting{*pairing, std::nullopt, false};
        auto sequence = stringMember(*body, "s");
        auto previous = stringMember(*body, "v");
        auto id = stringMember(*body, "i");
        auto payload = stringMember(*body, "d");
        // A waiting notice without a message is valid, but once any message field is present all
        // four must be.
        if (sequence || previous || id || payload) {
            auto number = [](const std::optional<std::string>& text) -> std::optional<std::uint64_t> {
                std::uint64_t value = 0;
                if (!text || text->empty())
                    return std::nullopt;
                auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
                if (error != std::errc() || end != text->data() + text->size())
                    return std::nullopt;
                return value;
            };
            auto s = number(sequence);
            auto v = number(previous);
            // Sequences start at 1 and previous must be below sequence. s "5" with v "4" passes; v
            // "5" or s "0" fails, and "+5" or "5x" already fail in number(), through from_chars or
            // the end check.
            if (!s || !v || *s == 0 || *v >= *s || !id || !payload)
                return std::nullopt;
            waiting.message = KeptNow{*s, *v, *id, *payload};
        }
        return std::pair{*origin, BusEvent(std::move(waiting))};
    }
    if (*kind == "receipt") {
        auto id = stringMember(*body, "i");
        auto receipt = stringMember(*body, "r");
        if (!id || !receipt)
            return std::nullopt;
        return std::pair{*origin, BusEvent(ReceiptReady{*pairing, *id, *receipt})};
    }
    if (*kind == "request") {
        auto found = body->find("q");
        if (found == body->end() || !found->is_object())
            return std::nullopt;
        auto id = stringMember(*found, "id");
        auto state = stringMember(*found, "state");
        auto expiresAt = found->find("expiresAt");
        // expiresAt must be a JSON integer, not a string or a float.
        if (!id || !state || expiresAt == found->end() || !expiresAt->is_number_integer())
            return std::nullopt;
        return std::pair{*origin, BusEvent(RequestChanged{*pairing, {*id, expiresAt->get<std::int64_t>(), *state}})};
    }
    if (*kind == "receiver") {
        auto generation = body->find("g");
        // Only a non-negative integer is taken as the generation.
        if (generation == body->end() || !generation->is_number_unsigned())
            return std::nullopt;
        return std::pair{*origin, BusEvent(ReceiverTookOver{*pairing, generation->get<std::uint64_t>()})};
    }
    // Any other kind gives nothing.
    return std::nullopt;
}

} // namespace relay
