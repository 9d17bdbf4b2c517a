// Bare connections to the relay, for the tests that speak to it byte by byte.
#include "relay_client_io.h"

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

namespace relaytest {

using namespace client_io;
namespace beast = boost::beast;

// ---------------------------------------------------------------------------------------------------------------
// Bare connections

struct RawConnection::State {
    using Stream = beast::ssl_stream<beast::tcp_stream>;

    // Every asynchronous step of this connection runs on this context, driven by runUntil or
    // runOperation, so nothing progresses between calls.
    net::io_context io;
    std::shared_ptr<ssl::context> tls;
    // The TLS stream is built even for plain connections; plain reads and writes go straight to
    // its lowest-layer socket, so socket() is always valid.
    std::unique_ptr<Stream> stream;
    bool useTLS = false;
    // True while a read is outstanding; waitClosed and the destructor wait for it to clear.
    bool reading = false;
    // Set once a read ends with any error, end of stream included; write refuses from then on.
    bool closed = false;
    std::string received;
    std::array<char, 4096> chunk{};

    tcp::socket& socket() { return beast::get_lowest_layer(*stream).socket(); }

    void startRead() {
        reading = true;
        // The bytes are appended before the error is checked, so anything the last read reported
        // arriving is kept in received.
        auto handler = [this](error_code ec, std::size_t n) {
            reading = false;
            received.append(chunk.data(), n);
            if (ec)
                closed = true;
        };
        if (useTLS)
            stream->async_read_some(net::buffer(chunk), handler);
        else
            socket().async_read_some(net::buffer(chunk), handler);
    }
};

RawConnection::RawConnection(std::filesystem::path caFile) : state_(std::make_unique<State>()) {
    state_->tls = clientContext(caFile);
    state_->stream = std::make_unique<State::Stream>(state_->io, *state_->tls);
}

// Closing the socket cancels a pending read; the context then runs for up to 2s so the handler,
// which captures this, finishes before State is destroyed.
RawConnection::~RawConnection() {
    auto& s = *state_;
    error_code ignored;
    s.socket().close(ignored);
    runUntil(
        s.io, [&] { return !s.reading; }, Clock::now() + 2s);
}

std::string RawConnection::open(std::uint16_t port, bool tls, const std::string& sourceAddress, Milliseconds timeout) {
    auto& s = *state_;
    s.useTLS = tls;
    // One deadline covers both connecting and the handshake: with a 1000ms timeout and a 300ms
    // connect, the handshake gets about 700ms.
    auto deadline = Clock::now() + timeout;
    if (auto ec = connectSocket(s.io, s.socket(), port, sourceAddress, deadline))
        return "connecting: " + ec.message();
    if (!tls)
        return {};
    return startTLS(std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()));
}

// Can follow a plain open to upgrade the same socket; useTLS is set first so later reads and
// writes go through the TLS layer.
std::string RawConnection::startTLS(Milliseconds timeout) {
    auto& s = *state_;
    s.useTLS = true;
    // The server certificate must carry the name 127.0.0.1.
    s.stream->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    if (auto ec = runOperation(s.io, s.socket(), Clock::now() + timeout, [&](auto handler) {
            s.stream->async_handshake(ssl::stream_base::client, std::move(handler));
        }))
        return "TLS handshake: " + ec.message();
    return {};
}

bool RawConnection::write(std::string_view bytes, Milliseconds timeout) {
    auto& s = *state_;
    if (s.closed)
        return false;
    auto deadline = Clock::now() + timeout;
    // The buffer points into the caller's bytes without copying them, which holds because
    // runOperation finishes before write returns.
    auto buffer = net::buffer(bytes.data(), bytes.size());
    error_code ec = s.useTLS
                        ? runOperation(s.io, s.socket(), deadline,
                                       [&](auto handler) { net::async_write(*s.stream, buffer, std::move(handler)); })
                        : runOperation(s.io, s.socket(), deadline,
                                       [&](auto handler) { net::async_write(s.socket(), buffer, std::move(handler)); });
    return !ec;
}

bool RawConnection::waitClosed(Milliseconds timeout) {
    auto& s = *state_;
    auto deadline = Clock::now() + timeout;
    // Each pass starts a read if none is pending and runs until it completes; data keeps the loop
    // going, an error sets closed and ends it.
    while (!s.closed) {
        if (!s.reading)
            s.startRead();
        // On timeout the read stays pending, so a later call waits on it instead of starting a
        // second one.
        if (!runUntil(
                s.io, [&] { return !s.reading; }, deadline))
            return s.closed;
    }
    return true;
}

const std::string& RawConnection::received() const {
    return state_->received;
}

} // namespace relaytest
