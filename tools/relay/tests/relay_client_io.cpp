#include "relay_client_io.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace relaytest::client_io {

using namespace std::chrono_literals;

bool runUntil(net::io_context& io, const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
        auto now = Clock::now();
        if (now >= deadline)
            return false;
        if (io.stopped())
            io.restart();
        if (io.run_one_for(deadline - now) == 0 && io.stopped() && !done())
            return false;
    }
    return true;
}

error_code connectSocket(net::io_context& io, tcp::socket& socket, std::uint16_t port, const std::string& source,
                         Clock::time_point deadline) {
    error_code ec;
    socket.open(tcp::v4(), ec);
    if (ec)
        return ec;
    if (!source.empty()) {
        int on = 1;
        // Leaves the port to connect(), so that many connections from one address do not run out of ports.
        ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        socket.bind(tcp::endpoint(net::ip::make_address(source), 0), ec);
        if (ec)
            return ec;
    }
    tcp::endpoint relay(net::ip::make_address("127.0.0.1"), port);
    ec = runOperation(io, socket, deadline, [&](auto handler) { socket.async_connect(relay, std::move(handler)); });
    // A request goes out as several TLS records; without this, the last waits for the relay's delayed ack.
    if (!ec)
        socket.set_option(tcp::no_delay(true), ec);
    return ec;
}

std::shared_ptr<ssl::context> clientContext(const std::filesystem::path& caFile) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->load_verify_file(caFile.string());
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

harbor::JSON parseJSON(std::string_view text) {
    auto parsed = harbor::json::parse(text);
    return parsed ? std::move(*parsed) : harbor::JSON(harbor::JSON::value_t::discarded);
}

} // namespace relaytest::client_io
