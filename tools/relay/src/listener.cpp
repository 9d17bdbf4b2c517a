/*
 * Accepts TCP connections in an asynchronous loop that re-arms itself, and hands each admitted
 * connection to a new HTTP session over TLS. The constructor opens, binds and listens, so a bad
 * address fails there. run starts the loop, and stop ends it by closing the acceptor and
 * cancelling the pause timer. The lambda captures a shared pointer to the listener, which keeps
 * the listener alive while an accept or a pause is pending. Accept errors other than cancellation
 * pause accepting for 100 ms instead of retrying at once.
 */
#include "listener.h"

#include "http_session.h"
#include "log.h"

#include <boost/asio/ip/tcp.hpp>

namespace relay {

using boost::system::error_code;

Listener::Listener(boost::asio::io_context& context, const tcp::endpoint& endpoint, ServerState& state)
    : state_(state), acceptor_(context), pause_(context) {
    acceptor_.open(endpoint.protocol());
    // reuse_address lets a restarted process bind the port while connections from an earlier one
    // still linger in TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(boost::asio::socket_base::max_listen_connections);
}

void Listener::run() {
    accept();
}

// Closing makes a pending accept complete with operation_aborted, and cancelling ends a pending
// pause with an error, so neither handler calls accept again; the close error is ignored because
// stopping goes on either way.
void Listener::stop() {
    error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
}

void Listener::accept() {
    acceptor_.async_accept([self = shared_from_this()](error_code error, tcp::socket socket) {
        // Aborted means stop cancelled the accept; the closed check covers a completion already
        // queued with another result when stop ran.
        if (error == boost::asio::error::operation_aborted || !self->acceptor_.is_open())
            return;
        if (error) {
            // Out of descriptors or memory: wait a moment instead of spinning on the same error.
            if (!self->reportedPause_)
                logLine("accepting paused: " + error.message());
            // The flag is set on every failure but logged only on the first of a run, and success
            // clears it, so each later run of failures is reported once again.
            self->reportedPause_ = true;
            self->pause_.expires_after(std::chrono::milliseconds(100));
            self->pause_.async_wait([self](error_code waited) {
                // A wait cancelled by stop carries an error and must not restart accepting.
                if (!waited)
                    self->accept();
            });
            return;
        }
        if (self->reportedPause_) {
            logLine("accepting resumed");
            self->reportedPause_ = false;
        }
        error_code ignored;
        // This fails when the peer has already gone; such a socket, like one the limiter does not
        // admit, is never moved and closes when it is destroyed at the end of the handler.
        auto remote = socket.remote_endpoint(ignored);
        if (!ignored) {
            if (auto admission = self->state_.limiter.admit(remote.address())) {
                try {
                    auto session = std::make_shared<HTTPSession>(
                        self->state_, TLSStream(std::move(socket), *self->state_.tls), std::move(*admission));
                    session->run();
                } catch (const std::bad_alloc&) {
                    // The connection goes; the relay keeps serving the others.
                }
            }
        }
        // Re-armed after every completion except cancellation and the pause, including refused
        // connections and ones whose session could not be made.
        self->accept();
    });
}

tcp::endpoint resolveEndpoint(boost::asio::io_context& context, const Endpoint& endpoint) {
    error_code error;
    auto address = boost::asio::ip::make_address(endpoint.host, error);
    if (!error)
        return tcp::endpoint(address, endpoint.port);
    tcp::resolver resolver(context);
    auto results = resolver.resolve(endpoint.host, std::to_string(endpoint.port), tcp::resolver::passive);
    return results.begin()->endpoint();
}

std::string describe(const tcp::endpoint& endpoint) {
    std::string host = endpoint.address().to_string();
    if (endpoint.address().is_v6())
        host = "[" + host + "]";
    return host + ":" + std::to_string(endpoint.port());
}

} // namespace relay
