#pragma once

// The relay's command line: what an operator can set, with the defaults the devices are built against.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace relay {

/// A host (name, IPv4 or IPv6 address) and a port; port 0 asks the system for a free one.
struct Endpoint {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const Endpoint&) const = default;
};

/// Where Redis is: a host and port, or a Unix socket; and the database number to select.
struct RedisAddress {
    std::string host;
    std::uint16_t port = 6379;
    std::string socketPath; ///< set for a Unix socket; host and port are then unused
    unsigned database = 0;
    /// For AUTH, when Redis asks for one; never logged. From the URL or MURMELO_RELAY_REDIS_PASSWORD.
    std::string username;
    std::string password;

    bool operator==(const RedisAddress&) const = default;
};

struct Config {
    Endpoint listen;
    std::string certificateFile;
    std::string keyFile;
    std::size_t maxQueue = 100;
    std::chrono::seconds retention{604800};
    std::optional<Endpoint> metrics;
    std::size_t maxConnections = 20000;
    std::size_t maxConnectionsPerAddress = 100;
    std::size_t maxBody = 262144;
    /// Request bodies being read, in all: beyond, a call is answered 503 before its body is read.
    std::size_t maxBodyMemory = 64ull * 1024 * 1024;
    /// IPv6 clients count as one source per prefix of this length: one host usually holds a whole /64.
    unsigned ipv6Prefix = 64;
    std::size_t maxReceiversPerAddress = 10;
    /// Calls that store something (posts, requests, devices) from one source.
    std::size_t maxPostsPerMinute = 60;
    /// Pairings the store did not hold that one source may make it hold.
    std::size_t maxNewPairingsPerHour = 20;
    /// Kept messages of one pairing whose desktop has connected; one whose desktop never has gets an eighth.
    std::size_t maxPairingBytes = 1024 * 1024;
    std::chrono::milliseconds ackWait{2000};
    std::chrono::seconds clientTimeout{10};
    std::chrono::seconds requestLifetime{30};
    std::chrono::seconds receiverTimeout{90};
    /// Redis, shared with other relay processes; nothing for the store in this process's memory.
    std::optional<RedisAddress> redis;

    bool operator==(const Config&) const = default;
};

/// The user asked for the usage text.
struct HelpRequested {};

/// Arguments that cannot be used; `message` names the flag and what is wrong with it.
struct UsageError {
    std::string message;
};

using ParsedArguments = std::variant<Config, HelpRequested, UsageError>;

/// Reads "--flag VALUE" and "--flag=VALUE". --listen, --cert and --key are required; a flag given twice, an
/// unknown flag, a missing value and a number out of its range are errors.
ParsedArguments parseArguments(const std::vector<std::string>& arguments);

/// "HOST:PORT" or "[IPV6]:PORT"; nothing when it is not of that form.
std::optional<Endpoint> parseEndpoint(const std::string& text);

/// "memory" (nothing), "redis://[[USER]:PASSWORD@]HOST:PORT[/DB]" or "unix:PATH"; an error text for anything
/// else, which never repeats a password.
std::variant<std::optional<RedisAddress>, std::string> parseStore(const std::string& text);

/// What --help prints.
extern const char* const usageText;

} // namespace relay
