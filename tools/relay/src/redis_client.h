#pragma once

// One connection to Redis driven by the relay's io_context: commands are pipelined on it and answered in order,
// and a connection that breaks, or stops answering, is made again by itself with back-off. Until it is back
// every command is answered at once with no reply, which the store turns into "unavailable".

#include "config.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relay {

/// A reply copied out of hiredis.
struct RedisReply {
    enum class Type { string, array, integer, nil, status, error };
    Type type = Type::nil;
    std::string text; ///< string, status and error replies
    long long integer = 0;
    std::vector<RedisReply> elements;

    bool isError() const { return type == Type::error; }
};

class RedisClient {
public:
    struct Options {
        /// A command unanswered this long means Redis is stuck; the connection is dropped and made again.
        std::chrono::milliseconds commandTimeout{2000};
        std::chrono::milliseconds firstRetry{100};
        std::chrono::milliseconds longestRetry{2000};
    };
    using Done = std::function<void(std::optional<RedisReply>)>;

    /// `role` names the connection in the log lines ("store", "events"). Connects at once.
    RedisClient(boost::asio::any_io_executor executor, RedisAddress address, std::string role, Options options);
    /// Answers every command still waiting with no reply.
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    /// Sends one command (its arguments are written out during the call); `done` gets its reply, or nothing when
    /// the connection is down or breaks first. It may run inside this call when the connection is down.
    void command(const std::vector<std::string>& arguments, Done done);

    /// Turns this connection into a subscriber of `channel`, again after every reconnection: each message goes
    /// to `onMessage`, and `onSubscribed` runs whenever the subscription (again) holds, since messages sent
    /// while it did not are lost. Call once, before anything else.
    void subscribe(std::string channel, std::function<void(std::string)> onMessage, std::function<void()> onSubscribed);

    bool connected() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace relay
