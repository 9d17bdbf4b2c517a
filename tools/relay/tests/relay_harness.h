#pragma once

// What the relay's tests drive it with: the relay as a child process, a one-shot HTTP(S) client with exact
// statuses, a WebSocket receiver over TLS, and bare connections for the limits. Every client call has a
// deadline, so a relay that stops answering fails a test instead of hanging it.

#include "harbor/json.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace relaytest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

/// The relay running as a child process with its standard error collected. Dies with the test process.
class RelayProcess {
public:
    /// Starts `program` and waits up to `timeout` for its listening line (and its metrics line when the
    /// arguments ask for metrics). Throws std::runtime_error, with what the relay wrote, when it exits or
    /// stays silent.
    RelayProcess(const std::string& program, const std::vector<std::string>& arguments, Milliseconds timeout = 10s);
    /// Kills the relay if it still runs.
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    std::uint16_t port() const { return port_; }
    std::string listeningHost() const { return host_; }
    std::optional<std::uint16_t> metricsPort() const { return metricsPort_; }
    pid_t pid() const { return pid_; }

    void signal(int number) const;
    /// The exit status (128 + signal number when a signal ended it), or nothing when it still runs after
    /// `timeout`.
    std::optional<int> waitForExit(Milliseconds timeout);
    /// SIGTERM, then waitForExit; a relay still running after `timeout` is killed and nothing is returned.
    std::optional<int> terminate(Milliseconds timeout = 10s);
    bool hasExited() const { return exitStatus_.has_value(); }

    /// Everything the relay wrote to standard error so far.
    std::string errorOutput() const;
    /// Waits until standard error holds `text`; false when `timeout` passes first.
    bool waitForErrorOutput(std::string_view text, Milliseconds timeout) const;
    /// VmRSS of the relay in KiB, or nothing once it is gone.
    std::optional<std::size_t> residentKiB() const;

private:
    void readErrors();

    pid_t pid_ = -1;
    int errorPipe_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string errors_;
    bool errorsEnded_ = false;
    std::optional<int> exitStatus_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::optional<std::uint16_t> metricsPort_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

/// "Authorization: Bearer TOKEN".
inline Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

/// One HTTP request, sent on a fresh connection that is closed after the reply.
struct HTTPCall {
    std::string method = "GET";
    std::string target = "/";
    /// Sent as "Authorization: Bearer TOKEN" when set.
    std::optional<std::string> bearer;
    Headers headers;
    std::optional<std::string> body;
    std::string contentType = "application/json";
    Milliseconds timeout = 5s;
    /// A loopback address to connect from (127.0.0.0/8), or empty for the system's choice.
    std::string sourceAddress;
};

/// A call of `method` on `target`, with the bearer token and JSON body when given.
HTTPCall request(std::string method, std::string target, std::optional<std::string> bearer = std::nullopt,
                 std::optional<std::string> body = std::nullopt);

struct HTTPReply {
    int status = 0; ///< 0 when no reply came; `error` says why
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;

    std::string header(std::string_view name) const;
    /// The body parsed as JSON, or a discarded value when it is not JSON.
    harbor::JSON json() const;
};

/// HTTPS to 127.0.0.1:`port`, trusting only the CA in `caFile` and checking the certificate names 127.0.0.1.
HTTPReply httpsRequest(const std::filesystem::path& caFile, std::uint16_t port, const HTTPCall& call);
/// Plain HTTP to 127.0.0.1:`port` (the metrics listener).
HTTPReply httpRequest(std::uint16_t port, const HTTPCall& call);

/// One thing read from a WebSocket.
struct Frame {
    enum class Kind { text, binary, closed, timedOut, failed };
    Kind kind = Kind::failed;
    std::string data;            ///< the message, or the close reason for `closed`, or the error for `failed`
    std::uint16_t closeCode = 0; ///< for `closed`

    bool isText(std::string_view text) const { return kind == Kind::text && data == text; }
    /// The text parsed as JSON, or a discarded value when it is not a JSON text frame.
    harbor::JSON json() const;
    /// The JSON "type" of a text frame, or empty.
    std::string type() const;
    std::string describe() const;
};

struct Handshake {
    bool accepted = false;
    int status = 0;        ///< the HTTP status of a refused upgrade, 101 when accepted, 0 when none came
    bool timedOut = false; ///< nothing decided within the deadline
    std::string error;
    std::string stage; ///< "tcp", "tls" or "websocket": where a failure happened
};

/// A WebSocket client over TLS, as the desktop keeps it open to the relay. Not thread-safe: one thread at a
/// time. A read that times out leaves the connection usable.
class SocketClient {
public:
    explicit SocketClient(std::filesystem::path caFile);
    ~SocketClient();
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    /// TCP, TLS and the upgrade to `target` with `headers` (see bearer()).
    Handshake connect(std::uint16_t port, const std::string& target, const Headers& headers,
                      const std::string& sourceAddress = {}, Milliseconds timeout = 5s);
    /// False when the frame could not be written in time or the connection is gone.
    bool sendText(std::string_view text, Milliseconds timeout = 5s);
    bool sendBinary(std::string_view data, Milliseconds timeout = 5s);
    /// One frame sent in a single piece whatever its size (no fragmentation).
    bool sendWhole(std::string_view text, Milliseconds timeout = 10s);
    /// The next message, a close (with its reason), a failure, or timedOut when nothing came in time.
    Frame read(Milliseconds timeout = 5s);
    /// Skips frames until a text frame whose JSON "type" is `type`; the frames skipped are kept in
    /// `skipped` when given. A close, failure or timeout ends the wait and is returned.
    Frame readType(std::string_view type, Milliseconds timeout = 5s, std::vector<Frame>* skipped = nullptr);
    /// Nothing but "pong" answers arrive within `quiet`: true. Anything else is returned in `arrived`.
    bool staysQuiet(Milliseconds quiet, Frame* arrived = nullptr);
    /// A normal close, waiting a moment for the relay's answer.
    void close(Milliseconds timeout = 2s);
    bool isOpen() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Sends "ping" and reads until "pong"; false when the connection ends or nothing answers within `timeout`. Behind a
/// flood the pong comes once the relay has worked through what came before it, which a loaded machine takes seconds for.
bool answersPing(SocketClient& socket, Milliseconds timeout = 15s);

/// A bare connection (TCP, optionally TLS on it) that sends what the test says, for slow and idle clients.
class RawConnection {
public:
    explicit RawConnection(std::filesystem::path caFile);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    /// Connects and, with `tls`, completes the TLS handshake. Empty on success, else the reason.
    std::string open(std::uint16_t port, bool tls, const std::string& sourceAddress = {}, Milliseconds timeout = 5s);
    /// The TLS handshake on a connection opened without it. Empty on success, else the reason.
    std::string startTLS(Milliseconds timeout = 5s);
    /// False when the bytes could not be written (the relay closed the connection).
    bool write(std::string_view bytes, Milliseconds timeout = 5s);
    /// Reads until the relay closes the connection; true when it did within `timeout`. What arrived before
    /// the close is kept in received().
    bool waitClosed(Milliseconds timeout);
    const std::string& received() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// A plain TCP connection as a descriptor, for floods of idle clients. -1 when it could not connect.
int connectTCP(std::uint16_t port, const std::string& sourceAddress);
/// True when the peer has closed (or reset) the descriptor's connection within `timeout`.
bool peerClosed(int fd, Milliseconds timeout);

/// "127.0.0.N" spread over 127.0.0.0/8 for index N; never 127.0.0.1.
std::string loopbackAddress(std::size_t index);

/// Polls `condition` every 20 ms until it holds or `timeout` passes; the last value.
template <class Condition> bool eventually(Condition condition, Milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace relaytest
