#pragma once

// The test clients' calls over an io_context of their own, each with a deadline: shared by the HTTP, WebSocket and
// bare clients of relay_harness.h.

#include "relay_harness.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace relaytest::client_io {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Runs handlers until `done` or the deadline; false at the deadline or when nothing is left that could finish.
bool runUntil(net::io_context& io, const std::function<bool()>& done, Clock::time_point deadline);

// Starts one asynchronous operation and waits for it; at the deadline the socket is closed, which ends it.
template <class Start>
error_code runOperation(net::io_context& io, tcp::socket& socket, Clock::time_point deadline, Start start) {
    auto result = std::make_shared<std::optional<error_code>>();
    start([result](error_code ec, auto&&...) { *result = ec; });
    if (runUntil(
            io, [&] { return result->has_value(); }, deadline))
        return **result;
    error_code ignored;
    socket.close(ignored);
    runUntil(
        io, [&] { return result->has_value(); }, Clock::now() + 5s);
    return net::error::timed_out;
}

// Connects to the relay's port on 127.0.0.1, from `source` when it is not empty.
error_code connectSocket(net::io_context& io, tcp::socket& socket, std::uint16_t port, const std::string& source,
                         Clock::time_point deadline);

std::shared_ptr<ssl::context> clientContext(const std::filesystem::path& caFile);

/// The JSON in `text`, or a discarded value.
harbor::JSON parseJSON(std::string_view text);

} // namespace relaytest::client_io
