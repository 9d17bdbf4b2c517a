#pragma once

// A small HTTP/1.1 server on loopback for tests and benchmarks: one request per connection, each connection on
// a thread of its own, scripted by a handler, recording what it received.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class TestCA;

/// One request as the server read it. A chunked body is recorded decoded; the headers are as they arrived.
struct ReceivedRequest {
    std::string method;
    std::string target; ///< the request target as sent, for example "/v2/dictate?x=1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /// The first value of header `name`, compared without regard to case; empty when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

/// What the server does with a request.
struct Reply {
    enum class Action {
        answer,          ///< write status, headers and body, then close
        neverAnswer,     ///< keep the connection open and silent until the client closes it or the server stops
        closeUnanswered, ///< close the connection without writing anything
        raw,             ///< write `body` verbatim (no status line, no headers), then close
    };

    Action action = Action::answer;
    int status = 200;
    /// Extra headers. Content-Length is added unless given here (or Transfer-Encoding is); "Connection: close"
    /// is always added.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// A pause before the reply is written (the connection is watched meanwhile, see clientClosed()).
    std::chrono::milliseconds delay{0};
    /// Answer with a chunked body (no Content-Length), in chunks of this many bytes; 0 for Content-Length.
    std::size_t chunkSize = 0;

    static Reply answer(int status, std::string body = {}) {
        Reply reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    }
    static Reply never() { return withAction(Action::neverAnswer); }
    static Reply closeWithoutAnswer() { return withAction(Action::closeUnanswered); }
    static Reply rawBytes(std::string bytes) {
        Reply reply = withAction(Action::raw);
        reply.body = std::move(bytes);
        return reply;
    }

private:
    static Reply withAction(Action action) {
        Reply reply;
        reply.action = action;
        return reply;
    }
};

class HTTPServer {
public:
    using Handler = std::function<Reply(const ReceivedRequest& request)>;

    /// Listens on 127.0.0.1 at a port the system picks, ready to accept before the constructor returns. With
    /// `tls`, every connection speaks TLS with the server certificate `tls` issued (the object must outlive the
    /// server). The handler runs on the connection's thread, possibly on several at once. Throws
    /// std::system_error or std::runtime_error when the socket or TLS set-up fails.
    explicit HTTPServer(Handler handler, const TestCA* tls = nullptr);
    /// Stops accepting, wakes every connection (also those left unanswered) and joins all threads.
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    std::uint16_t port() const { return port_; }
    /// "http://127.0.0.1:PORT" (or https) followed by `path`.
    std::string url(std::string_view path = "/") const;

    /// Every complete request received so far, in order of arrival.
    std::vector<ReceivedRequest> requests() const;
    std::size_t requestCount() const;
    /// Connections accepted so far, whether or not a request followed.
    std::size_t connectionCount() const;
    /// Connections that the client closed (or reset) while the server still held them open: during a delay
    /// or while leaving the request unanswered.
    std::size_t clientClosed() const;

    /// Waits until at least `count` requests have arrived; false when `timeout` passes first.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    /// Waits until clientClosed() reaches `count`; false when `timeout` passes first.
    bool waitForClientClosed(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Connection;
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    void acceptLoop();
    void serve(Connection& connection);
    void reapFinished();

    Handler handler_;
    std::shared_ptr<void> tlsContext_; // SSL_CTX, kept opaque so that users need no OpenSSL headers
    int listener_ = -1;
    int wake_ = -1; // eventfd: readable once the server stops, which wakes every poll
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedRequest> requests_;
    std::size_t connections_ = 0;
    std::size_t clientClosed_ = 0;
    std::list<Worker> workers_;
};

} // namespace testsupport
