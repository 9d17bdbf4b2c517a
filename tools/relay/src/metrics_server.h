#pragma once

// The operators' port: Prometheus text at /metrics and /healthz, plain HTTP, one request per connection.

#include "metrics.h"
#include "relay.h"
#include "store.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace relay {

class MetricsServer : public std::enable_shared_from_this<MetricsServer> {
public:
    /// Binds and listens. Throws boost::system::system_error when the address cannot be used.
    MetricsServer(boost::asio::io_context& context, const boost::asio::ip::tcp::endpoint& endpoint, Store& store,
                  Metrics& metrics, const Relay& relay, std::chrono::seconds timeout);
    boost::asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    void run();
    void stop();

    /// Scrapers are few; more connections than this at once are closed.
    static constexpr std::size_t maxConnections = 16;

private:
    friend class MetricsSession;
    void accept();

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_;
    Store& store_;
    Metrics& metrics_;
    const Relay& relay_;
    std::chrono::seconds timeout_;
    std::size_t open_ = 0;
};

} // namespace relay
