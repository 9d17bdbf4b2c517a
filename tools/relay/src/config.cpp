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
  --ack-wait MILLISECONDS             how long a posted message waits for the desktop's receipt, default 2000
  --client-timeout SECONDS            the TLS handshake and a whole request must arrive within, default 10
  --request-lifetime SECONDS          an ask-the-Watch request expires after, default 30 (at most 35)
  --receiver-timeout SECONDS          a desktop connection silent this long is closed, default 90
  --store memory|redis://HOST:PORT[/DB]|unix:PATH
                                      where messages, receipts and requests are kept: this process's memory
                                      (the default), or Redis shared by several relay processes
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
        if (auto problem = setter->second(*value))
            return UsageError{name + " \"" + *value + "\" is not " + *problem};
    }
    for (const char* required : {"--listen", "--cert", "--key"})
        if (!seen.contains(required))
            return UsageError{std::string(required) + " is required (see --help)"};
    return config;
}

} // namespace relay
