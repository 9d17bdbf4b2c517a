#include "balancer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <netinet/in.h>
#include <thread>

namespace relaytest {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// One client connection and its relay connection. A clean end of one direction is passed on as a half-close,
// as between the client and the relay directly (a relay that answers and closes must not cut off the rest of
// what the client sends with a reset); an error on either side closes both at once.
class Link : public std::enable_shared_from_this<Link> {
public:
    explicit Link(tcp::socket client) : client_(std::move(client)), backend_(client_.get_executor()) {}

    void start(const tcp::endpoint& backend) {
        error_code ec;
        auto source = client_.remote_endpoint(ec);
        backend_.open(tcp::v4(), ec);
        if (!ec && !source.address().is_unspecified()) {
            int on = 1;
            ::setsockopt(backend_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
            backend_.bind(tcp::endpoint(source.address(), 0), ec);
        }
        if (ec) {
            close();
            return;
        }
        backend_.async_connect(backend, [self = shared_from_this()](error_code ec) {
            if (ec) {
                self->close();
                return;
            }
            error_code ignored;
            // Requests and frames go out as several small TLS records; without this each waits on a delayed ack.
            self->client_.set_option(tcp::no_delay(true), ignored);
            self->backend_.set_option(tcp::no_delay(true), ignored);
            self->read(self->upstream_);
            self->read(self->downstream_);
        });
    }

    void close() {
        error_code ignored;
        client_.close(ignored);
        backend_.close(ignored);
    }

private:
    // One way of the link: what is read from `from` is written to `to` before the next read.
    struct Direction {
        tcp::socket& from;
        tcp::socket& to;
        std::array<char, 16 * 1024> buffer{};
    };

    void read(Direction& way) {
        way.from.async_read_some(net::buffer(way.buffer),
                                 [self = shared_from_this(), &way](error_code ec, std::size_t n) {
                                     if (ec == net::error::eof) {
                                         error_code ignored;
                                         way.to.shutdown(tcp::socket::shutdown_send, ignored);
                                         if (++self->ended_ == 2)
                                             self->close();
                                     } else if (ec) {
                                         self->close();
                                     } else {
                                         self->write(way, n);
                                     }
                                 });
    }

    void write(Direction& way, std::size_t n) {
        net::async_write(way.to, net::buffer(way.buffer.data(), n),
                         [self = shared_from_this(), &way](error_code ec, std::size_t) {
                             if (ec)
                                 self->close();
                             else
                                 self->read(way);
                         });
    }

    tcp::socket client_;
    tcp::socket backend_;
    Direction upstream_{client_, backend_};
    Direction downstream_{backend_, client_};
    int ended_ = 0;
};

} // namespace

struct Balancer::State {
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    std::vector<tcp::endpoint> backends;
    std::size_t next = 0;
    std::vector<std::weak_ptr<Link>> links;
    std::uint16_t port = 0;
    std::thread thread;

    void accept() {
        acceptor.async_accept([this](error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor.is_open())
                return;
            if (!ec) {
                std::erase_if(links, [](const std::weak_ptr<Link>& link) { return link.expired(); });
                auto link = std::make_shared<Link>(std::move(socket));
                links.push_back(link);
                link->start(backends[next++ % backends.size()]);
            }
            accept();
        });
    }
};

Balancer::Balancer(std::vector<std::uint16_t> backends) : state_(std::make_unique<State>()) {
    auto& s = *state_;
    for (auto port : backends)
        s.backends.emplace_back(net::ip::make_address("127.0.0.1"), port);
    tcp::endpoint listening(net::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(listening.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(listening);
    s.acceptor.listen(net::socket_base::max_listen_connections);
    s.port = s.acceptor.local_endpoint().port();
    s.accept();
    s.thread = std::thread([&s] { s.io.run(); });
}

Balancer::~Balancer() {
    auto& s = *state_;
    // Closed on the balancer's own thread; once nothing is pending, run() returns by itself.
    net::post(s.io, [&s] {
        error_code ignored;
        s.acceptor.close(ignored);
        for (auto& weak : s.links) {
            if (auto link = weak.lock())
                link->close();
        }
    });
    s.thread.join();
}

std::uint16_t Balancer::port() const {
    return state_->port;
}

} // namespace relaytest
