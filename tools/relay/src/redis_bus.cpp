#include "redis_bus.h"

#include <boost/asio/post.hpp>

#include <memory>

namespace relay {

RedisBus::RedisBus(boost::asio::any_io_executor executor, RedisAddress address, RedisClient& publisher,
                   RedisClient::Options options)
    // Pub/sub channels are the same in every database: the number keeps relays on different databases apart.
    : publisher_(publisher), subscriber_(std::move(executor), address, "events", options),
      channel_("murmelo-relay:events:" + std::to_string(address.database)), origin_(randomUUID()) {
    subscriber_.subscribe(
        channel_,
        [this](std::string text) {
            auto decoded = decode(text);
            if (decoded && decoded->first != origin_)
                deliver(decoded->second);
        },
        [this] { deliver(BusReconnected{}); });
}

void RedisBus::publish(BusEvent event) {
    publisher_.command({"PUBLISH", channel_, encode(event, origin_)}, [](std::optional<RedisReply>) {});
    deliver(event);
}

void RedisBus::subscribe(boost::asio::any_io_executor executor, std::function<void(const BusEvent&)> handler) {
    subscribers_.push_back({std::move(executor), std::move(handler)});
}

void RedisBus::deliver(const BusEvent& event) {
    auto shared = std::make_shared<const BusEvent>(event);
    for (const Subscriber& subscriber : subscribers_)
        boost::asio::post(subscriber.executor, [handler = subscriber.handler, shared] { handler(*shared); });
}

std::string RedisBus::encode(const BusEvent& event, const std::string& origin) {
    JSON body = JSON::object();
    body["o"] = origin;
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, MessagesWaiting>) {
                body["k"] = "messages";
                body["p"] = value.pairing;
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
                body["k"] = "reconnected";
            }
        },
        event);
    return body.dump();
}

std::optional<std::pair<std::string, BusEvent>> RedisBus::decode(std::string_view text) {
    auto body = parseObject(text);
    if (!body)
        return std::nullopt;
    auto origin = stringMember(*body, "o");
    auto kind = stringMember(*body, "k");
    auto pairing = stringMember(*body, "p");
    if (!origin || !kind || !pairing)
        return std::nullopt;
    if (*kind == "messages")
        return std::pair{*origin, BusEvent(MessagesWaiting{*pairing})};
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
        if (!id || !state || expiresAt == found->end() || !expiresAt->is_number_integer())
            return std::nullopt;
        return std::pair{*origin, BusEvent(RequestChanged{*pairing, {*id, expiresAt->get<std::int64_t>(), *state}})};
    }
    if (*kind == "receiver") {
        auto generation = body->find("g");
        if (generation == body->end() || !generation->is_number_unsigned())
            return std::nullopt;
        return std::pair{*origin, BusEvent(ReceiverTookOver{*pairing, generation->get<std::uint64_t>()})};
    }
    return std::nullopt;
}

} // namespace relay
