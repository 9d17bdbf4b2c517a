// The reference relay under load: 10,000 desktops connected over TLS, then a steady stream of posts to them,
// each desktop acknowledging what it receives, as the real one does. Beside it, in the same run and on the same
// machine, a bare TLS echo round trip through a tiny echo server in this program: the floor that any relay hop
// pays.
//
// Run: build/bench/relay_bench [--receivers N] [--rate POSTS_PER_SECOND] [--seconds S] [--senders C]
//                               [--relay PATH]
// Defaults: 10,000 receivers, 1,000 posts/s for 10 s, over 64 keep-alive sender connections, the relay built
// with this program. The receivers come from 100 per source address spread over 127.0.0.0/8; the relay is
// given room for all of them (--max-connections, --max-connections-per-address, and the per-source limits that
// one client of so many connections would meet) and this program raises its open-file limit to the hard limit,
// which the relay inherits: the hard limit must exceed N + C + 100.
//
// Prints: posts per second achieved; post-to-receipt p50 and p99 from the post's first byte written (split into
// the trip to the desktop's frame and the trip from its ack back), and from the post's scheduled time (a stall
// delays the posts behind it and shows in their latency); the relay's resident memory per idle receiver (its
// RSS with N idle receivers less its RSS before them, over N); the TLS echo round trip p50 and p99, paced like
// the posts (and back to back for reference), with the ratios; each beside its target. The bench and the relay
// share the machine's cores, as a sender, a desktop and a relay on one host would.

#include "figures.h"
#include "relay_load.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

#include <array>
#include <optional>
#include <sys/resource.h>

namespace {

using namespace relayload;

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

} // namespace

int main(int argc, char** argv) {
    Settings settings = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);

    raiseOpenFileLimit(settings.receivers, settings.senders);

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
                 "--receiver-timeout", "3600", "--client-timeout", "60", "--max-receivers-per-address",
                 std::to_string(settings.receivers + 1000), "--max-posts-per-minute", "1000000",
                 "--max-new-pairings-per-hour", "1000000"});

    net::io_context context(1);
    Load load(context, clientTLS, {relay.endpoint()});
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
        net::co_spawn(context, sender(load, 0), net::detached);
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
    std::string receivers = std::to_string(load.connected) + " receivers";
    bench::record({"relay: memory per idle receiver (" + receivers + ")", perReceiver, "KiB", "", 0, "< 64 KiB",
                   bench::verdict(perReceiver < 64)});
    bench::record({"relay: posts per second achieved", achieved, "/s", "", 0,
                   ">= " + std::to_string(static_cast<int>(settings.rate)) + "/s",
                   bench::verdict(achieved >= settings.rate * 0.99)});
    bench::record({"relay: post to receipt, p50", service.p50, "ms", "paced TLS echo round trip, p50", echo.p50,
                   "within 2x", bench::verdict(service.p50 <= 2 * echo.p50)});
    bench::record({"relay: post to receipt from schedule, p99", latency.p99, "ms", "", 0, "< 50 ms",
                   bench::verdict(latency.p99 < 50)});

    int status = relay.terminate();
    std::printf("  relay exit status after SIGTERM  %d\n", status);
    context.stop();
    return 0;
}
