// The reference relay under load: 10,000 desktops connected over TLS, then a steady stream of posts to them,
// each desktop acknowledging what it receives, as the real one does. Beside it, in the same run and on the same
// machine, a bare TLS echo round trip through a tiny echo server in this program: the floor that any relay hop
// pays.
//
// Run: build/bench/relay_bench [--receivers N] [--rate POSTS_PER_SECOND] [--seconds S] [--senders C]
//                               [--relay PATH]
// Defaults: 10,000 receivers, 1,000 posts/s for 10 s, over 64 keep-alive sender connections, the relay built
// with this program. The receivers come from 100 per source address spread over 127.0.0.0/8; the relay is
// given room for all of them (--max-connections, --max-connections-per-address) and this program raises its
// open-file limit to the hard limit, which the relay inherits: the hard limit must exceed N + C + 100.
//
// Prints: posts per second achieved; post-to-receipt p50 and p99 from the post's first byte written (split into
// the trip to the desktop's frame and the trip from its ack back), and from the post's scheduled time (a stall
// delays the posts behind it and shows in their latency); the relay's resident memory per idle receiver (its
// RSS with N idle receivers less its RSS before them, over N); the TLS echo round trip p50 and p99, paced like
// the posts (and back to back for reference), with the ratios; each beside its target. The bench and the relay
// share the machine's cores, as a sender, a desktop and a relay on one host would.

#include "ferry/pairing.h"
#include "harbor/text.h"
#include "harbor/uuid.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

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
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "relay_bench: %s\n", message.c_str());
    std::exit(1);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Percentiles {
    double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 99 / 100)]};
}

struct Settings {
    std::size_t receivers = 10000;
    double rate = 1000;
    double seconds = 10;
    std::size_t senders = 64;
    std::string relay = MURMELO_RELAY;
};

Settings parse(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc)
            die("usage: relay_bench [--receivers N] [--rate R] [--seconds S] [--senders C] [--relay PATH]");
        std::string value = argv[++i];
        if (flag == "--receivers")
            settings.receivers = std::stoul(value);
        else if (flag == "--rate")
            settings.rate = std::stod(value);
        else if (flag == "--seconds")
            settings.seconds = std::stod(value);
        else if (flag == "--senders")
            settings.senders = std::stoul(value);
        else if (flag == "--relay")
            settings.relay = value;
        else
            die("unknown option " + flag);
    }
    if (settings.receivers == 0 || settings.rate <= 0 || settings.seconds <= 0 || settings.senders == 0)
        die("every figure must be positive");
    return settings;
}

// 127.0.x.y, leaving out host parts 0 and 255 and 127.0.0.1 (the senders' address).
std::string loopbackAddress(std::size_t index) {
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

    std::uint16_t port() const { return port_; }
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
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

// ---------------------------------------------------------------------------------------------------------------
// The floor: a TLS echo round trip, one connection, the same machine

awaitable<void> echoSession(ssl::stream<tcp::socket> stream) {
    try {
        co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
        std::array<char, 4096> buffer;
        for (;;) {
            std::size_t n = co_await stream.async_read_some(net::buffer(buffer), use_awaitable);
            co_await net::async_write(stream, net::buffer(buffer.data(), n), use_awaitable);
        }
    } catch (const std::exception&) {
    }
}

awaitable<void> echoListener(tcp::acceptor& acceptor, ssl::context& tls) {
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
        socket.set_option(tcp::no_delay(true));
        net::co_spawn(acceptor.get_executor(), echoSession(ssl::stream<tcp::socket>(std::move(socket), tls)),
                      net::detached);
    }
}

// `count` round trips, one every `period` (none: back to back).
awaitable<void> echoClient(std::uint16_t port, ssl::context& tls, std::size_t size, int count, Clock::duration period,
                           std::vector<double>& roundTrips) {
    ssl::stream<tcp::socket> stream(co_await net::this_coro::executor, tls);
    co_await stream.next_layer().async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), use_awaitable);
    stream.next_layer().set_option(tcp::no_delay(true));
    co_await stream.async_handshake(ssl::stream_base::client, use_awaitable);
    std::string message(size, 'e');
    std::string answer(size, '\0');
    net::steady_timer pace(co_await net::this_coro::executor);
    auto first = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (period.count() > 0) {
            pace.expires_at(first + period * i);
            co_await pace.async_wait(use_awaitable);
        }
        auto start = Clock::now();
        co_await net::async_write(stream, net::buffer(message), use_awaitable);
        co_await net::async_read(stream, net::buffer(answer), use_awaitable);
        if (i >= count / 10) // the first tenth warms up
            roundTrips.push_back(ms(Clock::now() - start));
    }
}

Percentiles measureEcho(const testsupport::TestCA& ca, ssl::context& clientTLS, std::size_t size, int count,
                        Clock::duration period) {
    // The echo server gets a process of its own, as the relay has: a wake-up that crosses processes costs
    // more than one between threads of a process, and the floor must pay what the relay pays. Called before
    // this program starts any thread, so the child may go on using the libraries.
    net::io_context serverContext(1);
    tcp::acceptor acceptor(serverContext, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    std::uint16_t port = acceptor.local_endpoint().port();
    std::fflush(stdout);
    pid_t server = ::fork();
    if (server < 0)
        die("cannot start the echo server");
    if (server == 0) {
        serverContext.notify_fork(net::io_context::fork_child);
        ssl::context serverTLS(ssl::context::tls_server);
        serverTLS.use_certificate_chain(net::buffer(ca.serverCertificatePEM()));
        serverTLS.use_private_key(net::buffer(ca.serverKeyPEM()), ssl::context::pem);
        net::co_spawn(serverContext, echoListener(acceptor, serverTLS), net::detached);
        serverContext.run();
        ::_exit(0);
    }
    serverContext.notify_fork(net::io_context::fork_parent);
    acceptor.close();

    net::io_context clientContext(1);
    std::vector<double> roundTrips;
    std::exception_ptr failure;
    net::co_spawn(clientContext, echoClient(port, clientTLS, size, count, period, roundTrips),
                  [&](std::exception_ptr error) { failure = error; });
    clientContext.run();
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    if (failure)
        die("the TLS echo failed");
    return percentiles(roundTrips);
}

// ---------------------------------------------------------------------------------------------------------------
// Receivers and senders on the relay

using WebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Load {
    Load(net::io_context& context, ssl::context& tls, tcp::endpoint relay)
        : context(context), tls(tls), relay(relay), wake(context, Clock::time_point::max()) {}

    net::io_context& context;
    ssl::context& tls;
    tcp::endpoint relay;
    std::vector<ferry::Pairing> pairings;

    std::size_t connecting = 0;
    std::size_t connected = 0;
    std::size_t failedReceivers = 0;
    std::size_t closedReceivers = 0;
    std::size_t acks = 0;

    struct Job {
        Clock::time_point scheduled;
        std::size_t receiver;
    };
    std::deque<Job> jobs;
    net::steady_timer wake; ///< senders wait on it; cancelled when a job arrives
    bool scheduling = true;
    std::vector<double> latencies;
    std::vector<double> serviceTimes; ///< from the post's first byte written
    // The two halves of a post's trip: to the desktop's frame, and from its ack back to the sender.
    std::unordered_map<std::string, Clock::time_point> postWritten, ackWritten;
    std::vector<double> toDesktop, backToSender;
    std::size_t sendersReady = 0;
    std::size_t receipts = 0, queued = 0, failedPosts = 0;
    Clock::time_point lastAnswer;
    std::string payload;
};

// One keep-alive POST of a message, as bytes on the wire.
std::string postRequest(const ferry::Pairing& pairing, std::uint16_t port, const std::string& id,
                        const std::string& payload) {
    http::request<http::string_body> post(http::verb::post, "/v1/" + pairing.installationID() + "/messages", 11);
    post.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    post.set(http::field::authorization, "Bearer " + pairing.authToken());
    post.set(http::field::content_type, "application/json");
    post.body() = nlohmann::json{{"id", id}, {"payload", payload}}.dump();
    post.keep_alive(true);
    post.prepare_payload();
    std::ostringstream wire;
    wire << post;
    return wire.str();
}

awaitable<void> receiver(Load& load, std::size_t index) {
    const ferry::Pairing& pairing = load.pairings[index];
    WebSocket ws(co_await net::this_coro::executor, load.tls);
    bool opened = false;
    try {
        tcp::socket& socket = beast::get_lowest_layer(ws).socket();
        socket.open(tcp::v4());
        int on = 1;
        // The port is chosen at connect time, so that many connections share a source address.
        ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        socket.bind(tcp::endpoint(net::ip::make_address(loopbackAddress(index / 100)), 0));
        co_await socket.async_connect(load.relay, use_awaitable);
        socket.set_option(tcp::no_delay(true));
        co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
        std::string authorization = "Bearer " + pairing.authToken();
        ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
            request.set(http::field::authorization, authorization);
        }));
        co_await ws.async_handshake("127.0.0.1:" + std::to_string(load.relay.port()),
                                    "/v1/" + pairing.installationID() + "/connect", use_awaitable);
        opened = true;
        --load.connecting;
        ++load.connected;
        ws.text(true);
        beast::flat_buffer buffer;
        const std::string receipt = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7";
        for (;;) {
            co_await ws.async_read(buffer, use_awaitable);
            auto frame = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            buffer.consume(buffer.size());
            if (!frame.is_object() || frame.value("type", "") != "message")
                continue;
            std::string id = frame.value("id", "");
            if (auto posted = load.postWritten.find(id); posted != load.postWritten.end()) {
                load.toDesktop.push_back(ms(Clock::now() - posted->second));
                load.postWritten.erase(posted);
            }
            nlohmann::json ack = {{"type", "ack"}, {"id", id}, {"receipt", receipt}};
            load.ackWritten[id] = Clock::now();
            co_await ws.async_write(net::buffer(ack.dump()), use_awaitable);
            ++load.acks;
        }
    } catch (const std::exception&) {
    }
    if (opened) {
        --load.connected;
        ++load.closedReceivers;
    } else {
        --load.connecting;
        ++load.failedReceivers;
    }
}

awaitable<void> sender(Load& load) {
    beast::ssl_stream<beast::tcp_stream> stream(co_await net::this_coro::executor, load.tls);
    try {
        tcp::socket& socket = beast::get_lowest_layer(stream).socket();
        co_await socket.async_connect(load.relay, use_awaitable);
        socket.set_option(tcp::no_delay(true));
        co_await stream.async_handshake(ssl::stream_base::client, use_awaitable);
        ++load.sendersReady;
        beast::flat_buffer buffer;
        for (;;) {
            while (load.jobs.empty()) {
                if (!load.scheduling)
                    co_return;
                boost::system::error_code woken;
                co_await load.wake.async_wait(net::redirect_error(use_awaitable, woken));
            }
            Load::Job job = load.jobs.front();
            load.jobs.pop_front();
            std::string id = harbor::text::lowercased(harbor::randomUUID());
            std::string post = postRequest(load.pairings[job.receiver], load.relay.port(), id, load.payload);
            auto written = Clock::now();
            load.postWritten[id] = written;
            co_await net::async_write(stream, net::buffer(post), use_awaitable);
            http::response<http::string_body> answer;
            co_await http::async_read(stream, buffer, answer, use_awaitable);
            load.lastAnswer = Clock::now();
            if (answer.result_int() == 200) {
                ++load.receipts;
                load.latencies.push_back(ms(load.lastAnswer - job.scheduled));
                load.serviceTimes.push_back(ms(load.lastAnswer - written));
                if (auto acked = load.ackWritten.find(id); acked != load.ackWritten.end()) {
                    load.backToSender.push_back(ms(load.lastAnswer - acked->second));
                    load.ackWritten.erase(acked);
                }
            } else if (answer.result_int() == 202) {
                ++load.queued;
                load.ackWritten.erase(id);
            } else {
                ++load.failedPosts;
            }
            if (!answer.keep_alive())
                throw std::runtime_error("the relay closed a keep-alive connection");
        }
    } catch (const std::exception&) {
        ++load.failedPosts;
    }
}

awaitable<void> connectAll(Load& load, std::size_t window) {
    net::steady_timer pause(co_await net::this_coro::executor);
    for (std::size_t i = 0; i < load.pairings.size(); ++i) {
        while (load.connecting >= window) {
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(use_awaitable);
        }
        ++load.connecting;
        net::co_spawn(load.context, receiver(load, i), net::detached);
    }
}

awaitable<void> schedulePosts(Load& load, std::size_t total, Clock::duration period) {
    net::steady_timer tick(co_await net::this_coro::executor);
    auto start = Clock::now();
    for (std::size_t i = 0; i < total; ++i) {
        auto at = start + period * static_cast<long>(i);
        tick.expires_at(at);
        co_await tick.async_wait(use_awaitable);
        // Spread over the receivers so that each post goes to a desktop that is idle, as in real use.
        load.jobs.push_back({at, (i * 7919) % load.pairings.size()});
        load.wake.cancel_one();
    }
    load.scheduling = false;
    load.wake.cancel();
}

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

} // namespace

int main(int argc, char** argv) {
    Settings settings = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < settings.receivers + settings.senders + 100)
        die("the open-file limit (" + std::to_string(files.rlim_cur) + ") is too low for " +
            std::to_string(settings.receivers) + " receivers; raise the hard limit (ulimit -Hn)");

    testsupport::TestCA ca;
    testsupport::TempDir folder;
    std::ofstream(folder / "cert.pem") << ca.serverCertificatePEM();
    std::ofstream(folder / "key.pem") << ca.serverKeyPEM();
    ssl::context clientTLS(ssl::context::tls_client);
    clientTLS.load_verify_file(ca.caFile().string());
    clientTLS.set_verify_mode(ssl::verify_peer);

    const std::size_t total = static_cast<std::size_t>(settings.rate * settings.seconds);
    std::printf("relay_bench: %zu receivers, %.0f posts/s for %.0f s over %zu sender connections\n", settings.receivers,
                settings.rate, settings.seconds, settings.senders);

    // A post of the size the devices send (a short dictation sealed, in Base64); the echo carries as many bytes.
    std::string payload = std::string(240, 'A');
    std::size_t echoSize =
        postRequest(ferry::Pairing("Desk", "", "", ferry::Pairing::generateKey()), 443, harbor::randomUUID(), payload)
            .size();
    // Paced like the posts, so that both see the same idle machine between events; back to back for reference.
    auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / settings.rate));
    Percentiles busyEcho = measureEcho(ca, clientTLS, echoSize, 5500, Clock::duration::zero());
    Percentiles echo =
        measureEcho(ca, clientTLS, echoSize, static_cast<int>(std::max(550.0, settings.rate * 3)), period);
    std::printf("  TLS echo round trip (%zu bytes)  p50 %8.3f ms   p99 %8.3f ms   paced at %.0f/s\n", echoSize,
                echo.p50, echo.p99, settings.rate);
    std::printf("                      back to back  p50 %8.3f ms   p99 %8.3f ms\n", busyEcho.p50, busyEcho.p99);

    Relay relay(settings.relay,
                {"--listen", "127.0.0.1:0", "--cert", (folder / "cert.pem").string(), "--key",
                 (folder / "key.pem").string(), "--max-connections", std::to_string(settings.receivers + 1000),
                 "--max-connections-per-address", std::to_string(settings.receivers + 1000), "--max-queue", "1000",
                 "--receiver-timeout", "3600", "--client-timeout", "60"});

    net::io_context context(1);
    Load load(context, clientTLS, tcp::endpoint(net::ip::address_v4::loopback(), relay.port()));
    load.payload = payload;
    for (std::size_t i = 0; i < settings.receivers; ++i)
        load.pairings.emplace_back("Desk", "http://desk.local:8765/", "https://127.0.0.1/",
                                   ferry::Pairing::generateKey());

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::size_t before = relay.residentKiB();
    auto connectStart = Clock::now();
    net::co_spawn(context, connectAll(load, 200), net::detached);
    if (!runUntil(
            context, [&] { return load.connected + load.failedReceivers == settings.receivers; },
            std::chrono::minutes(5)))
        die("connecting the receivers took more than 5 minutes");
    double connectSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
    std::printf("  receivers connected              %zu of %zu in %.1f s (%zu failed)\n", load.connected,
                settings.receivers, connectSeconds, load.failedReceivers);
    if (load.connected == 0)
        die("no receiver connected; the relay wrote: " + relay.errors());
    // Idle: let the relay settle (handshake buffers given back) before its memory is read.
    runUntil(
        context, [] { return false; }, std::chrono::seconds(2));
    std::size_t idle = relay.residentKiB();
    double perReceiver =
        (static_cast<double>(idle) - static_cast<double>(before)) / static_cast<double>(load.connected);
    std::printf("  relay RSS                        %.1f MiB before, %.1f MiB with %zu idle receivers\n",
                static_cast<double>(before) / 1024, static_cast<double>(idle) / 1024, load.connected);
    std::printf("  memory per idle receiver         %8.1f KiB           target < 64 KiB: %s\n", perReceiver,
                perReceiver < 64 ? "met" : "MISSED");

    for (std::size_t i = 0; i < settings.senders; ++i)
        net::co_spawn(context, sender(load), net::detached);
    // The senders' handshakes are not part of any post's latency.
    if (!runUntil(
            context, [&] { return load.sendersReady + load.failedPosts == settings.senders; }, std::chrono::minutes(1)))
        die("the sender connections did not open");
    auto postStart = Clock::now();
    double cpuBefore = relay.cpuSeconds();
    net::co_spawn(context, schedulePosts(load, total, period), net::detached);
    bool finished = runUntil(
        context, [&] { return load.receipts + load.queued + load.failedPosts >= total; },
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.seconds + 60)));
    double relayCPU = relay.cpuSeconds() - cpuBefore;
    double postSeconds = std::max(1e-9, std::chrono::duration<double>(load.lastAnswer - postStart).count());
    double achieved = static_cast<double>(load.receipts) / postSeconds;
    Percentiles latency = percentiles(load.latencies);

    std::printf("  posts                            %zu scheduled: %zu with a receipt, %zu queued (no ack in time), "
                "%zu failed%s\n",
                total, load.receipts, load.queued, load.failedPosts, finished ? "" : " (did not finish)");
    std::printf("  posts per second achieved        %8.1f              target %.0f: %s\n", achieved, settings.rate,
                achieved >= settings.rate * 0.99 ? "met" : "MISSED");
    std::printf("  relay CPU per post (both legs)   %8.3f ms\n",
                relayCPU * 1000 / static_cast<double>(std::max<std::size_t>(1, load.receipts)));
    Percentiles service = percentiles(load.serviceTimes);
    Percentiles there = percentiles(load.toDesktop), back = percentiles(load.backToSender);
    std::printf("  post to receipt, first byte on   p50 %8.3f ms   p99 %8.3f ms\n", service.p50, service.p99);
    std::printf("    post written to frame read     p50 %8.3f ms   p99 %8.3f ms\n", there.p50, there.p99);
    std::printf("    ack written to answer read     p50 %8.3f ms   p99 %8.3f ms\n", back.p50, back.p99);
    std::printf("  post to receipt, from schedule   p50 %8.3f ms   p99 %8.3f ms\n", latency.p50, latency.p99);
    std::printf("  p50 / paced echo p50             %8.2f x            target within 2x: %s\n", service.p50 / echo.p50,
                service.p50 <= 2 * echo.p50 ? "met" : "MISSED");
    std::printf("  p99 / paced echo p99             %8.2f x\n", service.p99 / echo.p99);
    // A post and its receipt cross two round trips (sender and relay, relay and desktop): each leg beside one
    // echo round trip shows what the relay itself adds.
    std::printf("  each leg p50 / paced echo p50    %8.2f x, %.2f x\n", there.p50 / echo.p50, back.p50 / echo.p50);
    std::printf("  p99 from schedule at %.0f/s       %8.3f ms           target < 50 ms: %s\n", settings.rate,
                latency.p99, latency.p99 < 50 ? "met" : "MISSED");
    std::printf("  receivers closed during the run  %zu\n", load.closedReceivers);

    int status = relay.terminate();
    std::printf("  relay exit status after SIGTERM  %d\n", status);
    context.stop();
    return 0;
}
