#include "server.h"

#include "bus.h"
#include "connections.h"
#include "listener.h"
#include "log.h"
#include "memory_store.h"
#include "metrics_server.h"
#include "redis_bus.h"
#include "redis_store.h"
#include "relay.h"
#include "server_state.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>

namespace relay {

namespace {

// How long a drain may take before the process stops anyway: closing handshakes of receivers that do not
// answer, and answers still being written.
constexpr auto drainLimit = std::chrono::seconds(5);
constexpr auto drainPoll = std::chrono::milliseconds(20);

StoreLimits storeLimits(const Config& config) {
    StoreLimits limits;
    limits.maxQueue = config.maxQueue;
    limits.retention = config.retention;
    limits.maxPairingBytes = config.maxPairingBytes;
    return limits;
}

// A receiver counts as connected until its relay process would have closed it for silence, and a little
// longer: a process that died cannot say that it is gone.
constexpr auto presenceMargin = std::chrono::seconds(2);

std::unique_ptr<Store> makeStore(const Config& config, boost::asio::io_context& context) {
    if (!config.redis)
        return std::make_unique<MemoryStore>(storeLimits(config));
    RedisStoreOptions options;
    options.limits = storeLimits(config);
    options.presence = config.receiverTimeout + presenceMargin;
    return std::make_unique<RedisStore>(context.get_executor(), *config.redis, options);
}

std::unique_ptr<Bus> makeBus(const Config& config, boost::asio::io_context& context, Store& store) {
    if (!config.redis)
        return std::make_unique<LocalBus>();
    return std::make_unique<RedisBus>(context.get_executor(), *config.redis, static_cast<RedisStore&>(store),
                                      RedisClient::Options{});
}

RelayOptions relayOptions(const Config& config) {
    RelayOptions options;
    options.ackWait = config.ackWait;
    options.requestLifetime = config.requestLifetime;
    options.sources.writesPerMinute = config.maxPostsPerMinute;
    options.sources.newPairingsPerHour = config.maxNewPairingsPerHour;
    return options;
}

} // namespace

// Declared so that what sessions use outlives the io_context, whose destruction destroys the sessions still
// held by its handlers, and every I/O object goes before the io_context.
struct Server::Parts {
    explicit Parts(Config configuration)
        : config(std::move(configuration)),
          limiter(config.maxConnections, config.maxConnectionsPerAddress, metrics, config.ipv6Prefix,
                  config.maxReceiversPerAddress),
          bodies(config.maxBodyMemory), store(makeStore(config, context)), bus(makeBus(config, context, *store)),
          relay(context.get_executor(), *store, *bus, metrics, relayOptions(config)),
          state{config, relay, metrics, limiter, sessions, bodies, nullptr},
          stopSignals(context, SIGTERM, SIGINT), reloadSignal(context, SIGHUP), drainTimer(context) {}

    void waitForStop() {
        stopSignals.async_wait([this](boost::system::error_code error, int) {
            if (error)
                return;
            if (draining) { // a second signal: stop without waiting for the drain
                context.stop();
                return;
            }
            drain();
            waitForStop();
        });
    }

    void waitForReload() {
        reloadSignal.async_wait([this](boost::system::error_code error, int) {
            if (error)
                return;
            try {
                state.tls = TLSContext::load(config.certificateFile, config.keyFile);
                logLine("certificate reloaded");
            } catch (const std::exception& failure) {
                logLine(std::string("certificate not reloaded, the one in use stays: ") + failure.what());
            }
            waitForReload();
        });
    }

    void drain() {
        draining = true;
        logLine("draining");
        listener->stop();
        if (metricsServer)
            metricsServer->stop();
        reloadSignal.cancel();
        relay.drain();
        for (Tracked& session : sessions)
            session.drain();
        drainStarted = std::chrono::steady_clock::now();
        checkDrained();
    }

    void checkDrained() {
        if (limiter.total() == 0 || std::chrono::steady_clock::now() - drainStarted >= drainLimit) {
            context.stop();
            return;
        }
        drainTimer.expires_after(drainPoll);
        drainTimer.async_wait([this](boost::system::error_code error) {
            if (!error)
                checkDrained();
        });
    }

    Config config;
    Metrics metrics;
    ConnectionLimiter limiter;
    TrackedList sessions;
    BodyBudget bodies;
    boost::asio::io_context context{1};
    // After the io_context, since a Redis store and bus hold sockets, and before the relay that uses them.
    std::unique_ptr<Store> store;
    std::unique_ptr<Bus> bus;
    Relay relay;
    ServerState state;
    std::shared_ptr<Listener> listener;
    std::shared_ptr<MetricsServer> metricsServer;
    boost::asio::signal_set stopSignals;
    boost::asio::signal_set reloadSignal;
    boost::asio::steady_timer drainTimer;
    bool draining = false;
    std::chrono::steady_clock::time_point drainStarted;
};

Server::Server(Config config) : parts_(std::make_unique<Parts>(std::move(config))) {
    try {
        parts_->state.tls = TLSContext::load(parts_->config.certificateFile, parts_->config.keyFile);
    } catch (const std::exception& failure) {
        throw CertificateError(failure.what());
    }
    auto listen = resolveEndpoint(parts_->context, parts_->config.listen);
    parts_->listener = std::make_shared<Listener>(parts_->context, listen, parts_->state);
    if (parts_->config.metrics) {
        auto endpoint = resolveEndpoint(parts_->context, *parts_->config.metrics);
        parts_->metricsServer = std::make_shared<MetricsServer>(
            parts_->context, endpoint, *parts_->store, parts_->metrics, parts_->relay, parts_->config.clientTimeout);
    }
}

Server::~Server() = default;

void Server::run() {
    logLine("listening on " + describe(parts_->listener->endpoint()));
    if (parts_->metricsServer)
        logLine("metrics on " + describe(parts_->metricsServer->endpoint()));
    if (parts_->config.redis)
        logLine("messages are kept in Redis, shared with the other relay processes there");
    parts_->waitForStop();
    parts_->waitForReload();
    parts_->relay.start();
    parts_->listener->run();
    if (parts_->metricsServer)
        parts_->metricsServer->run();
    runServingThroughAllocationFailures(parts_->context);
}

void runServingThroughAllocationFailures(boost::asio::io_context& context) {
    bool reported = false;
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::bad_alloc&) {
            // The handler that ran out of memory is gone, and with it the connection it served, whose session
            // its handler held; everyone else's work is still queued, so serving goes on.
            if (!reported)
                logLine("out of memory while serving a connection; that connection was closed");
            reported = true;
        }
    }
}

} // namespace relay
