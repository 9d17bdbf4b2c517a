#pragma once

// What the relay benchmarks share: the relay as a child process, desktops that hold its WebSocket and
// acknowledge what they get, and keep-alive senders that post to it on a schedule. A load may be spread over
// several relay processes that serve one population: receiver i holds its connection on relay i mod R, and its
// posts go to that same relay or, crossing over, to the next one.

#include "ferry/pairing.h"
#include "harbor/text.h"
#include "harbor/uuid.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace relayload {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    std::exit(1);
}

// Every receiver is a descriptor here and in the relay, which inherits the limit.
inline void raiseOpenFileLimit(std::size_t receivers, std::size_t senders) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < receivers + senders + 100)
        die("the open-file limit (" + std::to_string(files.rlim_cur) + ") is too low for " + std::to_string(receivers) +
            " receivers; raise the hard limit (ulimit -Hn)");
}

inline double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Percentiles {
    double p50 = 0, p99 = 0;
};

inline Percentiles percentiles(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 99 / 100)]};
}

// 127.0.x.y, leaving out host parts 0 and 255 and 127.0.0.1 (the senders' address).
inline std::string loopbackAddress(std::size_t index) {
    std::size_t third = index / 253;
    return "127.0." + std::to_string(third % 256) + "." + std::to_string(2 + index % 253);
}

// The relay as a child process that dies with this one; its standard error is collected on a thread.
class Relay {
public:
    Relay(const std::string& program, std::vector<std::string> arguments) {
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
            die("pipe2");
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(pipeEnds[1], 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        errors_ = pipeEnds[0];
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(errors_, buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(mutex_);
                text_.append(buffer, static_cast<std::size_t>(n));
            }
        });
        const std::string prefix = "murmelo-relay: listening on ";
        for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
            {
                std::lock_guard lock(mutex_);
                auto at = text_.find(prefix);
                auto end = at == std::string::npos ? at : text_.find('\n', at);
                if (end != std::string::npos) {
                    std::string endpoint = text_.substr(at + prefix.size(), end - at - prefix.size());
                    port_ = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        die("the relay did not start; it wrote: " + errors());
    }
    ~Relay() {
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        reader_.join();
        ::close(errors_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t port() const { return port_; }
    tcp::endpoint endpoint() const { return tcp::endpoint(net::ip::address_v4::loopback(), port_); }
    std::string errors() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::size_t residentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stoul(line.substr(6));
        }
        return 0;
    }
    /// User and system CPU time the relay has used, in seconds.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) // utime, stime
                ticks += std::stod(field);
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    /// SIGTERM without waiting, so that several relays drain at once. Only once: a second one stops the relay
    /// without its drain.
    void askToStop() { ::kill(pid_, SIGTERM); }
    int waitForExit() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int terminate() {
        askToStop();
        return waitForExit();
    }

private:
    pid_t pid_ = -1;
    int errors_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string text_;
    std::uint16_t port_ = 0;
    bool exited_ = false;
};

using WebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Load {
    Load(net::io_context& context, ssl::context& tls, std::vector<tcp::endpoint> relays, bool crossOver = false)
        : context(context), tls(tls), relays(std::move(relays)), crossOver(crossOver), jobs(this->relays.size()) {
        for (std::size_t i = 0; i < this->relays.size(); ++i)
            wakes.push_back(std::make_unique<net::steady_timer>(context, Clock::time_point::max()));
    }

    net::io_context& context;
    ssl::context& tls;
    std::vector<tcp::endpoint> relays;
    bool crossOver; ///< posts go to the relay after the one that holds the receiver
    std::vector<ferry::Pairing> pairings;

    std::size_t home(std::size_t receiver) const { return receiver % relays.size(); }
    std::size_t postedTo(std::size_t receiver) const {
        return crossOver ? (home(receiver) + 1) % relays.size() : home(receiver);
    }

    std::size_t connecting = 0;
    std::size_t connected = 0;
    std::size_t failedReceivers = 0;
    std::size_t closedReceivers = 0;
    std::size_t acks = 0;

    struct Job {
        Clock::time_point scheduled;
        std::size_t receiver;
    };
    std::vector<std::deque<Job>> jobs;                     ///< one queue per relay, served by that relay's senders
    std::vector<std::unique_ptr<net::steady_timer>> wakes; ///< senders wait on their relay's; cancelled on a job
    bool scheduling = true;
    std::vector<double> latencies;
    std::vector<double> serviceTimes; ///< from the post's first byte written
    // The two halves of a post's trip: to the desktop's frame, and from its ack back to the sender.
    std::unordered_map<std::string, Clock::time_point> postWritten, ackWritten;
    std::vector<double> toDesktop, backToSender;
    std::size_t sendersReady = 0;
    std::size_t receipts = 0, queued = 0, failedPosts = 0;
    std::size_t queuedOffline = 0;           ///< 202s that said no desktop was connected
    std::size_t brokenSenders = 0;           ///< sender connections that failed or were closed
    std::map<unsigned, std::size_t> refused; ///< answers other than 200 and 202, by status
    Clock::time_point lastAnswer;
    std::string payload;

    void enqueue(Job job) {
        std::size_t to = postedTo(job.receiver);
        jobs[to].push_back(job);
        wakes[to]->cancel_one();
    }
    void endSchedule() {
        scheduling = false;
        for (auto& wake : wakes)
            wake->cancel();
    }
};

// One keep-alive POST of a message, as bytes on the wire.
std::string postRequest(const ferry::Pairing& pairing, std::uint16_t port, const std::string& id,
                        const std::string& payload);

// Receiver `index`: holds its desktop's connection on its relay and acknowledges every message it gets.
awaitable<void> receiver(Load& load, std::size_t index);

// One keep-alive connection to relay `to`, posting the jobs queued for it one at a time.
awaitable<void> sender(Load& load, std::size_t to);

// Connects every receiver, at most `window` at a time.
awaitable<void> connectAll(Load& load, std::size_t window);

// Queues `total` posts, one every `period`, then ends the schedule.
awaitable<void> schedulePosts(Load& load, std::size_t total, Clock::duration period);

// Runs `context` until `done` holds or `limit` passes; false on the limit.
template <class Done> bool runUntil(net::io_context& context, Done done, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        context.run_for(std::chrono::milliseconds(50));
        if (context.stopped())
            context.restart();
    }
    return true;
}

} // namespace relayload
