#include "config.h"

#include <charconv>
#include <functional>
#include <map>
#include <set>

namespace relay {

const char* const usageText = R"(Usage:
  murmelo-relay --listen ADDR:PORT --cert FILE --key FILE [OPTIONS]
  murmelo-relay --help

The cloud relay: holds sealed dictations for a desktop that its devices cannot reach directly, passes them to
the desktop's WebSocket and hands its sealed receipts back. HTTPS and WSS share one port.

Required:
  --listen ADDR:PORT                  address to serve on ([::1]:PORT for IPv6; port 0 picks a free one)
  --cert FILE                         certificate chain (PEM), e.g. /etc/letsencrypt/live/HOST/fullchain.pem
  --key FILE                          its private key (PEM), e.g. /etc/letsencrypt/live/HOST/privkey.pem

Options:
  --max-queue N                       kept messages per pairing, default 100 (429 beyond)
  --retention SECONDS                 how long messages and receipts are kept, default 604800 (7 days)
  --metrics ADDR:PORT                 Prometheus text at /metrics over plain HTTP; off by default
  --max-connections N                 open connections in all, default 20000
  --max-connections-per-address N     open connections from one address, default 100
  --max-body BYTES                    largest request body, default 262144, at most 2097152 (413 beyond)
  --max-body-memory BYTES             request bodies being read at once, in all, default 67108864 (503 beyond)
  --ipv6-prefix BITS                  IPv6 clients count as one address per prefix, default 64 (a /64)
  --max-receivers-per-address N       desktop connections from one address, default 10 (429 beyond)
  --max-posts-per-minute N            posts, requests and devices from one address, default 60 (429 beyond)
  --max-new-pairings-per-hour N       pairings one address may make the relay hold anew, default 20 (429)
  --max-pairing-bytes BYTES           kept messages of one pairing, default 1048576; a pairing whose desktop
                                      has not connected gets an eighth (429 beyond)
  --ack-wait MILLISECONDS             how long a posted message waits for the desktop's receipt, default 2000
  --client-timeout SECONDS            the TLS handshake and a whole request must arrive within, default 10
  --request-lifetime SECONDS          a request asking a device to dictate expires after,
                                      default 30 (at most 35)
  --receiver-timeout SECONDS          a desktop connection silent this long is closed, default 90
  --store memory|redis://[[USER]:PASSWORD@]HOST:PORT[/DB]|unix:PATH
                                      where messages, receipts and requests are kept: this process's memory
                                      (the default), or Redis shared by several relay processes; Redis's
                                      password is better given as MURMELO_RELAY_REDIS_PASSWORD in the
                                      environment, where ps does not show it
  --help                              this text

Signals: SIGTERM or SIGINT drains and exits 0; SIGHUP reloads the certificate and key.
Exit status: 0 after a drain, 1 when serving fails, 2 for bad arguments or an unreadable certificate or key.
)";

namespace {

// A message goes to the desktop as one frame, which must fit what a desktop's connection may have queued
// (4 MiB, with up to 1 MiB of other frames ahead of it): larger bodies could never be delivered.
constexpr std::size_t maxBodyLimit = 2 * 1024 * 1024;

template <class Number> std::optional<Number> parseNumber(const std::string& text, Number low, Number high) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

std::string rangeText(std::uint64_t low, std::uint64_t high) {
    return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

} // namespace

std::optional<Endpoint> parseEndpoint(const std::string& text) {
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos)
            return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) // an IPv6 address needs its brackets
            return std::nullopt;
    }
    auto number = parseNumber<std::uint32_t>(port, 0, 65535);
    if (host.empty() || !number)
        return std::nullopt;
    return Endpoint{host, static_cast<std::uint16_t>(*number)};
}

namespace {

// %XX escapes, so that a password may hold '@', ':' or '/'; nothing for a broken escape.
std::optional<std::string> percentDecodedCredential(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= text.size())
            return std::nullopt;
        auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (error != std::errc() || end != text.data() + i + 3)
            return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

} // namespace

std::variant<std::optional<RedisAddress>, std::string> parseStore(const std::string& text) {
    if (text == "memory")
        return std::optional<RedisAddress>();
    RedisAddress address;
    if (text.starts_with("unix:")) {
        address.socketPath = text.substr(5);
        if (address.socketPath.empty() || address.socketPath.front() != '/')
            return std::string("unix: followed by the absolute path of Redis's socket");
        return std::optional<RedisAddress>(address);
    }
    const std::string scheme = "redis://";
    if (!text.starts_with(scheme))
        return std::string("memory, redis://HOST:PORT[/DB] or unix:PATH");
    std::string rest = text.substr(scheme.size());
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        std::string credentials = rest.substr(0, at);
        rest.erase(0, at + 1);
        auto colon = credentials.find(':');
        auto username = percentDecodedCredential(std::string_view(credentials).substr(0, colon));
        auto password = colon == std::string::npos
                            ? std::optional<std::string>()
                            : percentDecodedCredential(std::string_view(credentials).substr(colon + 1));
        if (!username || !password || password->empty())
            return std::string("redis://[USER]:PASSWORD@HOST:PORT[/DB] with the password after the colon, "
                               "%XX for special characters");
        address.username = *username;
        address.password = *password;
    }
    if (auto slash = rest.find('/'); slash != std::string::npos) {
        // Redis has 16 databases unless configured otherwise; a larger number is Redis's to refuse.
        auto database = parseNumber<unsigned>(rest.substr(slash + 1), 0, 1'000'000);
        if (!database)
            return std::string("redis://HOST:PORT/DB with DB a database number");
        address.database = *database;
        rest.resize(slash);
    }
    auto endpoint = parseEndpoint(rest);
    if (!endpoint || endpoint->port == 0)
        return std::string("redis://HOST:PORT[/DB], e.g. redis://127.0.0.1:6379/0");
    address.host = endpoint->host;
    address.port = endpoint->port;
    return std::optional<RedisAddress>(address);
}

ParsedArguments parseArguments(const std::vector<std::string>& arguments) {
    Config config;
    using Setter = std::function<std::optional<std::string>(const std::string&)>;

    auto count = [](std::size_t& field, std::uint64_t low, std::uint64_t high) {
        return Setter([&field, low, high](const std::string& value) -> std::optional<std::string> {
            auto number = parseNumber<std::uint64_t>(value, low, high);
            if (!number)
                return rangeText(low, high);
            field = static_cast<std::size_t>(*number);
            return std::nullopt;
        });
    };
    auto duration = [](auto& field, std::uint64_t low, std::uint64_t high) {
        return Setter([&field, low, high](const std::string& value) -> std::optional<std::string> {
            auto number = parseNumber<std::uint64_t>(value, low, high);
            if (!number)
                return rangeText(low, high);
            field = std::remove_reference_t<decltype(field)>(static_cast<std::int64_t>(*number));
            return std::nullopt;
        });
    };
    auto endpoint = [](auto& field) {
        return Setter([&field](const std::string& value) -> std::optional<std::string> {
            auto parsed = parseEndpoint(value);
            if (!parsed)
                return std::string("ADDR:PORT, e.g. 0.0.0.0:443 or [::]:443");
            field = *parsed;
            return std::nullopt;
        });
    };
    auto file = [](std::string& field) {
        return Setter([&field](const std::string& value) -> std::optional<std::string> {
            if (value.empty())
                return std::string("a file name");
            field = value;
            return std::nullopt;
        });
    };

    auto store = [](std::optional<RedisAddress>& field) {
        return Setter([&field](const std::string& value) -> std::optional<std::string> {
            auto parsed = parseStore(value);
            if (auto* problem = std::get_if<std::string>(&parsed))
                return *problem;
            field = std::get<std::optional<RedisAddress>>(parsed);
            return std::nullopt;
        });
    };

    auto ipv6Prefix = [](unsigned& field) {
        return Setter([&field](const std::string& value) -> std::optional<std::string> {
            auto number = parseNumber<unsigned>(value, 1, 128);
            if (!number)
                return rangeText(1, 128);
            field = *number;
            return std::nullopt;
        });
    };

    constexpr std::uint64_t tenYears = 10ull * 366 * 24 * 3600;
    // A request that claims to live longer than 35 s is not taken by the devices, so longer makes no sense.
    const std::map<std::string, Setter> setters = {
        {"--listen", endpoint(config.listen)},
        {"--cert", file(config.certificateFile)},
        {"--key", file(config.keyFile)},
        {"--max-queue", count(config.maxQueue, 1, 1'000'000)},
        {"--retention", duration(config.retention, 1, tenYears)},
        {"--metrics", endpoint(config.metrics)},
        {"--max-connections", count(config.maxConnections, 1, 10'000'000)},
        {"--max-connections-per-address", count(config.maxConnectionsPerAddress, 1, 10'000'000)},
        {"--max-body", count(config.maxBody, 1, maxBodyLimit)},
        {"--max-body-memory", count(config.maxBodyMemory, maxBodyLimit, std::uint64_t(1) << 40)},
        {"--ipv6-prefix", ipv6Prefix(config.ipv6Prefix)},
        {"--max-receivers-per-address", count(config.maxReceiversPerAddress, 1, 10'000'000)},
        {"--max-posts-per-minute", count(config.maxPostsPerMinute, 1, 1'000'000)},
        {"--max-new-pairings-per-hour", count(config.maxNewPairingsPerHour, 1, 1'000'000)},
        {"--max-pairing-bytes", count(config.maxPairingBytes, 64 * 1024, std::uint64_t(1) << 40)},
        {"--ack-wait", duration(config.ackWait, 0, 60'000)},
        {"--client-timeout", duration(config.clientTimeout, 1, 3600)},
        {"--request-lifetime", duration(config.requestLifetime, 1, 35)},
        {"--receiver-timeout", duration(config.receiverTimeout, 1, 86400)},
        {"--store", store(config.redis)},
    };

    for (const std::string& argument : arguments)
        if (argument == "--help" || argument == "-h")
            return HelpRequested{};

    std::set<std::string> seen;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::string name = argument;
        std::optional<std::string> value;
        if (auto equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        auto setter = setters.find(name);
        if (setter == setters.end())
            return UsageError{"unknown argument \"" + argument + "\" (see --help)"};
        if (!seen.insert(name).second)
            return UsageError{name + " is given more than once"};
        if (!value) {
            if (i + 1 >= arguments.size())
                return UsageError{name + " needs a value"};
            value = arguments[++i];
        }
        if (auto problem = setter->second(*value)) {
            // A Redis URL may carry a password, which must not reach the terminal or a log.
            if (name == "--store" && value->find('@') != std::string::npos)
                return UsageError{name + " is not " + *problem};
            return UsageError{name + " \"" + *value + "\" is not " + *problem};
        }
    }
    for (const char* required : {"--listen", "--cert", "--key"})
        if (!seen.contains(required))
            return UsageError{std::string(required) + " is required (see --help)"};
    return config;
}

} // namespace relay
