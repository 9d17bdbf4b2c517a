#pragma once

// TLS on a TCP socket, as an Asio stream Beast can run HTTP and WebSocket on. OpenSSL reads and writes the
// socket itself (non-blocking) and the stream waits for readiness in between, so a connection holds no
// buffers of its own: with SSL_MODE_RELEASE_BUFFERS an idle connection costs little more than OpenSSL's
// session state, which is what lets one process hold tens of thousands of idle receivers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace relay {

namespace net = boost::asio;
using tcp = net::ip::tcp;

/// The server's certificate chain and key, shared by every connection made while it is current.
class TLSContext {
public:
    /// Reads the PEM chain and key and checks that they match. Throws std::runtime_error naming the file and
    /// the reason.
    static std::shared_ptr<TLSContext> load(const std::string& certificateFile, const std::string& keyFile);
    ~TLSContext();
    TLSContext(const TLSContext&) = delete;
    TLSContext& operator=(const TLSContext&) = delete;

    SSL_CTX* native() const { return context_; }

private:
    explicit TLSContext(SSL_CTX* context) : context_(context) {}
    SSL_CTX* context_;
};

class TLSStream {
public:
    using executor_type = net::any_io_executor;

    /// Takes over an accepted socket as the server side of a TLS connection. Throws std::bad_alloc when
    /// OpenSSL cannot make the connection's state.
    TLSStream(tcp::socket socket, const TLSContext& context);
    TLSStream(TLSStream&& other) noexcept;
    TLSStream& operator=(TLSStream&&) = delete;
    ~TLSStream();

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& socket() { return socket_; }
    bool isOpen() const { return socket_.is_open(); }

    /// Closes the socket now; operations under way end with operation_aborted.
    void close();
    /// Sends the TLS close alert if the socket takes it without waiting; the socket stays open.
    void closeNotify();
    /// closeNotify, then closes.
    void shutdown();

    template <class Handler> auto async_handshake(Handler&& handler);
    template <class MutableBufferSequence, class Handler>
    auto async_read_some(const MutableBufferSequence& buffers, Handler&& handler);
    template <class ConstBufferSequence, class Handler>
    auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler);

    /// Beast closes the lowest layer with this on a WebSocket timeout.
    friend void beast_close_socket(TLSStream& stream) { stream.close(); }

    /// One try of an OpenSSL call: finished (with bytes or an error), or waiting for the socket.
    struct Attempt {
        enum class Want { nothing, read, write };
        Want want = Want::nothing;
        boost::system::error_code error;
        std::size_t bytes = 0;
    };
    Attempt tryHandshake();
    Attempt tryRead(void* data, std::size_t size);
    Attempt tryWrite(const void* data, std::size_t size);

private:
    Attempt judge(int result, std::size_t bytes);

    tcp::socket socket_;
    SSL* ssl_;
};

namespace detail {

// Repeats `step` until OpenSSL needs nothing more from the socket, waiting for readiness in between. A first
// try that finishes at once completes through post, as Asio expects of every operation.
template <class Handler, class Step, bool carriesBytes>
class TLSOperation : public boost::beast::async_base<Handler, net::any_io_executor> {
public:
    TLSOperation(Handler&& handler, TLSStream& stream, Step step)
        : boost::beast::async_base<Handler, net::any_io_executor>(std::move(handler), stream.get_executor()),
          stream_(stream), step_(std::move(step)) {
        (*this)({}, false);
    }

    void operator()(boost::system::error_code error, bool continuation = true) {
        if (!error && !stream_.isOpen())
            error = net::error::operation_aborted;
        if (error)
            return finish(continuation, error, 0);
        TLSStream::Attempt attempt = step_(stream_);
        switch (attempt.want) {
        case TLSStream::Attempt::Want::read:
            return stream_.socket().async_wait(tcp::socket::wait_read, std::move(*this));
        case TLSStream::Attempt::Want::write:
            return stream_.socket().async_wait(tcp::socket::wait_write, std::move(*this));
        case TLSStream::Attempt::Want::nothing:
            break;
        }
        finish(continuation, attempt.error, attempt.bytes);
    }

private:
    void finish(bool continuation, boost::system::error_code error, std::size_t bytes) {
        if constexpr (carriesBytes)
            this->complete(continuation, error, bytes);
        else
            this->complete(continuation, error);
    }

    TLSStream& stream_;
    Step step_;
};

struct HandshakeStep {
    TLSStream::Attempt operator()(TLSStream& stream) { return stream.tryHandshake(); }
};

struct ReadStep {
    net::mutable_buffer buffer;
    TLSStream::Attempt operator()(TLSStream& stream) {
        if (buffer.size() == 0)
            return {};
        return stream.tryRead(buffer.data(), buffer.size());
    }
};

// One TLS record per write where the caller gives several buffers (a WebSocket header and its payload):
// they are joined first, up to a record's size. The joined copy lives as long as the operation, so a retry
// hands OpenSSL the same bytes.
struct WriteStep {
    net::const_buffer buffer;
    std::vector<char> joined;
    TLSStream::Attempt operator()(TLSStream& stream) {
        if (buffer.size() == 0)
            return {};
        return stream.tryWrite(buffer.data(), buffer.size());
    }
};

inline constexpr std::size_t recordSize = 16 * 1024;

template <class ConstBufferSequence> WriteStep makeWriteStep(const ConstBufferSequence& buffers) {
    WriteStep step;
    auto begin = net::buffer_sequence_begin(buffers);
    auto end = net::buffer_sequence_end(buffers);
    auto first = begin;
    while (first != end && net::const_buffer(*first).size() == 0)
        ++first;
    if (first == end)
        return step;
    net::const_buffer head(*first);
    std::size_t total = net::buffer_size(buffers);
    if (head.size() >= total || head.size() >= recordSize) {
        step.buffer = head;
        return step;
    }
    step.joined.resize(std::min(total, recordSize));
    net::buffer_copy(net::buffer(step.joined), buffers);
    step.buffer = net::buffer(step.joined);
    return step;
}

} // namespace detail

template <class Handler> auto TLSStream::async_handshake(Handler&& handler) {
    return net::async_initiate<Handler, void(boost::system::error_code)>(
        [this](auto&& completion) {
            using Completion = std::decay_t<decltype(completion)>;
            detail::TLSOperation<Completion, detail::HandshakeStep, false>(std::move(completion), *this, {});
        },
        handler);
}

template <class MutableBufferSequence, class Handler>
auto TLSStream::async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    net::mutable_buffer first;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        net::mutable_buffer buffer(*it);
        if (buffer.size() > 0) {
            first = buffer;
            break;
        }
    }
    return net::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto&& completion, net::mutable_buffer buffer) {
            using Completion = std::decay_t<decltype(completion)>;
            detail::TLSOperation<Completion, detail::ReadStep, true>(std::move(completion), *this,
                                                                     detail::ReadStep{buffer});
        },
        handler, first);
}

template <class ConstBufferSequence, class Handler>
auto TLSStream::async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto&& completion, detail::WriteStep step) {
            using Completion = std::decay_t<decltype(completion)>;
            detail::TLSOperation<Completion, detail::WriteStep, true>(std::move(completion), *this, std::move(step));
        },
        handler, detail::makeWriteStep(buffers));
}

// What Beast's WebSocket stream calls to end the connection under it once the close handshake is done.
void teardown(boost::beast::role_type role, TLSStream& stream, boost::system::error_code& error);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, TLSStream& stream, TeardownHandler&& handler) {
    stream.shutdown();
    net::post(stream.get_executor(),
              boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler), boost::system::error_code()));
}

} // namespace relay
