// The reference relay scaled out: two relay processes keeping their state in one Redis, set against one relay
// process keeping it in memory, under the same load in the same run. Each configuration gets N desktops over
// TLS and a steady stream of posts to them, each desktop acknowledging what it receives. With two processes the
// desktops alternate between them and every post goes to the process that does NOT hold its desktop, so that
// each post and each receipt crosses Redis: the worst case a balancer can produce, and the one to size for.
//
// Then, on the same Redis, messages for pairings whose desktop is away: what Redis holds for each kept message
// (its used_memory before and after, over the messages kept), beside the payload's size and the relay's own
// reckoning of the store's budget.
//
// Run: build/bench/relay_scale_bench [--receivers N] [--rate POSTS_PER_SECOND] [--seconds S] [--senders C]
//                                     [--kept K] [--per-pairing M] [--appendfsync always|everysec|no]
//                                     [--relay PATH]
// Redis is the redis-server the relay's tests use, on a Unix socket in a temporary folder, with every write in
// its append-only file and on disk before it answers (appendfsync always), as they run it; --appendfsync
// changes that once it runs, to tell the disk's share of the latency from the rest.
//
// Prints, side by side for both configurations: receivers connected, relay RSS per idle receiver, the answers
// to the posts by kind, posts per second achieved, relay (and Redis) CPU per post, post-to-receipt p50 and p99
// from the post's first byte (split into the trip to the desktop's frame and the trip from its ack back) and
// from its scheduled time, the ratio of the two p50s; Redis memory per connected receiver and per kept
// message. Beside them, a lone write's round trip on the idle Redis: the least each of the relay's writes pays
// on this disk, which may be shared with other work. Each figure stands beside its target where it has one.

#include "figures.h"
#include "redis_server.h"
#include "relay_load.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

#include <hiredis/hiredis.h>

#include <functional>
#include <optional>
#include <sys/resource.h>

namespace {

using namespace relayload;

const char* const usage = R"(Usage: relay_scale_bench [OPTIONS]

One relay process in memory, then two relay processes on one Redis with each post sent to the process that
does not hold its desktop: posts per second, post-to-receipt latency and memory side by side; then Redis
memory per message kept for desktops that are away.

  --receivers N      desktops connected in each configuration, default 10000 (half on each process)
  --rate R           posts per second, default 1000
  --seconds S        how long the posts go on, default 10
  --senders C        keep-alive sender connections, default 64 (split over the processes)
  --kept K           messages posted for away desktops to measure Redis memory, default 10000
  --per-pairing M    of those, how many per pairing, default 10
  --appendfsync P    Redis's fsync policy: always (the default, as the relay's tests run it), everysec, no
  --relay PATH       the relay program, default the one built with this program
  --help             this text

The open-file hard limit must exceed N + C + 100 (see ulimit -Hn).
)";

struct Settings {
    std::size_t receivers = 10000;
    double rate = 1000;
    double seconds = 10;
    std::size_t senders = 64;
    std::size_t kept = 10000;
    std::size_t perPairing = 10;
    std::string appendFsync = "always";
    std::string relay = MURMELO_RELAY;
};

Settings parse(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc)
            die("missing the value of " + flag + "\n" + usage);
        std::string value = argv[++i];
        try {
            if (flag == "--receivers")
                settings.receivers = std::stoul(value);
            else if (flag == "--rate")
                settings.rate = std::stod(value);
            else if (flag == "--seconds")
                settings.seconds = std::stod(value);
            else if (flag == "--senders")
                settings.senders = std::stoul(value);
            else if (flag == "--kept")
                settings.kept = std::stoul(value);
            else if (flag == "--per-pairing")
                settings.perPairing = std::stoul(value);
            else if (flag == "--appendfsync")
                settings.appendFsync = value;
            else if (flag == "--relay")
                settings.relay = value;
            else
                die("unknown option " + flag + "\n" + usage);
        } catch (const std::logic_error&) {
            die("not a number for " + flag + ": " + value);
        }
    }
    if (settings.receivers < 2 || settings.rate <= 0 || settings.seconds <= 0 || settings.senders < 2 ||
        settings.kept == 0 || settings.perPairing == 0)
        die("every figure must be positive, with at least 2 receivers and 2 senders (one per process)");
    // The relays below keep at most 1000 messages per pairing.
    if (settings.perPairing > 1000)
        die("--per-pairing is at most 1000");
    if (settings.appendFsync != "always" && settings.appendFsync != "everysec" && settings.appendFsync != "no")
        die("--appendfsync is always, everysec or no");
    return settings;
}

// A plain blocking connection to the Redis under test, for figures the relays do not show.
class RedisProbe {
public:
    explicit RedisProbe(const std::filesystem::path& socket) : context_(redisConnectUnix(socket.c_str())) {
        if (context_ == nullptr || context_->err)
            die("cannot reach Redis on " + socket.string() +
                (context_ != nullptr ? std::string(": ") + context_->errstr : std::string()));
    }
    ~RedisProbe() { redisFree(context_); }
    RedisProbe(const RedisProbe&) = delete;
    RedisProbe& operator=(const RedisProbe&) = delete;

    /// A field of INFO `section`, as text; empty when absent.
    std::string info(const std::string& section, const std::string& field) {
        std::string text = command({"INFO", section});
        std::string prefix = "\r\n" + field + ":";
        auto at = ("\r\n" + text).find(prefix);
        if (at == std::string::npos)
            return {};
        at += prefix.size() - 2;
        return text.substr(at, text.find("\r\n", at) - at);
    }
    long long usedMemory() { return std::stoll(info("memory", "used_memory")); }
    double cpuSeconds() { return std::stod(info("cpu", "used_cpu_sys")) + std::stod(info("cpu", "used_cpu_user")); }
    void setConfig(const std::string& name, const std::string& value) { command({"CONFIG", "SET", name, value}); }
    std::string config(const std::string& name) {
        redisReply* reply = static_cast<redisReply*>(redisCommand(context_, "CONFIG GET %s", name.c_str()));
        std::string value;
        if (reply != nullptr && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2)
            value.assign(reply->element[1]->str, reply->element[1]->len);
        freeReplyObject(reply);
        return value;
    }
    /// Round trips of one small write at a time, paced a millisecond apart: with appendfsync always each waits
    /// for the disk, and every relay write pays at least this.
    Percentiles writeRoundTrips() {
        const std::string key = "relay-bench:probe", value(300, 'x');
        std::vector<double> times;
        for (int i = 0; i < 300; ++i) {
            auto start = Clock::now();
            command({"SET", key, value});
            times.push_back(ms(Clock::now() - start));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        command({"DEL", key});
        return percentiles(times);
    }
    /// HGET, when the field holds a whole number.
    std::optional<long long> hashNumber(const std::string& key, const std::string& field) {
        std::string text = command({"HGET", key, field});
        if (text.empty())
            return std::nullopt;
        return std::stoll(text);
    }

private:
    std::string command(const std::vector<std::string>& words) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const auto& word : words) {
            argv.push_back(word.data());
            lengths.push_back(word.size());
        }
        redisReply* reply = static_cast<redisReply*>(
            redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
        if (reply == nullptr)
            die("Redis stopped answering: " + std::string(context_->errstr));
        std::string text;
        if (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS)
            text.assign(reply->str, reply->len);
        else if (reply->type == REDIS_REPLY_ERROR)
            die("Redis refused " + words.front() + ": " + std::string(reply->str, reply->len));
        freeReplyObject(reply);
        return text;
    }

    redisContext* context_;
};

// What one configuration showed.
struct Outcome {
    std::size_t relays = 0;
    std::size_t connected = 0, failedReceivers = 0;
    double connectSeconds = 0;
    double rssBeforeMiB = 0, rssIdleMiB = 0, perReceiverKiB = 0;
    std::optional<double> redisPerReceiver; ///< bytes of Redis memory per connected receiver
    std::size_t total = 0, receipts = 0, queued = 0, queuedOffline = 0, failedPosts = 0, brokenSenders = 0;
    std::map<unsigned, std::size_t> refused;
    bool finished = false;
    double achieved = 0;
    double relayCPUPerPost = 0;
    std::optional<double> redisCPUPerPost;
    Percentiles service, there, back, fromSchedule;
    std::size_t closedDuringRun = 0;
    std::vector<int> exitStatuses;
    std::string unusualLog; ///< relay log lines beyond starting, draining and stopping
};

std::string unusualLines(const std::string& log) {
    static const char* const usual[] = {"murmelo-relay: listening on", "murmelo-relay: draining",
                                        "murmelo-relay: stopped", "murmelo-relay: messages are kept in Redis"};
    std::istringstream lines(log);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        bool expected = std::any_of(std::begin(usual), std::end(usual),
                                    [&](const char* prefix) { return line.rfind(prefix, 0) == 0; });
        if (!expected && !line.empty())
            out += line + "\n";
    }
    return out;
}

ferry::Pairing newPairing() {
    return ferry::Pairing("Desk", "http://desk.local:8765/", "https://127.0.0.1/", ferry::Pairing::generateKey());
}

// N receivers, then the posts, on `relays`; `whileConnected` runs on the same context after the posts, with the
// receivers still connected; then the relays are drained and stopped.
Outcome measure(const Settings& settings, ssl::context& tls, const std::string& payload,
                const std::vector<Relay*>& relays, RedisProbe* redis, bool crossOver,
                const std::function<void(net::io_context&)>& whileConnected = {}) {
    Outcome outcome;
    outcome.relays = relays.size();
    auto rss = [&] {
        std::size_t sum = 0;
        for (Relay* relay : relays)
            sum += relay->residentKiB();
        return static_cast<double>(sum);
    };
    auto cpu = [&] {
        double sum = 0;
        for (Relay* relay : relays)
            sum += relay->cpuSeconds();
        return sum;
    };

    net::io_context context(1);
    std::vector<tcp::endpoint> endpoints;
    for (Relay* relay : relays)
        endpoints.push_back(relay->endpoint());
    Load load(context, tls, endpoints, crossOver);
    load.payload = payload;
    for (std::size_t i = 0; i < settings.receivers; ++i)
        load.pairings.push_back(newPairing());

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double before = rss();
    std::optional<long long> redisBefore;
    if (redis)
        redisBefore = redis->usedMemory();
    auto connectStart = Clock::now();
    net::co_spawn(context, connectAll(load, 200), net::detached);
    if (!runUntil(
            context, [&] { return load.connected + load.failedReceivers == settings.receivers; },
            std::chrono::minutes(5)))
        die("connecting the receivers took more than 5 minutes");
    outcome.connectSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
    outcome.connected = load.connected;
    outcome.failedReceivers = load.failedReceivers;
    if (load.connected == 0) {
        std::string logs;
        for (Relay* relay : relays)
            logs += relay->errors();
        die("no receiver connected; the relays wrote: " + logs);
    }
    // Idle: let the relays settle (handshake buffers given back) before their memory is read.
    runUntil(
        context, [] { return false; }, std::chrono::seconds(2));
    double idle = rss();
    outcome.rssBeforeMiB = before / 1024;
    outcome.rssIdleMiB = idle / 1024;
    outcome.perReceiverKiB = (idle - before) / static_cast<double>(load.connected);
    if (redis)
        outcome.redisPerReceiver =
            static_cast<double>(redis->usedMemory() - *redisBefore) / static_cast<double>(load.connected);

    for (std::size_t i = 0; i < settings.senders; ++i)
        net::co_spawn(context, sender(load, i % relays.size()), net::detached);
    // The senders' handshakes are not part of any post's latency.
    if (!runUntil(
            context, [&] { return load.sendersReady + load.failedPosts == settings.senders; }, std::chrono::minutes(1)))
        die("the sender connections did not open");
    if (load.sendersReady < settings.senders)
        die(std::to_string(settings.senders - load.sendersReady) + " sender connections failed to open");

    outcome.total = static_cast<std::size_t>(settings.rate * settings.seconds);
    auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / settings.rate));
    auto postStart = Clock::now();
    double cpuBefore = cpu();
    double redisCPUBefore = redis ? redis->cpuSeconds() : 0;
    net::co_spawn(context, schedulePosts(load, outcome.total, period), net::detached);
    outcome.finished = runUntil(
        context, [&] { return load.receipts + load.queued + load.failedPosts >= outcome.total; },
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.seconds + 60)));
    double perPost = 1000 / static_cast<double>(std::max<std::size_t>(1, load.receipts));
    outcome.relayCPUPerPost = (cpu() - cpuBefore) * perPost;
    if (redis)
        outcome.redisCPUPerPost = (redis->cpuSeconds() - redisCPUBefore) * perPost;
    double postSeconds = std::max(1e-9, std::chrono::duration<double>(load.lastAnswer - postStart).count());
    outcome.achieved = static_cast<double>(load.receipts) / postSeconds;
    outcome.receipts = load.receipts;
    outcome.queued = load.queued;
    outcome.queuedOffline = load.queuedOffline;
    outcome.failedPosts = load.failedPosts;
    outcome.brokenSenders = load.brokenSenders;
    outcome.refused = load.refused;
    outcome.service = percentiles(load.serviceTimes);
    outcome.there = percentiles(load.toDesktop);
    outcome.back = percentiles(load.backToSender);
    outcome.fromSchedule = percentiles(load.latencies);
    outcome.closedDuringRun = load.closedReceivers;

    if (whileConnected)
        whileConnected(context);

    // All drain at once, with this side reading their close frames, then each is waited for.
    for (Relay* relay : relays)
        relay->askToStop();
    runUntil(
        context, [&] { return load.connected == 0; }, std::chrono::seconds(10));
    for (Relay* relay : relays) {
        outcome.exitStatuses.push_back(relay->waitForExit());
        outcome.unusualLog += unusualLines(relay->errors());
    }
    return outcome;
}

// What Redis holds for messages kept for desktops that are away.
struct Kept {
    std::size_t pairings = 0, posted = 0, kept = 0, other = 0;
    long long usedBefore = 0, usedAfter = 0;
    std::optional<long long> budgetBefore, budgetAfter;
    double seconds = 0;
};

Kept measureKept(net::io_context& context, const Settings& settings, ssl::context& tls, const std::string& payload,
                 const std::vector<tcp::endpoint>& relays, RedisProbe& redis) {
    Kept kept;
    Load load(context, tls, relays);
    load.payload = payload;
    kept.pairings = (settings.kept + settings.perPairing - 1) / settings.perPairing;
    for (std::size_t i = 0; i < kept.pairings; ++i)
        load.pairings.push_back(newPairing());
    for (std::size_t i = 0; i < settings.senders; ++i)
        net::co_spawn(context, sender(load, i % relays.size()), net::detached);
    if (!runUntil(
            context, [&] { return load.sendersReady + load.failedPosts == settings.senders; }, std::chrono::minutes(1)))
        die("the sender connections did not open");
    runUntil(
        context, [] { return false; }, std::chrono::seconds(1));
    // The relay's reckoning of what its store holds, for its budget; in Redis beside the data.
    kept.budgetBefore = redis.hashNumber("mr:counts", "bytes");
    kept.usedBefore = redis.usedMemory();
    auto start = Clock::now();
    // As fast as the senders go: pacing says nothing about memory.
    for (std::size_t i = 0; i < settings.kept; ++i)
        load.enqueue({Clock::now(), i % kept.pairings});
    load.endSchedule();
    if (!runUntil(
            context, [&] { return load.receipts + load.queued + load.failedPosts >= settings.kept; },
            std::chrono::minutes(5)))
        die("posting the kept messages took more than 5 minutes");
    kept.seconds = std::chrono::duration<double>(load.lastAnswer - start).count();
    // Let Redis give back its clients' buffers before its memory is read.
    runUntil(
        context, [] { return false; }, std::chrono::seconds(1));
    kept.usedAfter = redis.usedMemory();
    kept.budgetAfter = redis.hashNumber("mr:counts", "bytes");
    kept.posted = settings.kept;
    kept.kept = load.queuedOffline;
    kept.other = settings.kept - load.queuedOffline;
    return kept;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string pair(const Percentiles& p) {
    return fixed(p.p50, 2) + " / " + fixed(p.p99, 2);
}

std::string verdict(bool met) {
    return met ? "met" : "MISSED";
}

void row(const std::string& label, const std::string& one, const std::string& two, const std::string& target = {}) {
    std::printf("  %-40s %-20s %-20s %s\n", label.c_str(), one.c_str(), two.c_str(), target.c_str());
}

std::string failures(const Outcome& o) {
    std::string text = std::to_string(o.failedPosts);
    std::string detail;
    for (auto [status, count] : o.refused)
        detail += (detail.empty() ? "" : ", ") + std::to_string(status) + " x" + std::to_string(count);
    if (o.brokenSenders > 0)
        detail += (detail.empty() ? "" : ", ") + std::to_string(o.brokenSenders) + " conn. lost";
    if (!o.finished)
        detail += (detail.empty() ? "" : ", ") + std::string("unfinished");
    return detail.empty() ? text : text + " (" + detail + ")";
}

std::vector<std::string> relayFlags(const testsupport::TempDir& folder, const Settings& settings) {
    return {"--listen",
            "127.0.0.1:0",
            "--cert",
            (folder / "cert.pem").string(),
            "--key",
            (folder / "key.pem").string(),
            "--max-connections",
            std::to_string(settings.receivers + 1000),
            "--max-connections-per-address",
            std::to_string(settings.receivers + 1000),
            "--max-queue",
            "1000",
            "--receiver-timeout",
            "3600",
            "--client-timeout",
            "60",
            // The load is one client holding every desktop and making every post: the per-source limits
            // would stop it.
            "--max-receivers-per-address",
            std::to_string(settings.receivers + 1000),
            "--max-posts-per-minute",
            "1000000",
            "--max-new-pairings-per-hour",
            "1000000"};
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
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(ca.caFile().string());
    tls.set_verify_mode(ssl::verify_peer);
    // A post of the size the devices send (a short dictation sealed, in Base64).
    const std::string payload(240, 'A');

    std::fprintf(stderr, "one process, in memory: %zu receivers, then the posts\n", settings.receivers);
    Outcome one;
    {
        Relay relay(settings.relay, relayFlags(folder, settings));
        one = measure(settings, tls, payload, {&relay}, nullptr, false);
    }

    testsupport::TempDir redisFolder;
    std::optional<relaytest::RedisServer> redisServer;
    try {
        redisServer.emplace(redisFolder.path());
    } catch (const std::exception& error) {
        die(error.what());
    }
    auto flags = relayFlags(folder, settings);
    flags.push_back("--store");
    flags.push_back(redisServer->storeFlag());
    Relay first(settings.relay, flags), second(settings.relay, flags);
    RedisProbe redis(redisServer->socketPath());
    redis.setConfig("appendfsync", settings.appendFsync);
    Percentiles writeBefore = redis.writeRoundTrips();
    std::string redisVersion = redis.info("server", "redis_version");
    std::string appendOnly = redis.config("appendonly"), fsync = redis.config("appendfsync");

    std::fprintf(stderr, "two processes on Redis: %zu receivers, then the posts across, then %zu kept messages\n",
                 settings.receivers, settings.kept);
    Kept kept;
    Outcome two = measure(settings, tls, payload, {&first, &second}, &redis, true, [&](net::io_context& context) {
        kept = measureKept(context, settings, tls, payload, {first.endpoint(), second.endpoint()}, redis);
    });
    Percentiles writeAfter = redis.writeRoundTrips();
    redisServer->stop();

    std::printf("relay_scale_bench: %zu receivers, %.0f posts/s for %.0f s over %zu sender connections, "
                "payload %zu bytes\n",
                settings.receivers, settings.rate, settings.seconds, settings.senders, payload.size());
    std::printf("  two processes: one Redis %s on a Unix socket (appendonly %s, appendfsync %s); receivers alternate\n"
                "  between the processes and each post goes to the process that does not hold its receiver\n",
                redisVersion.c_str(), appendOnly.c_str(), fsync.c_str());
    std::printf("  one write alone on the idle Redis (SET of 300 B), p50 / p99: %.2f / %.2f ms before the run, "
                "%.2f / %.2f ms after\n\n",
                writeBefore.p50, writeBefore.p99, writeAfter.p50, writeAfter.p99);

    auto both = [](bool a, bool b) { return verdict(a) + ", " + verdict(b); };
    row("", "one process", "two processes", "target");
    row("", "in memory", "on Redis, crossing");
    row("receivers connected", std::to_string(one.connected) + " in " + fixed(one.connectSeconds, 1) + " s",
        std::to_string(two.connected) + " in " + fixed(two.connectSeconds, 1) + " s",
        "of " + std::to_string(settings.receivers));
    row("  failed to connect", std::to_string(one.failedReceivers), std::to_string(two.failedReceivers));
    row("relay RSS before / idle, MiB", fixed(one.rssBeforeMiB, 1) + " / " + fixed(one.rssIdleMiB, 1),
        fixed(two.rssBeforeMiB, 1) + " / " + fixed(two.rssIdleMiB, 1) + " (sum)");
    row("relay RSS per idle receiver, KiB", fixed(one.perReceiverKiB, 1), fixed(two.perReceiverKiB, 1),
        "< 64 KiB: " + both(one.perReceiverKiB < 64, two.perReceiverKiB < 64));
    row("Redis memory per connected receiver, B", "-", fixed(two.redisPerReceiver.value_or(0), 0));
    row("posts scheduled", std::to_string(one.total), std::to_string(two.total));
    row("  answered 200 with the receipt", std::to_string(one.receipts), std::to_string(two.receipts));
    row("  answered 202, no ack in time", std::to_string(one.queued), std::to_string(two.queued));
    row("    of which \"no desktop connected\"", std::to_string(one.queuedOffline), std::to_string(two.queuedOffline));
    row("  failed (other status, lost conn.)", failures(one), failures(two));
    row("posts per second achieved", fixed(one.achieved, 1), fixed(two.achieved, 1),
        ">= " + fixed(settings.rate, 0) +
            "/s: " + both(one.achieved >= settings.rate * 0.99, two.achieved >= settings.rate * 0.99));
    row("relay CPU per post, ms (all processes)", fixed(one.relayCPUPerPost, 3), fixed(two.relayCPUPerPost, 3));
    row("Redis CPU per post, ms", "-", fixed(two.redisCPUPerPost.value_or(0), 3));
    row("post to receipt p50 / p99, ms", pair(one.service), pair(two.service), "from the post's first byte");
    row("  post written to frame read", pair(one.there), pair(two.there));
    row("  ack written to answer read", pair(one.back), pair(two.back));
    row("post to receipt from schedule, ms", pair(one.fromSchedule), pair(two.fromSchedule),
        "p99 < 50 ms: " + both(one.fromSchedule.p99 < 50, two.fromSchedule.p99 < 50));
    double ratio = one.service.p50 > 0 ? two.service.p50 / one.service.p50 : 0;
    double ratio99 = one.service.p99 > 0 ? two.service.p99 / one.service.p99 : 0;
    row("two processes / one, p50", "", fixed(ratio, 2) + " x",
        "within 1.5x: " + verdict(two.receipts > 0 && ratio <= 1.5));
    row("two processes / one, p99", "", fixed(ratio99, 2) + " x");
    row("receivers closed during the run", std::to_string(one.closedDuringRun), std::to_string(two.closedDuringRun));
    std::string twoStatuses;
    for (int status : two.exitStatuses)
        twoStatuses += (twoStatuses.empty() ? "" : ", ") + std::to_string(status);
    row("relay exit status after SIGTERM", std::to_string(one.exitStatuses.at(0)), twoStatuses, "0");

    std::printf("\n  Redis memory for messages kept for away desktops (%zu posted to %zu pairings, %zu per pairing,\n"
                "  alternating between the processes, in %.1f s)\n",
                kept.posted, kept.pairings, settings.perPairing, kept.seconds);
    double perMessage =
        kept.kept > 0 ? static_cast<double>(kept.usedAfter - kept.usedBefore) / static_cast<double>(kept.kept) : 0;
    row("  kept (answered 202, no desktop)", std::to_string(kept.kept), "",
        kept.other > 0 ? std::to_string(kept.other) + " answered otherwise" : "");
    row("  used_memory before / after, MiB",
        fixed(static_cast<double>(kept.usedBefore) / 1048576, 2) + " / " +
            fixed(static_cast<double>(kept.usedAfter) / 1048576, 2),
        "");
    row("  Redis memory per kept message, B", fixed(perMessage, 0), "",
        "payload " + std::to_string(payload.size()) + " B, id 36 B");
    if (kept.budgetBefore && kept.budgetAfter && kept.kept > 0)
        row("  relay's budget counts per message, B",
            fixed(static_cast<double>(*kept.budgetAfter - *kept.budgetBefore) / static_cast<double>(kept.kept), 0), "",
            "against its 512 MiB store limit");

    std::string twoOnRedis = "two relays on Redis (appendfsync " + settings.appendFsync + ")";
    bench::record({twoOnRedis + ": post to receipt, p50", two.service.p50, "ms", "one relay in memory, p50",
                   one.service.p50, "within 1.5x", bench::verdict(two.receipts > 0 && ratio <= 1.5)});
    bench::record({twoOnRedis + ": post to receipt from schedule, p99", two.fromSchedule.p99, "ms",
                   "one relay in memory, p99", one.fromSchedule.p99, "< 50 ms",
                   bench::verdict(two.fromSchedule.p99 < 50)});
    bench::record({twoOnRedis + ": Redis memory per kept message (" + std::to_string(payload.size()) + " B payload)",
                   perMessage, "B"});
    if (!one.unusualLog.empty())
        std::printf("\n  the in-memory relay wrote:\n%s", one.unusualLog.c_str());
    if (!two.unusualLog.empty())
        std::printf("\n  the relays on Redis wrote:\n%s", two.unusualLog.c_str());
    return 0;
}
