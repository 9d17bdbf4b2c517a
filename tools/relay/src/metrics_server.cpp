/*
 * Serves the operators' HTTP port. The server accepts connections and hands each to a
 * MetricsSession, which reads one request, writes one answer and closes. A session holds a shared
 * pointer to the server and raises its open_ count for as long as the session object lives, and
 * the accept loop reads that count to turn connections away at maxConnections. A /metrics answer
 * waits for the store's counts, so every handler captures the session to keep it alive, and every
 * read and write runs under the server's timeout.
 */
#include "metrics_server.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace relay {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using boost::system::error_code;

class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
public:
    // A scrape is a short GET: what is read and not yet parsed (a head, a chunk line, a trailer) stays small.
    static constexpr std::size_t maxUnparsed = 16 * 1024;

    MetricsSession(std::shared_ptr<MetricsServer> server, tcp::socket socket)
        : server_(std::move(server)), stream_(std::move(socket)), buffer_(maxUnparsed) {
        // This counts live session objects, not open sockets: a closed session still counts until
        // its last pending handler lets go of it.
        ++server_->open_;
    }
    ~MetricsSession() { --server_->open_; }

    void run() {
        stream_.expires_after(server_->timeout_);
        parser_.header_limit(8 * 1024);
        parser_.body_limit(1024);
        // The flat buffer is capped at maxUnparsed, so a request that leaves more than that
        // unparsed fails with buffer_overflow. A head over 8 KiB or a body over 1 KiB fails with
        // an HTTP-category error.
        http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](error_code error, std::size_t) {
            // A malformed or oversized request gets a 400. end_of_stream and partial_message (the
            // client went away) and errors of other categories, such as the timeout, close without
            // a reply.
            bool unreadable = error == http::error::buffer_overflow ||
                              (error.category() == http::make_error_code(http::error::bad_target).category() &&
                               error != http::error::end_of_stream && error != http::error::partial_message);
            if (unreadable)
                return self->write(400, "bad request\n", "text/plain; charset=utf-8");
            if (error)
                return self->close();
            self->answer();
        });
    }

private:
    void answer() {
        const auto& request = parser_.get();
        std::string_view path = request.target();
        // The query is dropped, so "/metrics?x=1" is served as "/metrics".
        path = path.substr(0, path.find('?'));
        // The method is checked before the path, so a POST to an unknown path gets 405, not 404.
        if (request.method() != http::verb::get)
            return write(405, "method not allowed\n", "text/plain; charset=utf-8");
        if (path == "/healthz") {
            bool draining = server_->relay_.draining();
            return write(draining ? 503 : 200, draining ? "draining" : "ok", "text/plain; charset=utf-8");
        }
        if (path != "/metrics")
            return write(404, "not found\n", "text/plain; charset=utf-8");
        auto executor = stream_.get_executor();
        server_->store_.counts(
            Reply<Outcome<StoreCounts>>(executor, [self = shared_from_this()](Outcome<StoreCounts> counts) {
                StoreCounts known = counts.ok() ? *counts : StoreCounts{};
                self->write(200, self->server_->metrics_.render(known), "text/plain; version=0.0.4; charset=utf-8");
            }));
    }

    void write(unsigned status, std::string body, const char* contentType) {
        response_.result(static_cast<http::status>(status));
        response_.version(11);
        response_.set(http::field::content_type, contentType);
        // HTTP requires a 405 response to list the allowed methods.
        if (status == 405)
            response_.set(http::field::allow, "GET");
        response_.body() = std::move(body);
        // One request per connection: the client is told the connection closes, and the write
        // handler shuts the socket whatever the write's result.
        response_.keep_alive(false);
        response_.prepare_payload();
        // The timer is set again so that the write gets a whole timeout of its own, even after a
        // slow store answer.
        stream_.expires_after(server_->timeout_);
        http::async_write(stream_, response_, [self = shared_from_this()](error_code, std::size_t) { self->close(); });
    }

    void close() {
        error_code ignored;
        // Errors are ignored because the peer may already be gone.
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    std::shared_ptr<MetricsServer> server_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    http::response<http::string_body> response_;
};

MetricsServer::MetricsServer(boost::asio::io_context& context, const tcp::endpoint& endpoint, Store& store,
                             Metrics& metrics, const Relay& relay, std::chrono::seconds timeout)
    : acceptor_(context), pause_(context), store_(store), metrics_(metrics), relay_(relay), timeout_(timeout) {
    acceptor_.open(endpoint.protocol());
    // This lets a restarted process bind the port while earlier connections on it still linger.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
}

void MetricsServer::run() {
    accept();
}

void MetricsServer::stop() {
    error_code ignored;
    // Once the acceptor is closed, the pending accept handler finds it closed and does not re-arm.
    // Cancelling pause_ stops a retry wait in the same way.
    acceptor_.close(ignored);
    pause_.cancel();
}

void MetricsServer::accept() {
    acceptor_.async_accept([self = shared_from_this()](error_code error, tcp::socket socket) {
        if (!self->acceptor_.is_open())
            return;
        if (error) { // out of descriptors: try again shortly rather than spin
            self->pause_.expires_after(std::chrono::milliseconds(100));
            // A cancelled wait (from stop) reports an error and ends the loop.
            self->pause_.async_wait([self](error_code waited) {
                if (!waited)
                    self->accept();
            });
            return;
        }
        // At the limit the socket is never used and is closed when this handler returns; either
        // way the next accept is armed.
        if (self->open_ < maxConnections)
            std::make_shared<MetricsSession>(self, std::move(socket))->run();
        self->accept();
    });
}

} // namespace relay
