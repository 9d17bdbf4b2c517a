#include "relay_harness.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace relaytest {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------------------------------
// The relay process

RelayProcess::RelayProcess(const std::string& program, const std::vector<std::string>& arguments,
                           Milliseconds timeout) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec: the test process has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(pipeEnds[1], 2);
        // Client sockets of the test must not live on in the relay, or closing them would not reach it.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    ::close(devNull);
    if (pid_ < 0) {
        ::close(pipeEnds[0]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    errorPipe_ = pipeEnds[0];
    reader_ = std::thread([this] { readErrors(); });

    bool wantsMetrics = false;
    for (const auto& argument : arguments)
        wantsMetrics = wantsMetrics || argument == "--metrics";

    auto endpointAfter = [this](std::string_view prefix) -> std::optional<std::pair<std::string, std::uint16_t>> {
        auto at = errors_.find(prefix);
        if (at == std::string::npos)
            return std::nullopt;
        auto end = errors_.find('\n', at);
        if (end == std::string::npos)
            return std::nullopt;
        std::string endpoint = errors_.substr(at + prefix.size(), end - at - prefix.size());
        auto colon = endpoint.rfind(':');
        if (colon == std::string::npos)
            return std::nullopt;
        try {
            return std::pair{endpoint.substr(0, colon),
                             static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1)))};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };

    std::unique_lock lock(mutex_);
    bool ready = changed_.wait_for(lock, timeout, [&] {
        if (errorsEnded_)
            return true;
        auto listening = endpointAfter("murmelo-relay: listening on ");
        auto metrics = endpointAfter("murmelo-relay: metrics on ");
        if (!listening || (wantsMetrics && !metrics))
            return false;
        host_ = listening->first;
        port_ = listening->second;
        if (metrics)
            metricsPort_ = metrics->second;
        return true;
    });
    if (!ready || port_ == 0) {
        std::string written = errors_;
        lock.unlock();
        ::kill(pid_, SIGKILL);
        waitForExit(5s);
        throw std::runtime_error("the relay did not report its port; it wrote: " + written);
    }
}

RelayProcess::~RelayProcess() {
    if (!exitStatus_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (reader_.joinable())
        reader_.join();
    if (errorPipe_ >= 0)
        ::close(errorPipe_);
}

void RelayProcess::readErrors() {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(errorPipe_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
            errorsEnded_ = true;
            changed_.notify_all();
            return;
        }
        errors_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
}

void RelayProcess::signal(int number) const {
    if (!exitStatus_)
        ::kill(pid_, number);
}

std::optional<int> RelayProcess::waitForExit(Milliseconds timeout) {
    if (exitStatus_)
        return exitStatus_;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // The pipe ends with the process; collect the last lines before anyone reads them.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 2s, [this] { return errorsEnded_; });
            return exitStatus_;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::optional<int> RelayProcess::terminate(Milliseconds timeout) {
    signal(SIGTERM);
    auto status = waitForExit(timeout);
    if (!status) {
        ::kill(pid_, SIGKILL);
        waitForExit(5s);
        return std::nullopt;
    }
    return status;
}

std::string RelayProcess::errorOutput() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

bool RelayProcess::waitForErrorOutput(std::string_view text, Milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return errors_.find(text) != std::string::npos || errorsEnded_; }) &&
           errors_.find(text) != std::string::npos;
}

std::optional<std::size_t> RelayProcess::residentKiB() const {
    if (exitStatus_)
        return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return static_cast<std::size_t>(std::stoull(line.substr(6)));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Deadlines on one io_context

namespace {

// Runs handlers until `done` or the deadline; false at the deadline or when nothing is left that could finish.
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

template <class Stream>
HTTPReply exchange(net::io_context& io, Stream& stream, tcp::socket& socket, std::uint16_t port, const HTTPCall& call,
                   Clock::time_point deadline) {
    http::request<http::string_body> request;
    auto verb = http::string_to_verb(call.method);
    if (verb == http::verb::unknown)
        request.method_string(call.method);
    else
        request.method(verb);
    request.target(call.target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::connection, "close");
    if (call.bearer)
        request.set(http::field::authorization, "Bearer " + *call.bearer);
    for (const auto& [name, value] : call.headers)
        request.set(name, value);
    if (call.body) {
        request.set(http::field::content_type, call.contentType);
        request.body() = *call.body;
        request.prepare_payload();
    }

    HTTPReply reply;
    error_code written = runOperation(io, socket, deadline,
                                      [&](auto handler) { http::async_write(stream, request, std::move(handler)); });
    // A relay may answer early (413, 431) and stop reading: its answer is what counts, so read in any case.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    error_code read = runOperation(io, socket, deadline,
                                   [&](auto handler) { http::async_read(stream, buffer, parser, std::move(handler)); });
    if (parser.is_header_done() && (!read || read == ssl::error::stream_truncated || parser.is_done())) {
        const auto& response = parser.get();
        reply.status = static_cast<int>(response.result_int());
        reply.body = response.body();
        for (const auto& field : response)
            reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        return reply;
    }
    reply.error = (written ? "writing: " + written.message() + "; " : std::string()) + "reading: " + read.message();
    return reply;
}

} // namespace

HTTPCall request(std::string method, std::string target, std::optional<std::string> bearer,
                 std::optional<std::string> body) {
    HTTPCall call;
    call.method = std::move(method);
    call.target = std::move(target);
    call.bearer = std::move(bearer);
    call.body = std::move(body);
    return call;
}

std::string HTTPReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, beast::string_view(name.data(), name.size())))
            return value;
    }
    return {};
}

harbor::JSON HTTPReply::json() const {
    return parseJSON(body);
}

HTTPReply httpsRequest(const std::filesystem::path& caFile, std::uint16_t port, const HTTPCall& call) {
    net::io_context io;
    auto context = clientContext(caFile);
    beast::ssl_stream<beast::tcp_stream> stream(io, *context);
    stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    tcp::socket& socket = beast::get_lowest_layer(stream).socket();
    auto deadline = Clock::now() + call.timeout;
    HTTPReply reply;
    if (auto ec = connectSocket(io, socket, port, call.sourceAddress, deadline)) {
        reply.error = "connecting: " + ec.message();
        return reply;
    }
    if (auto ec = runOperation(io, socket, deadline, [&](auto handler) {
            stream.async_handshake(ssl::stream_base::client, std::move(handler));
        })) {
        reply.error = "TLS handshake: " + ec.message();
        return reply;
    }
    return exchange(io, stream, socket, port, call, deadline);
}

HTTPReply httpRequest(std::uint16_t port, const HTTPCall& call) {
    net::io_context io;
    beast::tcp_stream stream(io);
    tcp::socket& socket = stream.socket();
    auto deadline = Clock::now() + call.timeout;
    HTTPReply reply;
    if (auto ec = connectSocket(io, socket, port, call.sourceAddress, deadline)) {
        reply.error = "connecting: " + ec.message();
        return reply;
    }
    return exchange(io, stream, socket, port, call, deadline);
}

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

// ---------------------------------------------------------------------------------------------------------------
// Bare connections

struct RawConnection::State {
    using Stream = beast::ssl_stream<beast::tcp_stream>;

    net::io_context io;
    std::shared_ptr<ssl::context> tls;
    std::unique_ptr<Stream> stream;
    bool useTLS = false;
    bool reading = false;
    bool closed = false;
    std::string received;
    std::array<char, 4096> chunk{};

    tcp::socket& socket() { return beast::get_lowest_layer(*stream).socket(); }

    void startRead() {
        reading = true;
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
    auto deadline = Clock::now() + timeout;
    if (auto ec = connectSocket(s.io, s.socket(), port, sourceAddress, deadline))
        return "connecting: " + ec.message();
    if (!tls)
        return {};
    return startTLS(std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()));
}

std::string RawConnection::startTLS(Milliseconds timeout) {
    auto& s = *state_;
    s.useTLS = true;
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
    while (!s.closed) {
        if (!s.reading)
            s.startRead();
        if (!runUntil(
                s.io, [&] { return !s.reading; }, deadline))
            return s.closed;
    }
    return true;
}

const std::string& RawConnection::received() const {
    return state_->received;
}

int connectTCP(std::uint16_t port, const std::string& sourceAddress) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (!sourceAddress.empty()) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(port);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd wait{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&wait, 1, 3000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool peerClosed(int fd, Milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
        pollfd wait{fd, POLLIN | POLLRDHUP, 0};
        int ready = ::poll(&wait, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (wait.revents & (POLLRDHUP | POLLHUP | POLLERR))
            return true;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

std::string loopbackAddress(std::size_t index) {
    // Host parts 0 and 255 are left out; 127.0.0.1 is the address of clients that choose none.
    std::size_t third = index / 253;
    std::size_t fourth = 2 + index % 253;
    return "127." + std::to_string((third / 256) % 256) + "." + std::to_string(third % 256) + "." +
           std::to_string(fourth);
}

} // namespace relaytest
