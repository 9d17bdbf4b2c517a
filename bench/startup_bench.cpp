// Start-up and resident memory of the desktop application (window, settings window, tray icon) beside
// `murmelo --headless`, measured in the same run on a private X server.
//
//   startup_bench [RUNS]     RUNS launches of each, alternating (default 10)
//
// Start-up is the time from the launch to the activity line "Listening on local Wi‑Fi" on standard error: the
// moment a phone on the network can deliver. Memory is read 3 s later, when the window has been drawn and the
// program sits idle: resident set (VmRSS) and proportional share (Pss, shared libraries split between the
// processes that map them). Uses TCP port 8765: do not run it beside a running Murmelo or the tests.

#include "bench_process.h"
#include "figures.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/wait.h>
#include <thread>

using namespace bench;

namespace {

// Kilobytes of one field ("VmRSS:", "Pss:") of a /proc file.
long procField(const std::string& path, const std::string& field) {
    std::string text = readFile(path);
    auto at = text.find("\n" + field);
    if (at == std::string::npos)
        at = text.rfind(field, 0) == 0 ? 0 : std::string::npos;
    else
        at += 1;
    if (at == std::string::npos)
        return -1;
    return std::atol(text.c_str() + at + field.size());
}

struct Launch {
    double startupMs = 0;
    double rssMB = 0;
    double pssMB = 0;
};

Launch launch(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        die("pipe");
    int child = ::dup(fds[1]);
    int quiet = ::open("/dev/null", O_WRONLY);
    auto start = Clock::now();
    pid_t pid = spawn(argv, env, quiet, child);
    ::close(child);
    ::close(quiet);
    ::close(fds[1]);

    std::string seen;
    const std::string wanted = "Listening on local Wi\u2011Fi";
    auto deadline = start + std::chrono::seconds(20);
    Launch result;
    while (seen.find(wanted) == std::string::npos) {
        pollfd p{fds[0], POLLIN, 0};
        int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            die("no \"" + wanted + "\" within 20 s from " + argv.back() + "; it wrote:\n" + seen);
        std::array<char, 4096> buffer;
        ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
        if (n <= 0)
            die(argv.back() + " ended before listening; it wrote:\n" + seen);
        seen.append(buffer.data(), static_cast<std::size_t>(n));
    }
    result.startupMs = ms(Clock::now() - start);

    // Idle: the window drawn, the first catch-up and the cloud's first attempt over. Keep draining its output.
    auto idleUntil = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < idleUntil) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            std::array<char, 4096> buffer;
            if (::read(fds[0], buffer.data(), buffer.size()) <= 0)
                die(argv.back() + " ended while idle; it wrote:\n" + seen);
        }
    }
    std::string proc = "/proc/" + std::to_string(pid);
    result.rssMB = static_cast<double>(procField(proc + "/status", "VmRSS:")) / 1024.0;
    result.pssMB = static_cast<double>(procField(proc + "/smaps_rollup", "Pss:")) / 1024.0;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    if (runs < 1)
        die("RUNS must be at least 1");

    char pattern[] = "/tmp/murmelo-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        die("mkdtemp");
    std::filesystem::path home = pattern;
    pid_t xvfb = -1;
    std::string display = startXvfb(xvfb);
    // Nothing leaves the machine: the relay address is a closed local port.
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_RUNTIME_DIR=" + home.string(),
                                    "DISPLAY=" + display,
                                    "MURMELO_CLOUD_URL=https://127.0.0.1:9/",
                                    "QT_QPA_PLATFORM=xcb"};

    // The pairing key is made once, as on a computer that has run Murmelo before.
    pid_t exporter = spawn({MURMELO, "pairing", "export", (home / "pairing.json").string()}, env);
    int status = 0;
    ::waitpid(exporter, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("murmelo pairing export failed");

    const std::vector<std::string> headless = {MURMELO, "--headless"};
    const std::vector<std::string> desktop = {MURMELO};
    launch(headless, env); // the first launch also warms the disk cache for both
    std::map<std::string, std::vector<Launch>> results;
    for (int i = 0; i < runs; ++i) {
        results["desktop"].push_back(launch(desktop, env));
        results["headless"].push_back(launch(headless, env));
    }
    ::kill(xvfb, SIGTERM);

    auto column = [&](const std::string& mode, double Launch::*field) {
        std::vector<double> values;
        for (const Launch& l : results[mode])
            values.push_back(l.*field);
        return stats(values);
    };
    std::printf("%d launches each, alternating\n\n", runs);
    std::printf("%-40s %10s %10s %10s %10s\n", "figure", "p50", "max", "headless", "target");
    auto row = [&](const char* name, double Launch::*field, const char* unit, const char* target) {
        Stats d = column("desktop", field);
        Stats h = column("headless", field);
        double max = 0;
        for (const Launch& l : results["desktop"])
            max = std::max(max, l.*field);
        std::printf("%-40s %8.1f%2s %8.1f%2s %8.1f%2s %10s\n", name, d.p50, unit, max, unit, h.p50, unit, target);
    };
    row("start-up to listening (desktop)", &Launch::startupMs, "ms", "< 1000 ms");
    row("resident memory, idle (desktop)", &Launch::rssMB, "MB", "< 120 MB");
    row("proportional memory, idle (desktop)", &Launch::pssMB, "MB", "");
    Stats startup = column("desktop", &Launch::startupMs), memory = column("desktop", &Launch::rssMB);
    bench::record({"desktop application: start-up to listening, p50", startup.p50, "ms", "murmelo --headless, p50",
                   column("headless", &Launch::startupMs).p50, "< 1000 ms", bench::verdict(startup.p50 < 1000)});
    bench::record({"desktop application: resident memory, idle, p50", memory.p50, "MB", "murmelo --headless, p50",
                   column("headless", &Launch::rssMB).p50, "< 120 MB", bench::verdict(memory.p50 < 120)});
    std::filesystem::remove_all(home);
    return 0;
}
