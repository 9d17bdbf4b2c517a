#pragma once

// One HTTPS connection: the TLS handshake, then requests one after another until either side closes, or the
// hand-over to a WebSocket session when a receiver upgrades. The handshake and each whole request must arrive
// within the client timeout, which also ends connections that sit idle.

#include "connections.h"
#include "http_reading.h"
#include "server_state.h"
#include "tls_stream.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace relay {

class HTTPSession : public std::enable_shared_from_this<HTTPSession>, public Tracked {
public:
    HTTPSession(ServerState& state, TLSStream stream, ConnectionLimiter::Admission admission);
    void run();
    void drain() override;

private:
    enum class Phase { handshake, waiting, reading, handling, writing, closing };

    void armDeadline(std::chrono::steady_clock::duration after);
    void readHead();
    void onHead(boost::system::error_code error);
    void readBody();
    void onBody(boost::system::error_code error);
    void handleCall();
    void upgrade();
    void respond(HTTPAnswer answer, bool keepAlive);
    void refuse(unsigned status, const char* message, const char* retryAfter = nullptr);
    void lingerThenClose();
    void discard(std::shared_ptr<std::array<char, 4096>> sink);
    void closeNow();

    ServerState& state_;
    TLSStream stream_;
    ConnectionLimiter::Admission admission_;
    boost::asio::steady_timer deadline_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::optional<boost::beast::http::response<boost::beast::http::string_body>> response_;
    /// Refuses chunk extensions beyond a few bytes; the parser holds it by reference.
    ChunkHeaderCheck chunkHeader_;
    BodyBudget::Reservation body_;
    Phase phase_ = Phase::handshake;
    bool draining_ = false;
};

} // namespace relay
