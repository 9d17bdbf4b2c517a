// End-to-end direct delivery: `murmelo --headless` on a private X server (so the clipboard really takes the
// text) and a sender using Ferry's Router, as murmelo-send does, from the dictation to the opened receipt.
// Beside it, in the same run: a ping round trip to the same receiver, and the journal's floor (two atomic,
// fsynced replacements of a file the size of the receiver's journal, in the same folder).
//
// Run: build/bench/direct_delivery_bench [COUNT]   (default 1000; needs port 8765 free and Xvfb installed)
// MURMELO_BENCH_PAUSE_MS sets the pause between measurements (default 15).
// Prints p50 and p99 of each, and the p50 against (floor + ping).

#include "ferry/http_transport.h"
#include "ferry/router.h"
#include "harbor/files.h"
#include "harbor/json.h"
#include "harbor/text.h"
#include "harbor/uuid.h"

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

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (count < 10)
        die("COUNT must be at least 10");

    char pattern[] = "/tmp/murmelo-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        die("mkdtemp");
    std::filesystem::path home = pattern;
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_RUNTIME_DIR=" + home.string()};
    pid_t xvfb = -1;
    std::string display = startXvfb(xvfb);
    env.push_back("DISPLAY=" + display);

    // The pairing first (it creates the key), then the receiver that uses it.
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
    ferry::HTTPTransport transport(ferry::HTTPTransport::Options{{}, {host + ":8765:127.0.0.1"}});
    ferry::Router router(
        *pairing, std::nullopt, [] { return false; }, transport.function());

    // Ready when a ping answers.
    auto waitUntil = Clock::now() + std::chrono::seconds(20);
    while (!router.ping(ferry::Route::local)) {
        if (Clock::now() > waitUntil)
            die("the receiver never answered; see " + (home / "receiver.log").string());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    auto deliverOnce = [&]() {
        harbor::Dictation dictation(harbor::text::lowercased(harbor::randomUUID()),
                                    "A dictated sentence of ordinary length.",
                                    harbor::millisecondsSince1970(harbor::Clock::now()), std::string("Bench"));
        auto start = Clock::now();
        auto report = router.deliver(dictation, ferry::RoutingMode::localOnly);
        auto elapsed = Clock::now() - start;
        if (!report || report->result.kind != ferry::DeliveryResult::Kind::delivered)
            die("a delivery failed");
        if (report->result.outcome == harbor::DeliveryOutcome::uncertain)
            die("the receiver could not copy (no clipboard?)");
        return ms(elapsed);
    };
    for (int i = 0; i < 20; ++i)
        deliverOnce();

    // Dictations come seconds apart, not back to back: a short pause lets the receiver finish what follows a
    // reply (the note's save, the settings file), so that each measurement is one dictation's own latency.
    const char* pauseSetting = std::getenv("MURMELO_BENCH_PAUSE_MS");
    const auto pause = std::chrono::milliseconds(pauseSetting ? std::atoi(pauseSetting) : 15);
    // The floor: what any durable journal pays per dictation, with a file the size of the receiver's journal as
    // it is at that moment, in its folder.
    std::filesystem::path journal = home / "data" / "murmelo" / "delivery-journal.json";
    std::filesystem::path floorFile = home / "data" / "murmelo" / "floor.json";
    auto floorOnce = [&]() {
        std::string contents = readFile(journal);
        auto start = Clock::now();
        for (int save = 0; save < 2; ++save) {
            if (!harbor::files::replace(floorFile, harbor::asBytes(contents), 0600, harbor::files::Durability::durable))
                die("the floor's write failed");
        }
        return ms(Clock::now() - start);
    };

    // Interleaved, each after the same pause, so that the three see the same machine: a disk or a host that
    // is busier in one part of the run than another shifts all three alike.
    std::vector<double> deliveries, pings, floors;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(pause);
        deliveries.push_back(deliverOnce());
        std::this_thread::sleep_for(pause);
        auto start = Clock::now();
        if (!router.ping(ferry::Route::local))
            die("a ping failed");
        pings.push_back(ms(Clock::now() - start));
        std::this_thread::sleep_for(pause);
        floors.push_back(floorOnce());
    }
    std::string contents = readFile(journal);

    ::kill(receiver, SIGTERM);
    ::waitpid(receiver, &status, 0);
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, &status, 0);

    Stats d = stats(deliveries), p = stats(pings), f = stats(floors);
    std::printf("direct delivery, %d dictations (journal %zu bytes at the end)\n", count, contents.size());
    std::printf("  delivery to receipt  p50 %7.3f ms  p99 %7.3f ms  mean %7.3f ms\n", d.p50, d.p99, d.mean);
    std::printf("  ping round trip      p50 %7.3f ms  p99 %7.3f ms  mean %7.3f ms\n", p.p50, p.p99, p.mean);
    std::printf("  journal floor (2x)   p50 %7.3f ms  p99 %7.3f ms  mean %7.3f ms\n", f.p50, f.p99, f.mean);
    std::printf("  p50 / (floor p50 + ping p50) = %.2f   (target 1.5)\n", d.p50 / (f.p50 + p.p50));
    std::printf("  p99 %.3f ms                          (target under 10 ms)\n", d.p99);
    bench::record({"direct delivery to receipt, p50", d.p50, "ms", "journal floor + ping, p50", f.p50 + p.p50,
                   "within 1.5x", bench::verdict(d.p50 <= 1.5 * (f.p50 + p.p50))});
    bench::record({"direct delivery to receipt, p99", d.p99, "ms", "", 0, "< 10 ms", bench::verdict(d.p99 < 10)});
    std::filesystem::remove_all(home);
    return 0;
}
