// The cloud road end to end on loopback: `murmelo --headless` (on a private X server, so the clipboard really
// takes the text) holding its WebSocket to `murmelo-relay` over TLS with a throw-away CA, and a sender using
// Ferry's Router in cloud-only mode, from the dictation to the opened receipt. Beside it, in the same run: the
// direct road to the same receiver, and a bare TLS round trip to the relay (a fresh connection and one small
// request, as every post pays). Then the relay is restarted on the same port, and the time until the receiver
// holds its connection again is measured (the receiver waits 2 s after a lost connection before it retries).
//
// Run: build/bench/cloud_road_bench [COUNT]   (default 500; needs port 8765 free and Xvfb installed)
// Prints p50 and p99 of each, and the cloud p50 against the direct p50 + 2 ms.

#include "ferry/cloud_client.h"
#include "ferry/http_transport.h"
#include "ferry/router.h"
#include "harbor/json.h"
#include "harbor/text.h"
#include "harbor/uuid.h"
#include "testsupport/test_ca.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_process.h"
#include "figures.h"

namespace {

using namespace bench;

/// The relay on 127.0.0.1:`port` (0: any), its port once it says it listens.
struct Relay {
    pid_t pid = -1;
    int port = 0;
};

Relay startRelay(const std::filesystem::path& folder, int port) {
    std::filesystem::path log = folder / ("relay-" + std::to_string(port) + ".log");
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Relay relay;
    // One sender making every post of the run: the per-source rate would stop it.
    relay.pid = spawn({MURMELO_RELAY, "--listen", "127.0.0.1:" + std::to_string(port), "--cert",
                       (folder / "cert.pem").string(), "--key", (folder / "key.pem").string(),
                       "--max-posts-per-minute", "1000000"},
                      {}, -1, fd);
    ::close(fd);
    auto until = Clock::now() + std::chrono::seconds(10);
    const std::string marker = "listening on 127.0.0.1:";
    while (Clock::now() < until) {
        std::string text = readFile(log);
        if (auto at = text.find(marker); at != std::string::npos) {
            relay.port = std::atoi(text.c_str() + at + marker.size());
            return relay;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("the relay did not start; see " + log.string());
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 500;
    if (count < 10)
        die("COUNT must be at least 10");

    char pattern[] = "/tmp/murmelo-cloud-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        die("mkdtemp");
    std::filesystem::path home = pattern;
    testsupport::TestCA ca;
    std::ofstream(home / "cert.pem") << ca.serverCertificatePEM();
    std::ofstream(home / "key.pem") << ca.serverKeyPEM();
    Relay relay = startRelay(home, 0);
    std::string relayURL = "https://127.0.0.1:" + std::to_string(relay.port) + "/";

    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_RUNTIME_DIR=" + home.string(),
                                    "MURMELO_CLOUD_URL=" + relayURL,
                                    "MURMELO_CA_FILE=" + ca.caFile().string()};
    pid_t xvfb = -1;
    std::string display = startXvfb(xvfb);
    env.push_back("DISPLAY=" + display);

    pid_t exporter = spawn({MURMELO, "pairing", "export", (home / "pairing.json").string()}, env);
    int status = 0;
    ::waitpid(exporter, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("murmelo pairing export failed");
    auto pairing = harbor::decodeJSON<ferry::Pairing>(readFile(home / "pairing.json"));
    if (!pairing)
        die("the exported pairing does not read");

    int log = ::open((home / "receiver.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t receiver = spawn({MURMELO, "--headless"}, env, log, log);
    std::string host = pairing->localURL.substr(7, pairing->localURL.rfind(':') - 7);
    ferry::HTTPTransport transport(ferry::HTTPTransport::Options{ca.caFile().string(), {host + ":8765:127.0.0.1"}});
    ferry::Router router(
        *pairing, std::nullopt, [] { return false; }, transport.function());
    ferry::CloudClient cloud(*pairing, transport.function());
    auto connected = [&] {
        auto answer = cloud.status();
        return answer && answer->macConnected;
    };

    auto waitUntil = Clock::now() + std::chrono::seconds(20);
    while (!router.ping(ferry::Route::local) || !connected()) {
        if (Clock::now() > waitUntil)
            die("the receiver never answered on both roads; see " + (home / "receiver.log").string());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    auto deliverOnce = [&](ferry::RoutingMode mode) {
        harbor::Dictation dictation(harbor::text::lowercased(harbor::randomUUID()),
                                    "A dictated sentence of ordinary length.",
                                    harbor::millisecondsSince1970(harbor::Clock::now()), std::string("Bench"));
        auto start = Clock::now();
        auto report = router.deliver(dictation, mode);
        auto elapsed = Clock::now() - start;
        if (!report || report->result.kind != ferry::DeliveryResult::Kind::delivered)
            die("a delivery failed");
        if (report->result.outcome == harbor::DeliveryOutcome::uncertain)
            die("the receiver could not copy (no clipboard?)");
        return ms(elapsed);
    };
    for (int i = 0; i < 20; ++i) {
        deliverOnce(ferry::RoutingMode::cloudOnly);
        deliverOnce(ferry::RoutingMode::localOnly);
    }

    // A fresh TLS connection to the relay and one small exchange on it: what every post pays before the relay
    // does anything.
    ferry::HTTPRequest health;
    health.url = relayURL + "healthz";
    auto tlsOnce = [&] {
        auto start = Clock::now();
        auto answer = transport.send(health, 5.0, {});
        if (!answer || answer->status != 200)
            die("the relay's health check failed");
        return ms(Clock::now() - start);
    };

    // Interleaved after the same pause, so that all three see the same machine.
    const auto pause = std::chrono::milliseconds(15);
    std::vector<double> clouds, directs, tls;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(pause);
        clouds.push_back(deliverOnce(ferry::RoutingMode::cloudOnly));
        std::this_thread::sleep_for(pause);
        directs.push_back(deliverOnce(ferry::RoutingMode::localOnly));
        std::this_thread::sleep_for(pause);
        tls.push_back(tlsOnce());
    }

    // The relay restarted on the same port: from its new listening line to the receiver connected again.
    ::kill(relay.pid, SIGTERM);
    ::waitpid(relay.pid, &status, 0);
    auto stopped = Clock::now();
    relay = startRelay(home, relay.port);
    auto restarted = Clock::now();
    while (!connected()) {
        if (Clock::now() - restarted > std::chrono::seconds(70))
            die("the receiver did not come back after the relay's restart");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double reconnect = ms(Clock::now() - restarted);
    double outage = ms(Clock::now() - stopped);

    ::kill(receiver, SIGTERM);
    ::waitpid(receiver, &status, 0);
    ::kill(relay.pid, SIGTERM);
    ::waitpid(relay.pid, &status, 0);
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, &status, 0);

    Stats c = stats(clouds), d = stats(directs), t = stats(tls);
    std::printf("cloud road, %d dictations each way\n", count);
    std::printf("  cloud delivery to receipt   p50 %7.3f ms  p99 %7.3f ms  mean %7.3f ms\n", c.p50, c.p99, c.mean);
    std::printf("  direct delivery to receipt  p50 %7.3f ms  p99 %7.3f ms  mean %7.3f ms\n", d.p50, d.p99, d.mean);
    std::printf("  bare TLS round trip         p50 %7.3f ms  p99 %7.3f ms  mean %7.3f ms\n", t.p50, t.p99, t.mean);
    std::printf("  cloud p50 - direct p50 = %.3f ms   (target at most 2 ms)\n", c.p50 - d.p50);
    bench::record({"cloud delivery to receipt, p50", c.p50, "ms", "direct delivery to receipt, p50", d.p50,
                   "within direct + 2 ms", bench::verdict(c.p50 - d.p50 <= 2.0)});
    bench::record({"cloud delivery to receipt, p99", c.p99, "ms", "bare TLS round trip, p99", t.p99});
    bench::record({"relay restart to receiver connected again", reconnect, "ms"});
    std::printf("  relay restart: connected again %.0f ms after it listened (%.0f ms after it stopped)\n", reconnect,
                outage);
    std::filesystem::remove_all(home);
    return 0;
}
