// The WebSocket client of the relay's tests: the desktop's side of a connection.
#include "relay_client_io.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace relaytest {

using namespace client_io;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// ---------------------------------------------------------------------------------------------------------------
// WebSocket client

harbor::JSON Frame::json() const {
    if (kind != Kind::text)
        return harbor::JSON(harbor::JSON::value_t::discarded);
    return parseJSON(data);
}

std::string Frame::type() const {
    auto object = json();
    if (object.is_object() && object.contains("type") && object["type"].is_string())
        return object["type"].get<std::string>();
    return {};
}

std::string Frame::describe() const {
    switch (kind) {
    case Kind::text:
        return "text frame: " + data.substr(0, 300);
    case Kind::binary:
        return "binary frame of " + std::to_string(data.size()) + " bytes";
    case Kind::closed:
        return "closed with code " + std::to_string(closeCode) + " and reason \"" + data + "\"";
    case Kind::timedOut:
        return "nothing within the deadline";
    case Kind::failed:
        return "failed: " + data;
    }
    return {};
}

struct SocketClient::State {
    using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    std::filesystem::path caFile;
    net::io_context io;
    std::shared_ptr<ssl::context> tls;
    std::unique_ptr<Stream> ws;
    beast::flat_buffer buffer;
    std::deque<Frame> frames;
    bool reading = false;
    bool writing = false;
    bool ended = false; ///< closed or failed: nothing more can be read
    bool open = false;

    tcp::socket& socket() { return beast::get_lowest_layer(*ws).socket(); }

    void startRead() {
        reading = true;
        ws->async_read(buffer, [this](error_code ec, std::size_t) {
            reading = false;
            Frame frame;
            if (!ec) {
                frame.kind = ws->got_text() ? Frame::Kind::text : Frame::Kind::binary;
                frame.data = beast::buffers_to_string(buffer.data());
                buffer.consume(buffer.size());
            } else if (ec == websocket::error::closed) {
                frame.kind = Frame::Kind::closed;
                frame.closeCode = static_cast<std::uint16_t>(ws->reason().code);
                frame.data = std::string(ws->reason().reason.c_str());
                ended = true;
                open = false;
            } else {
                frame.kind = Frame::Kind::failed;
                frame.data = ec.message();
                ended = true;
                open = false;
            }
            frames.push_back(std::move(frame));
        });
    }

    void abandon() {
        if (!ws)
            return;
        error_code ignored;
        socket().close(ignored);
        runUntil(
            io, [this] { return !reading && !writing; }, Clock::now() + 2s);
        open = false;
    }

    bool write(std::string_view data, bool asText, bool whole, Milliseconds timeout) {
        if (!ws || !open)
            return false;
        ws->text(asText);
        ws->auto_fragment(!whole);
        std::optional<error_code> result;
        writing = true;
        ws->async_write(net::buffer(data.data(), data.size()), [&](error_code ec, std::size_t) {
            writing = false;
            result = ec;
        });
        if (!runUntil(
                io, [&] { return result.has_value(); }, Clock::now() + timeout)) {
            abandon();
            return false;
        }
        return !*result;
    }
};

SocketClient::SocketClient(std::filesystem::path caFile) : state_(std::make_unique<State>()) {
    state_->caFile = std::move(caFile);
    state_->tls = clientContext(state_->caFile);
}

SocketClient::~SocketClient() {
    state_->abandon();
}

Handshake SocketClient::connect(std::uint16_t port, const std::string& target, const Headers& headers,
                                const std::string& sourceAddress, Milliseconds timeout) {
    auto& s = *state_;
    s.abandon();
    s.frames.clear();
    s.buffer.consume(s.buffer.size());
    s.ended = false;
    s.ws = std::make_unique<State::Stream>(s.io, *s.tls);
    s.ws->next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    s.ws->read_message_max(64 * 1024 * 1024);
    s.ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers)
            request.set(name, value);
    }));

    auto deadline = Clock::now() + timeout;
    Handshake result;
    auto failed = [&](const char* stage, error_code ec) {
        result.stage = stage;
        result.timedOut = ec == net::error::timed_out;
        result.error = ec.message();
        s.ended = true;
        return result;
    };
    if (auto ec = connectSocket(s.io, s.socket(), port, sourceAddress, deadline))
        return failed("tcp", ec);
    if (auto ec = runOperation(s.io, s.socket(), deadline, [&](auto handler) {
            s.ws->next_layer().async_handshake(ssl::stream_base::client, std::move(handler));
        }))
        return failed("tls", ec);
    websocket::response_type response;
    std::string host = "127.0.0.1:" + std::to_string(port);
    auto ec = runOperation(s.io, s.socket(), deadline,
                           [&](auto handler) { s.ws->async_handshake(response, host, target, std::move(handler)); });
    result.status = static_cast<int>(response.result_int());
    if (ec)
        return failed("websocket", ec);
    result.accepted = true;
    s.open = true;
    return result;
}

bool SocketClient::sendText(std::string_view text, Milliseconds timeout) {
    return state_->write(text, true, false, timeout);
}

bool SocketClient::sendBinary(std::string_view data, Milliseconds timeout) {
    return state_->write(data, false, false, timeout);
}

bool SocketClient::sendWhole(std::string_view text, Milliseconds timeout) {
    return state_->write(text, true, true, timeout);
}

Frame SocketClient::read(Milliseconds timeout) {
    auto& s = *state_;
    if (s.frames.empty() && !s.ended && s.ws && !s.reading)
        s.startRead();
    if (s.frames.empty() && s.reading)
        runUntil(
            s.io, [&] { return !s.frames.empty(); }, Clock::now() + timeout);
    if (s.frames.empty()) {
        Frame nothing;
        nothing.kind = s.reading ? Frame::Kind::timedOut : Frame::Kind::failed;
        if (!s.reading)
            nothing.data = "the connection has ended";
        return nothing;
    }
    Frame frame = std::move(s.frames.front());
    s.frames.pop_front();
    return frame;
}

Frame SocketClient::readType(std::string_view type, Milliseconds timeout, std::vector<Frame>* skipped) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
        Frame frame = read(std::max(left, Milliseconds(0)));
        if (frame.kind != Frame::Kind::text && frame.kind != Frame::Kind::binary)
            return frame;
        if (frame.type() == type)
            return frame;
        if (skipped)
            skipped->push_back(std::move(frame));
    }
}

bool SocketClient::staysQuiet(Milliseconds quiet, Frame* arrived) {
    auto deadline = Clock::now() + quiet;
    for (;;) {
        auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
        Frame frame = read(std::max(left, Milliseconds(0)));
        if (frame.kind == Frame::Kind::timedOut)
            return true;
        if (frame.isText("pong"))
            continue;
        if (arrived)
            *arrived = std::move(frame);
        return false;
    }
}

void SocketClient::close(Milliseconds timeout) {
    auto& s = *state_;
    if (!s.ws || !s.open)
        return;
    std::optional<error_code> closed;
    s.writing = true;
    s.ws->async_close(websocket::close_code::normal, [&](error_code ec) {
        s.writing = false;
        closed = ec;
    });
    runUntil(
        s.io, [&] { return closed.has_value(); }, Clock::now() + timeout);
    s.abandon();
    s.ended = true;
}

bool SocketClient::isOpen() const {
    return state_->open;
}

bool answersPing(SocketClient& socket, Milliseconds timeout) {
    if (!socket.sendText("ping"))
        return false;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
        Frame frame = socket.read(std::max(left, Milliseconds(0)));
        if (frame.isText("pong"))
            return true;
        if (frame.kind != Frame::Kind::text && frame.kind != Frame::Kind::binary)
            return false;
    }
}

} // namespace relaytest
