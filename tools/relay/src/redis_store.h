#pragma once

// The store shared by several relay processes: everything in Redis, each call one atomic Lua script run there
// (redis_store.lua). A call Redis does not answer, or answers with an error, is "unavailable"; Redis out of
// memory is the store being full.

#include "redis_client.h"
#include "store.h"

#include <memory>

namespace relay {

struct RedisStoreOptions {
    StoreLimits limits;
    /// A receiver not heard from for this long stops counting as connected, even when the relay process that
    /// held its connection died without saying so.
    std::chrono::milliseconds presence{92'000};
    RedisClient::Options connection;
};

class RedisStore final : public Store {
public:
    RedisStore(boost::asio::any_io_executor executor, RedisAddress address, RedisStoreOptions options);
    ~RedisStore() override;

    void keepMessage(std::string pairing, std::string id, std::string payload, WallTime now, NewPairing newPairing,
                     Reply<Outcome<KeepResult>> reply) override;
    void messagesAfter(std::string pairing, std::uint64_t after, std::size_t maxCount, std::size_t maxBytes,
                       Reply<Outcome<HeldMessages>> reply) override;
    void acknowledge(std::string pairing, std::string id, std::string receipt, WallTime now,
                     Reply<Outcome<Acknowledged>> reply) override;
    void receipt(std::string pairing, std::string id, Reply<Outcome<ReceiptLookup>> reply) override;
    void status(std::string pairing, WallTime now, Reply<Outcome<PairingStatus>> reply) override;
    void createRequest(std::string pairing, RemoteRequest request, NewPairing newPairing,
                       Reply<Outcome<Stored>> reply) override;
    void currentRequest(std::string pairing, WallTime now, Reply<Outcome<CurrentRequest>> reply) override;
    void claimRequest(std::string pairing, std::string id, WallTime now, Reply<Outcome<ClaimResult>> reply) override;
    void registerDevice(std::string pairing, Device device, WallTime now, NewPairing newPairing,
                        Reply<Outcome<Stored>> reply) override;
    void receiverConnected(std::string pairing, WallTime now, NewPairing newPairing,
                           Reply<Outcome<Generation>> reply) override;
    void receiverSeen(std::string pairing, Generation generation, WallTime now, Reply<Outcome<bool>> reply) override;
    void receiverDisconnected(std::string pairing, Generation generation, WallTime now,
                              Reply<Outcome<Done>> reply) override;
    void expire(WallTime now, Reply<Outcome<ExpiredRequests>> reply) override;
    void counts(Reply<Outcome<StoreCounts>> reply) override;

    /// The connection the store's calls go on, for the events that must follow them in order.
    RedisClient& client() { return client_; }
    /// From now on a kept message and a stored receipt are announced on `channel`, as from `origin`, by the
    /// same script run that writes them (see RedisBus).
    void announceOn(std::string channel, std::string origin);

private:
    enum class Mode { read, write, always };
    struct Script {
        std::string text;
        std::string sha1;
    };
    /// Runs one call of the script; `done` gets its reply, or nothing when Redis could not be reached. An error
    /// reply is passed on: the caller decides what Redis being out of memory means for it.
    void run(Mode mode, std::vector<std::string> arguments, RedisClient::Done done);
    void expireMore(std::string now, std::shared_ptr<ExpiredRequests> gathered, int rounds,
                    Reply<Outcome<ExpiredRequests>> reply);

    RedisClient client_;
    Script scripts_[3];
    std::string channel_;
    std::string origin_;
};

/// Text of the relay's Lua script; what redis_store.lua holds.
extern const char* const redisStoreScript;

} // namespace relay
