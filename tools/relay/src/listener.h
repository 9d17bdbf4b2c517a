#pragma once

// Accepts connections on the service port; beyond a connection limit a connection is closed at once.

#include "server_state.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace relay {

class Listener : public std::enable_shared_from_this<Listener> {
public:
    /// Binds and listens. Throws boost::system::system_error when the address cannot be used.
    Listener(boost::asio::io_context& context, const tcp::endpoint& endpoint, ServerState& state);
    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    void run();
    void stop();

private:
    void accept();

    ServerState& state_;
    tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_;
    bool reportedPause_ = false;
};

/// The endpoint for "HOST:PORT" as given on the command line, resolved without any lookup when HOST is an
/// address. Throws boost::system::system_error when the name does not resolve.
tcp::endpoint resolveEndpoint(boost::asio::io_context& context, const Endpoint& endpoint);

/// "HOST:PORT", with brackets around an IPv6 address.
std::string describe(const tcp::endpoint& endpoint);

} // namespace relay
