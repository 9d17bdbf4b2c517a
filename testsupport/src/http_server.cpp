/*
 * Runs a loopback HTTP/1.1 test server. One acceptor thread polls the listening socket and starts
 * a worker thread per connection. Each worker, after a TLS handshake when configured, reads one
 * request, records it under mutex_, asks the handler for a Reply and carries it out. The eventfd
 * wake_ is watched by every poll, so one write to it in the destructor ends the acceptor and every
 * worker wherever it waits. After each change to the request list or the counters, changed_ is
 * notified so that the waitFor methods see it.
 */
#include "testsupport/http_server.h"

#include "testsupport/test_ca.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace {

// Limits that drop a connection unanswered: a line still lacking its CRLF after more than 64 KiB
// of unconsumed bytes, or a body over 64 MiB, whether declared or summed over chunks.
constexpr std::size_t maxHeaderBytes = 64 * 1024;
constexpr std::size_t maxBodyBytes = 64 * 1024 * 1024;

// Case-insensitive ASCII equality. The cast to unsigned char keeps std::tolower defined for bytes
// above 127.
bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips only spaces and tabs, the whitespace that may surround a header value.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A status not listed still gets the phrase "Status", so the status line keeps its three parts.
const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 413:
        return "Content Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The deleter for the type-erased SSL_CTX held in tlsContext_.
void freeContext(void* context) {
    SSL_CTX_free(static_cast<SSL_CTX*>(context));
}

// Builds a server context from the test CA's PEM strings, read through memory BIOs, and accepts
// TLS 1.2 and later. SSL_CTX_check_private_key confirms that the key matches the certificate
// before any client connects.
std::shared_ptr<void> makeTLSContext(const TestCA& ca) {
    std::shared_ptr<void> context(SSL_CTX_new(TLS_server_method()), freeContext);
    auto* ctx = static_cast<SSL_CTX*>(context.get());
    if (!ctx)
        throw std::runtime_error("test server: SSL_CTX_new failed");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);

    std::unique_ptr<BIO, decltype(&BIO_free)> certificateBio(
        BIO_new_mem_buf(ca.serverCertificatePEM().data(), static_cast<int>(ca.serverCertificatePEM().size())),
        BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(ca.serverKeyPEM().data(), static_cast<int>(ca.serverKeyPEM().size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!certificate || !key || SSL_CTX_use_certificate(ctx, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        throw std::runtime_error("test server: cannot use the test CA's server certificate");
    return context;
}

} // namespace

// Linear scan in arrival order, so the first of several same-named headers wins.
std::string ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (sameText(key, name))
            return value;
    return {};
}

bool ReceivedRequest::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return sameText(header.first, name); });
}

// One accepted socket, non-blocking, plain or TLS. Every wait also watches the server's wake-up descriptor so
// that stopping the server ends every connection, whatever it is waiting for.
struct HTTPServer::Connection {
    int fd = -1;
    int wake = -1;
    SSL* ssl = nullptr;
    std::string buffer; // bytes read and not yet consumed
    std::size_t position = 0;

    // ready: the socket has the requested event. stopped: the wake descriptor fired or poll
    // failed. timedOut: the limit passed.
    enum class Wait { ready, stopped, timedOut };

    ~Connection() {
        if (ssl) {
            SSL_shutdown(ssl); // one attempt at close_notify; the socket goes next anyway
            SSL_free(ssl);
        }
        if (fd >= 0)
            ::close(fd);
    }

    // timeout < 0: no limit.
    Wait wait(short events, int timeoutMs) const {
        for (;;) {
            pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
            int n = ::poll(fds, 2, timeoutMs);
            // An interrupted poll restarts with the full timeout again.
            if (n < 0 && errno == EINTR)
                continue;
            // The wake descriptor is checked first, so a stop wins even when data is also waiting.
            if (n < 0 || fds[1].revents)
                return Wait::stopped;
            return n == 0 ? Wait::timedOut : Wait::ready;
        }
    }

    // One non-blocking attempt. Returns bytes read (> 0), 0 when the peer closed, -1 on failure, or -2 when it
    // would block, with the events to wait for in `waitFor`.
    long tryRead(char* into, std::size_t size, short& waitFor) {
        if (!ssl) {
            ssize_t n = ::recv(fd, into, size, 0);
            if (n >= 0)
                return n;
            waitFor = POLLIN;
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -2 : -1;
        }
        // Clearing OpenSSL's error queue lets SSL_get_error judge only this call.
        ERR_clear_error();
        // SSL_read takes an int, so one read is capped at 2^30 bytes.
        int n = SSL_read(ssl, into, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (n > 0)
            return n;
        switch (SSL_get_error(ssl, n)) {
        case SSL_ERROR_WANT_READ:
            waitFor = POLLIN;
            return -2;
        case SSL_ERROR_WANT_WRITE:
            waitFor = POLLOUT;
            return -2;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        default:
            return -1;
        }
    }

    // Blocks until some bytes arrive; false when the peer closed, the read failed or the server stops.
    bool readMore() {
        char chunk[16384];
        for (;;) {
            short waitFor = POLLIN;
            long n = tryRead(chunk, sizeof chunk, waitFor);
            if (n > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            // -2 means wait for the event tryRead asked for and retry. A result of 0 or -1, or any
            // wait outcome other than ready, ends the read.
            if (n != -2 || wait(waitFor, -1) != Wait::ready)
                return false;
        }
    }

    bool writeAll(std::string_view data) {
        while (!data.empty()) {
            short waitFor = POLLOUT;
            long written;
            if (!ssl) {
                ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return false;
                // A would-block or interrupted send counts as zero bytes written, which leads to
                // the wait below.
                written = n < 0 ? 0 : n;
            } else {
                ERR_clear_error();
                int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
                if (n > 0) {
                    written = n;
                } else {
                    int error = SSL_get_error(ssl, n);
                    // TLS may need to read before it can write, so the wait switches to POLLIN.
                    if (error == SSL_ERROR_WANT_READ)
                        waitFor = POLLIN;
                    else if (error != SSL_ERROR_WANT_WRITE)
                        return false;
                    written = 0;
                }
            }
            data.remove_prefix(static_cast<std::size_t>(written));
            // Waits only when nothing went out; after a partial write, the loop goes straight back
            // with the rest.
            if (written == 0 && wait(waitFor, -1) != Wait::ready)
                return false;
        }
        return true;
    }

    // Repeats SSL_accept on the non-blocking socket, waiting in whichever direction OpenSSL asks
    // for, until it completes, fails or the server stops.
    bool handshake() {
        for (;;) {
            ERR_clear_error();
            int n = SSL_accept(ssl);
            if (n == 1)
                return true;
            int error = SSL_get_error(ssl, n);
            short waitFor;
            if (error == SSL_ERROR_WANT_READ)
                waitFor = POLLIN;
            else if (error == SSL_ERROR_WANT_WRITE)
                waitFor = POLLOUT;
            else
                return false; // for example the client refused our certificate
            if (wait(waitFor, -1) != Wait::ready)
                return false;
        }
    }

    // The next line (without CRLF), reading as needed; nothing when the connection ends first.
    std::optional<std::string> line() {
        for (;;) {
            // The search starts at position. Consumed bytes stay in buffer; position only moves
            // past them.
            auto end = buffer.find("\r\n", position);
            if (end != std::string::npos) {
                std::string result = buffer.substr(position, end - position);
                position = end + 2;
                return result;
            }
            // A line whose unconsumed bytes exceed maxHeaderBytes with no CRLF ends the connection
            // instead of reading further.
            if (buffer.size() - position > maxHeaderBytes || !readMore())
                return std::nullopt;
        }
    }

    // Returns exactly count bytes from position, reading until that many are buffered; returns
    // nothing if the connection ends first.
    std::optional<std::string> take(std::size_t count) {
        while (buffer.size() - position < count)
            if (!readMore())
                return std::nullopt;
        std::string result = buffer.substr(position, count);
        position += count;
        return result;
    }

    enum class Watch { elapsed, clientClosed, stopped };

    // Holds the connection open for `timeoutMs` (< 0: until something happens), noticing the client going away.
    // Anything the client sends meanwhile is read and dropped.
    Watch watch(int timeoutMs) {
        // until is used only when timeoutMs is 0 or more. Each pass recomputes what is left,
        // clamped at 0: with a 500 ms delay and 200 ms spent, the next poll waits 300 ms.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char scratch[4096];
        for (;;) {
            int left = -1;
            if (timeoutMs >= 0) {
                auto remaining =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                left = static_cast<int>(std::max<std::int64_t>(0, remaining.count()));
            }
            short waitFor = POLLIN;
            switch (wait(waitFor, left)) {
            case Wait::stopped:
                return Watch::stopped;
            case Wait::timedOut:
                return Watch::elapsed;
            case Wait::ready:
                break;
            }
            long n = tryRead(scratch, sizeof scratch, waitFor);
            // Bytes the client sends are discarded. Only end of stream or a read failure counts as
            // the client closing; -2 loops back to wait again.
            if (n == 0 || n == -1)
                return Watch::clientClosed;
        }
    }
};

HTTPServer::HTTPServer(Handler handler, const TestCA* tls) : handler_(std::move(handler)) {
    // A client that goes away mid-reply would otherwise kill the test process from inside SSL_write.
    ::signal(SIGPIPE, SIG_IGN);
    if (tls)
        tlsContext_ = makeTLSContext(*tls);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0)
        throwErrno("socket");
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back into address.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is saved first because close could overwrite it.
        int saved = errno;
        ::close(listener_);
        throw std::system_error(saved, std::generic_category(), "listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        int saved = errno;
        ::close(listener_);
        throw std::system_error(saved, std::generic_category(), "eventfd");
    }
    // Listening already: a client may connect as soon as the constructor returns, the backlog holds it.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

HTTPServer::~HTTPServer() {
    std::uint64_t one = 1;
    // Never read, so it stays readable and every poll on it wakes, now and later.
    [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof one);
    // The acceptor is joined first, so no new worker joins the list while it is walked.
    acceptor_.join();
    for (auto& worker : workers_)
        if (worker.thread.joinable())
            worker.thread.join();
    ::close(listener_);
    ::close(wake_);
}

std::string HTTPServer::url(std::string_view path) const {
    return std::string(tlsContext_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> HTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HTTPServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t HTTPServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::size_t HTTPServer::clientClosed() const {
    std::lock_guard lock(mutex_);
    return clientClosed_;
}

bool HTTPServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate returns the predicate's final value, so it is true at once if the
    // count was reached before the call.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool HTTPServer::waitForClientClosed(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return clientClosed_ >= count; });
}

// Moves finished workers out under the lock, then joins them outside it. Splicing a std::list node
// keeps the iterator its thread captured valid until the node goes with finished.
void HTTPServer::reapFinished() {
    std::list<Worker> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (it->done)
                finished.splice(finished.end(), workers_, it);
            it = next;
        }
    }
    for (auto& worker : finished)
        if (worker.thread.joinable())
            worker.thread.join();
}

void HTTPServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        // A failed accept is ignored, and the loop polls again.
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        // Joining finished threads here keeps workers_ from growing with every connection in a
        // long test.
        reapFinished();
        std::list<Worker>::iterator worker;
        {
            std::lock_guard lock(mutex_);
            ++connections_;
            // The Worker node exists before its thread does. The thread captures the node's
            // iterator to mark itself done.
            worker = workers_.emplace(workers_.end());
        }
        changed_.notify_all();
        worker->thread = std::thread([this, fd, worker] {
            Connection connection;
            connection.fd = fd;
            connection.wake = wake_;
            serve(connection);
            // done is set under the mutex after serve returns. The Connection, declared earlier,
            // is destroyed after the lock is released, and its destructor closes the socket.
            std::lock_guard lock(mutex_);
            worker->done = true;
        });
    }
}

void HTTPServer::serve(Connection& connection) {
    // With TLS, a failed set-up or handshake ends the connection before anything is recorded.
    if (tlsContext_) {
        connection.ssl = SSL_new(static_cast<SSL_CTX*>(tlsContext_.get()));
        if (!connection.ssl || SSL_set_fd(connection.ssl, connection.fd) != 1 || !connection.handshake())
            return;
    }

    ReceivedRequest request;
    auto requestLine = connection.line();
    if (!requestLine)
        return;
    // The request line splits at its first two spaces: "GET /v2/x?y=1 HTTP/1.1" gives method "GET"
    // and target "/v2/x?y=1". Without two spaces, the connection is dropped and nothing is
    // recorded.
    auto firstSpace = requestLine->find(' ');
    auto secondSpace = requestLine->find(' ', firstSpace == std::string::npos ? firstSpace : firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos)
        return;
    request.method = requestLine->substr(0, firstSpace);
    request.target = requestLine->substr(firstSpace + 1, secondSpace - firstSpace - 1);
    for (;;) {
        auto headerLine = connection.line();
        if (!headerLine)
            return;
        if (headerLine->empty())
            break;
        auto colon = headerLine->find(':');
        if (colon == std::string::npos)
            return;
        // Names are kept as sent, and values lose surrounding spaces and tabs. A header line
        // without a colon drops the connection unrecorded.
        request.headers.emplace_back(headerLine->substr(0, colon),
                                     std::string(trim(std::string_view(*headerLine).substr(colon + 1))));
    }

    bool chunked = sameText(request.header("Transfer-Encoding"), "chunked");
    std::string lengthText = request.header("Content-Length");
    // A Content-Length of "0" counts as no body, so no 100 Continue is sent for it.
    bool hasBody = chunked || (!lengthText.empty() && lengthText != "0");
    if (hasBody && sameText(request.header("Expect"), "100-continue") &&
        !connection.writeAll("HTTP/1.1 100 Continue\r\n\r\n"))
        return;
    if (chunked) {
        for (;;) {
            auto sizeLine = connection.line();
            if (!sizeLine)
                return;
            // Chunk sizes are read as hexadecimal.
            std::size_t size = std::strtoull(sizeLine->c_str(), nullptr, 16);
            if (size > maxBodyBytes || request.body.size() + size > maxBodyBytes)
                return;
            if (size == 0) {
                for (;;) { // trailers, up to the empty line
                    auto trailer = connection.line();
                    if (!trailer)
                        return;
                    if (trailer->empty())
                        break;
                }
                break;
            }
            // Each chunk's data is followed by CRLF, so size + 2 bytes are taken and only the
            // first size bytes kept: a chunk of size 5 carrying hello plus CRLF adds "hello".
            auto data = connection.take(size + 2);
            if (!data)
                return;
            request.body.append(*data, 0, size);
        }
    } else if (!lengthText.empty()) {
        std::size_t length = std::strtoull(lengthText.c_str(), nullptr, 10);
        if (length > maxBodyBytes)
            return;
        auto data = connection.take(length);
        if (!data)
            return;
        request.body = std::move(*data);
    }

    {
        std::lock_guard lock(mutex_);
        // The request is recorded before the handler runs, so waitForRequests can return while the
        // handler is still working on it.
        requests_.push_back(request);
    }
    changed_.notify_all();

    Reply reply;
    try {
        // A throwing handler becomes a 500 reply instead of escaping the worker thread, where an
        // uncaught exception would end the process.
        reply = handler_(request);
    } catch (...) {
        reply = Reply::answer(500, "handler threw");
    }

    auto noteClientClosed = [&] {
        {
            std::lock_guard lock(mutex_);
            ++clientClosed_;
        }
        changed_.notify_all();
    };
    // The delay is spent watching the connection. If the client closes meanwhile, that is counted
    // and no reply is sent; a server stop also ends the connection unanswered.
    if (reply.delay.count() > 0) {
        auto watched = connection.watch(static_cast<int>(reply.delay.count()));
        if (watched == Connection::Watch::clientClosed)
            noteClientClosed();
        if (watched != Connection::Watch::elapsed)
            return;
    }

    switch (reply.action) {
    // Holds the connection until the client closes it or the server stops; only the client's close
    // is counted.
    case Reply::Action::neverAnswer:
        if (connection.watch(-1) == Connection::Watch::clientClosed)
            noteClientClosed();
        return;
    case Reply::Action::closeUnanswered:
        return;
    case Reply::Action::raw:
        connection.writeAll(reply.body);
        return;
    case Reply::Action::answer:
        break;
    }

    // 1xx, 204 and 304 carry no body and no length; HEAD gets the length of the body it does not get.
    bool bodyless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    bool sendBody = !bodyless && request.method != "HEAD";
    // If the handler sets its own Content-Length or Transfer-Encoding, neither is added.
    bool framed = std::any_of(reply.headers.begin(), reply.headers.end(), [](const auto& header) {
        return sameText(header.first, "Content-Length") || sameText(header.first, "Transfer-Encoding");
    });
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    if (!framed && !bodyless)
        head += reply.chunkSize ? std::string("Transfer-Encoding: chunked\r\n")
                                : "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    // Without chunking, head and body go out in one write. HEAD and bodyless replies send the head
    // alone.
    if (!sendBody || reply.chunkSize == 0) {
        connection.writeAll(sendBody ? head + reply.body : head);
        return;
    }
    if (!connection.writeAll(head))
        return;
    char size[32];
    // Chunk sizes are written in hex: a 10-byte body with chunkSize 4 goes out as chunks of 4, 4
    // and 2 bytes, each followed by CRLF.
    for (std::size_t offset = 0; offset < reply.body.size(); offset += reply.chunkSize) {
        std::size_t count = std::min(reply.chunkSize, reply.body.size() - offset);
        std::snprintf(size, sizeof size, "%zx\r\n", count);
        if (!connection.writeAll(size) || !connection.writeAll(std::string_view(reply.body).substr(offset, count)) ||
            !connection.writeAll("\r\n"))
            return;
    }
    // The zero-length chunk, followed by an empty trailer section, ends the body.
    connection.writeAll("0\r\n\r\n");
}

} // namespace testsupport
