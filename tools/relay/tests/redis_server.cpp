/*
 * Runs a redis-server child for tests. It listens only on a Unix socket inside the given folder,
 * appends and syncs every write, takes no snapshots, and writes its output to redis.log there. The
 * constructor launches it and waits until it answers PING. stop sends SIGTERM and falls back to
 * SIGKILL, while kill goes straight to SIGKILL. restart stops the server and launches it again in
 * the same folder, so the append-only file is read back. pid_ holds the child until it is reaped
 * and is then set to -1.
 */
#include "redis_server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace relaytest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int connectUnix(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    // sun_path needs room for the path and its NUL, so a path of exactly its size is refused; -1
    // stands for every failure.
    if (text.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::filesystem::path RedisServer::socketIn(const std::filesystem::path& folder) {
    return folder / "redis.sock";
}

RedisServer::RedisServer(std::filesystem::path folder) : folder_(std::move(folder)), socket_(socketIn(folder_)) {
    // Checked here so a long path fails at once with its name, instead of every PING failing until
    // the ten-second deadline.
    if (socket_.string().size() >= sizeof(sockaddr_un::sun_path))
        throw std::runtime_error("the socket path is too long for a Unix socket: " + socket_.string());
    launch();
}

RedisServer::~RedisServer() {
    if (running())
        kill();
}

void RedisServer::launch() {
    std::vector<std::string> all = {MURMELO_REDIS_SERVER,
                                    "--port",
                                    "0",
                                    "--unixsocket",
                                    socket_.string(),
                                    "--unixsocketperm",
                                    "700",
                                    "--dir",
                                    folder_.string(),
                                    "--appendonly",
                                    "yes",
                                    "--appendfsync",
                                    "always",
                                    "--save",
                                    "",
                                    "--daemonize",
                                    "no",
                                    "--logfile",
                                    ""};
    std::vector<char*> argv;
    for (auto& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The log is appended to across restarts; an empty --logfile makes the server log to standard
    // output, which the child points at this file.
    int logFile = ::open((folder_ / "redis.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logFile < 0 || devNull < 0)
        throw std::runtime_error(std::string("opening redis.log: ") + std::strerror(errno));

    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec: the test process has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(devNull, 0);
        ::dup2(logFile, 1);
        ::dup2(logFile, 2);
        // The test's client sockets must not live on in the server.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(logFile);
    ::close(devNull);
    // Both descriptors are closed before the fork result is checked, so neither stays open when
    // fork fails.
    if (pid_ < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));

    // Loading a long append-only file answers -LOADING to PING until done, so a PONG means "serving".
    auto deadline = Clock::now() + 10s;
    // Each try waits up to 200 ms for an answer, then 20 ms more, until the ten-second deadline.
    while (!answersPing(200ms)) {
        int status = 0;
        // A child that exited, including through _exit(127) when exec fails, is reaped by this
        // waitpid, so pid_ becomes -1 without a kill.
        bool exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (exited || Clock::now() >= deadline) {
            if (exited)
                pid_ = -1;
            else
                kill();
            throw std::runtime_error(std::string(exited ? "redis-server exited" : "redis-server stayed silent") +
                                     " (" MURMELO_REDIS_SERVER ") on " + socket_.string() + "; it wrote:\n" + log());
        }
        std::this_thread::sleep_for(20ms);
    }
}

void RedisServer::reap(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (running()) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        // ECHILD means the child was already reaped and counts as gone; on timeout pid_ is kept
        // and the caller decides what follows.
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            pid_ = -1;
            return;
        }
        if (Clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(5ms);
    }
}

void RedisServer::kill() {
    if (!running())
        return;
    ::kill(pid_, SIGKILL);
    reap(10s);
}

void RedisServer::stop() {
    if (!running())
        return;
    ::kill(pid_, SIGTERM);
    reap(10s);
    // If SIGTERM did not end the server within ten seconds, SIGKILL follows; after a successful
    // reap this does nothing.
    kill();
}

void RedisServer::restart() {
    stop();
    launch();
}

bool RedisServer::answersPing(std::chrono::milliseconds timeout) const {
    int fd = connectUnix(socket_);
    if (fd < 0)
        return false;
    timeval limit{};
    // The timeout is split for the socket options: 1500 ms gives 1 s and 500000 µs, and 200 ms
    // gives 0 s and 200000 µs.
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string answer;
    // MSG_NOSIGNAL keeps a server that closed the socket from raising SIGPIPE; a short send leaves
    // the answer empty.
    if (::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
        char buffer[256];
        while (answer.find("\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // Only a reply that starts with +PONG counts; -LOADING, an error or a timeout gives false.
    return answer.rfind("+PONG\r\n", 0) == 0;
}

std::string RedisServer::log() const {
    std::ifstream file(folder_ / "redis.log");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace relaytest
