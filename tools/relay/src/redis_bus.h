#pragma once

// Events between relay processes through Redis pub/sub. Each event goes at once to this process's own
// subscriber and through one channel to the others; a process ignores what it published itself. Pub/sub keeps
// nothing for a subscriber that is away, which is why the store holds everything that matters and a process
// whose subscription broke and came back is told so (BusReconnected) and looks at the store again.

#include "bus.h"
#include "redis_client.h"
#include "redis_store.h"

#include <string>
#include <vector>

namespace relay {

class RedisBus final : public Bus {
public:
    /// Publishes on the store's connection, so that an event follows the write it tells of, and has the store
    /// announce kept messages and receipts itself in the step that writes them; subscribes on a connection of
    /// its own.
    RedisBus(boost::asio::any_io_executor executor, RedisAddress address, RedisStore& store,
             RedisClient::Options options);

    void publish(BusEvent event) override;
    void subscribe(boost::asio::any_io_executor executor, std::function<void(const BusEvent&)> handler) override;

    /// The event as it travels between processes: the publishing process's origin, a space and a JSON object;
    /// and back, nothing for a text that is not one.
    static std::string encode(const BusEvent& event, const std::string& origin);
    static std::optional<std::pair<std::string, BusEvent>> decode(std::string_view text);

private:
    void deliver(const BusEvent& event);

    RedisClient& publisher_;
    RedisClient subscriber_;
    std::string channel_;
    std::string origin_;
    struct Subscriber {
        boost::asio::any_io_executor executor;
        std::function<void(const BusEvent&)> handler;
    };
    std::vector<Subscriber> subscribers_;
};

} // namespace relay
