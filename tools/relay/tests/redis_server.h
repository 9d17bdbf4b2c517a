#pragma once

// A redis-server of the test's own, as relays that share a store use it: reachable only on a Unix socket in
// the test's folder, every write in its append-only file and on disk before it answers, so that a restart
// (even after SIGKILL) brings back everything it confirmed.

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace relaytest {

class RedisServer {
public:
    /// Where a server started in `folder` puts its socket; known before it runs.
    static std::filesystem::path socketIn(const std::filesystem::path& folder);

    /// Starts redis-server on socketIn(folder), with its files and log ("redis.log") in `folder`, and waits
    /// until it answers. Throws std::runtime_error, with its log, when it exits or stays silent.
    explicit RedisServer(std::filesystem::path folder);
    /// Kills the server if it still runs.
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    const std::filesystem::path& socketPath() const { return socket_; }
    /// The relay's --store value for this server.
    std::string storeFlag() const { return "unix:" + socket_.string(); }
    bool running() const { return pid_ > 0; }

    /// SIGKILL, as a crash: nothing is flushed on the way out and the socket file stays behind.
    void kill();
    /// SIGTERM and the wait for its exit (killed when it takes more than 10 s).
    void stop();
    /// Starts it again (stopping it first when it runs) on the same socket and folder, so that it reloads its
    /// append-only file; waits until it answers. Call it from the test's own thread: the server dies with the
    /// thread that started it.
    void restart();
    /// PING answered with PONG within `timeout`.
    bool answersPing(std::chrono::milliseconds timeout = std::chrono::seconds(1)) const;
    /// What the server wrote to its log so far.
    std::string log() const;

private:
    void launch();
    void reap(std::chrono::milliseconds timeout);

    std::filesystem::path folder_;
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

} // namespace relaytest
