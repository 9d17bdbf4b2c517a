/*
 * Starts the relay as a child process and watches it through its standard error. A reader thread
 * appends everything the relay writes to `errors_` and wakes `changed_`. The constructor waits
 * there until the "listening on" line, plus the "metrics on" line when `--metrics` was passed,
 * gives it the ports. `waitForExit` reaps the child once and caches the status, and the destructor
 * kills and reaps any child not yet reaped. The socket helpers connect from a chosen loopback
 * source, watch for the peer's close, and number those source addresses.
 */
#include "relay_harness.h"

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

// ---------------------------------------------------------------------------------------------------------------
// The relay process

RelayProcess::RelayProcess(const std::string& program, const std::vector<std::string>& arguments,
                           Milliseconds timeout) {
    // O_CLOEXEC keeps both ends out of other children; dup2 clears the flag on fd 2, so only the
    // relay's stderr keeps the write end open.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // These pointers point into the strings of `all`, so `all` must stay unchanged until execv.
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
    // By this point the parent has closed its copy of the write end, so the reader's read returns
    // 0 once the relay's stderr closes; on a failed fork the read end is closed as well.
    if (pid_ < 0) {
        ::close(pipeEnds[0]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    errorPipe_ = pipeEnds[0];
    // This thread is the pipe's only reader; it captures `this`, so the object must stay where it
    // is.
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
    // A closed pipe also ends the wait; `port_` is then still 0 and the check below throws.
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
    // The lock is released before waitForExit, which takes the same non-recursive mutex.
    if (!ready || port_ == 0) {
        std::string written = errors_;
        lock.unlock();
        ::kill(pid_, SIGKILL);
        waitForExit(5s);
        throw std::runtime_error("the relay did not report its port; it wrote: " + written);
    }
}

// The child is reaped before the join, because the reader's read only returns once the child's
// stderr is gone.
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

// Any read error other than EINTR is treated like end of file: `errorsEnded_` wakes every waiter.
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

// After the child is reaped its pid may belong to another process, so it is no longer signalled.
void RelayProcess::signal(int number) const {
    if (!exitStatus_)
        ::kill(pid_, number);
}

// Polls every 5 ms with WNOHANG. The status is the exit code, or 128 plus the signal number, so
// SIGKILL (9) gives 137.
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

// When SIGTERM does not end the relay in time, it is killed and the result is empty, never the
// kill's status.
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

// The predicate also stops when output ends, so the search is repeated to tell a find from an
// ended pipe.
bool RelayProcess::waitForErrorOutput(std::string_view text, Milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return errors_.find(text) != std::string::npos || errorsEnded_; }) &&
           errors_.find(text) != std::string::npos;
}

// A line reads like "VmRSS:   12345 kB"; stoull skips the spaces and stops at " kB", giving 12345.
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

// IP_BIND_ADDRESS_NO_PORT lets connect choose the source port, so many connections from one
// address do not use up ports at bind time. The socket is returned still non-blocking, or -1 after
// 3 s without a connection.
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

// Data that arrives is read and dropped so that poll keeps waiting for the close; the deadline is
// recomputed on each pass and clamped at 0.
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
