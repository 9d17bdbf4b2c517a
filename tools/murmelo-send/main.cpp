// murmelo-send: delivers a dictation to the desktop from any machine or script, as a phone would.

#include "ferry/http_transport.h"
#include "ferry/pairing.h"
#include "ferry/router.h"
#include "harbor/dictation.h"
#include "harbor/files.h"
#include "harbor/printable.h"
#include "harbor/text.h"
#include "harbor/uuid.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace ferry;

constexpr const char* usage = R"(Usage:
  murmelo-send --pairing FILE [OPTIONS] [TEXT]
  murmelo-send --pairing FILE [TRANSPORT OPTIONS] ping local|cloud
  murmelo-send --pairing FILE [TRANSPORT OPTIONS] receipt ID
  murmelo-send --help

Delivers TEXT (or, without it, standard input less one final line break) to the desktop named by the pairing
file (the JSON that the desktop exports or shows as its QR code), trying its routes in order as a phone does:
the desktop on the local network, then the cloud relay.

Options:
  --pairing FILE           the pairing file (required)
  --mode auto|localOnly|cloudOnly
                           which routes to try (default auto: local, then cloud)
  --from NAME              the sending device's name shown on the desktop
  --id UUID                the dictation's id (default: a new one); send again with the same id and the
                           desktop acts at most once
  --created-at MILLIS      when the dictation was made, in milliseconds since 1970 (default: now)
  --json                   one JSON line per attempt, then a result line:
                           {"result":"delivered","outcome":O,"route":R}, {"result":"queued","route":"cloud"}
                           or {"result":"failed"}
Transport options:
  --resolve HOST:PORT:ADDR reach HOST:PORT at ADDR (repeatable), e.g. when .local names do not resolve
  --cacert FILE            trust this CA certificate (PEM) in addition to the system's, for a self-hosted relay

Commands:
  ping local|cloud         prints how many milliseconds one probe took, or why it failed (exit 1)
  receipt ID               asks the relay for the outcome of dictation ID: prints it, or "none" when there is
                           none yet

A text that is one of these commands is sent as text after "--", for example: murmelo-send --pairing F -- ping

Exit status: 0 delivered or queued, 1 failed, 2 bad arguments or an unreadable or invalid pairing file.
)";

[[noreturn]] void usageError(const std::string& message) {
    std::cerr << "murmelo-send: " << message << "\n(try murmelo-send --help)\n";
    std::exit(2);
}

struct Options {
    std::string pairingFile;
    RoutingMode mode = RoutingMode::autoMode;
    std::optional<std::string> from;
    std::optional<std::string> id;
    std::optional<double> createdAt;
    HTTPTransport::Options transport;
    bool json = false;
    std::vector<std::string> positionals;
    /// Words after "--" are text, even "ping" or "receipt".
    bool textOnly = false;
};

Options parseArguments(int argc, char** argv) {
    Options options;
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (endOfOptions || argument.empty() || argument[0] != '-' || argument == "-") {
            if (options.positionals.empty() && endOfOptions)
                options.textOnly = true;
            options.positionals.push_back(argument);
            continue;
        }
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usageError(argument + " needs a value");
            return argv[++i];
        };
        if (argument == "--help" || argument == "-h") {
            std::cout << usage;
            std::exit(0);
        } else if (argument == "--") {
            endOfOptions = true;
        } else if (argument == "--pairing") {
            options.pairingFile = value();
        } else if (argument == "--mode") {
            std::string mode = value();
            auto parsed = routingMode(mode);
            if (!parsed)
                usageError("--mode is auto, localOnly or cloudOnly, not \"" + mode + "\"");
            options.mode = *parsed;
        } else if (argument == "--from") {
            options.from = value();
        } else if (argument == "--id") {
            std::string id = value();
            if (!harbor::isUUID(id))
                usageError("--id needs a UUID such as 3f2504e0-4f89-11d3-9a0c-0305e82c3301");
            options.id = id;
        } else if (argument == "--created-at") {
            std::string text = value();
            char* end = nullptr;
            errno = 0;
            double millis = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(millis))
                usageError("--created-at needs milliseconds since 1970, for example 1700000000000");
            options.createdAt = millis;
        } else if (argument == "--resolve") {
            std::string entry = value();
            if (std::count(entry.begin(), entry.end(), ':') < 2)
                usageError("--resolve needs HOST:PORT:ADDRESS, not \"" + entry + "\"");
            options.transport.resolve.push_back(entry);
        } else if (argument == "--cacert") {
            options.transport.extraCAFile = value();
            if (::access(options.transport.extraCAFile.c_str(), R_OK) != 0)
                usageError("cannot read the CA file " + options.transport.extraCAFile);
        } else if (argument == "--json") {
            options.json = true;
        } else {
            usageError("unknown option \"" + argument + "\"");
        }
    }
    if (options.pairingFile.empty())
        usageError("--pairing FILE is required");
    return options;
}

Pairing loadPairing(const std::string& path) {
    // Pairing files are a few hundred bytes; anything large is not one.
    auto contents = harbor::files::readIfExists(path, 1 << 20);
    if (!contents)
        usageError("cannot read the pairing file " + path + ": " + harbor::describe(contents.error()));
    if (!*contents)
        usageError("there is no pairing file at " + path);
    auto pairing = harbor::decodeJSON<Pairing>(harbor::asText(**contents));
    if (!pairing)
        usageError("the pairing file " + path + " is not a pairing: " + pairing.error().detail);
    if (auto problem = pairing->firstProblem())
        usageError("the pairing file " + path + " is not valid: " + *problem);
    return std::move(pairing).value();
}

std::string readStandardInput() {
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            usageError("cannot read standard input");
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > harbor::Dictation::maxTextBytes + 2)
            usageError("the text is longer than 65,536 bytes");
    }
    // What a shell pipeline adds, not what the user said.
    if (text.ends_with("\n"))
        text.pop_back();
    if (text.ends_with("\r"))
        text.pop_back();
    return text;
}

void printLine(const harbor::JSON& line) {
    std::cout << harbor::json::write(line).value() << '\n' << std::flush;
}

void printAttempt(const Attempt& attempt, bool json) {
    if (json) {
        printLine(attempt.toJSON().value());
        return;
    }
    // A relay's error text is outside data: printed escaped, it stays on this one line.
    std::cout << title(attempt.route) << "  " << (attempt.succeeded ? "ok" : "failed") << "  " << attempt.milliseconds
              << " ms  " << harbor::text::printable(attempt.detail) << '\n'
              << std::flush;
}

int runDeliver(const Options& options, const Router& router) {
    std::string text;
    if (options.positionals.empty()) {
        text = readStandardInput();
    } else {
        for (const auto& word : options.positionals) {
            if (!text.empty())
                text += ' ';
            text += word;
        }
    }
    // Refuse here what no route could carry, with a reason, before anything goes out.
    if (harbor::text::trimmed(text, harbor::text::isWhitespaceOrNewline).empty())
        usageError("the text is empty");
    if (text.size() > harbor::Dictation::maxTextBytes)
        usageError("the text is longer than 65,536 bytes");
    if (text.find('\0') != std::string::npos)
        usageError("the text holds a NUL character");
    if (!harbor::text::isValidUTF8(text))
        usageError("the text is not UTF-8");

    double createdAt = options.createdAt.value_or(harbor::millisecondsSince1970(harbor::Clock::now()));
    std::string id = options.id.value_or(harbor::text::lowercased(harbor::randomUUID()));
    harbor::Dictation dictation(id, text, createdAt, options.from);

    auto report =
        router.deliver(dictation, options.mode, [&](const Attempt& attempt) { printAttempt(attempt, options.json); });
    if (!report) {
        if (options.json) {
            printLine(harbor::JSON{{"result", "failed"}});
        } else {
            auto failed = std::get_if<DeliveryFailed>(&report.error());
            if (failed && failed->attempts.empty())
                std::cout << "Failed: the dictation was not sent (its time is more than 5 minutes ago or "
                             "in the future)\n";
            else
                std::cout << "Failed\n";
        }
        return 1;
    }
    if (options.json) {
        harbor::JSON line = harbor::JSON::object();
        if (report->result.kind == DeliveryResult::Kind::delivered) {
            line["result"] = "delivered";
            line["outcome"] = std::string(harbor::rawValue(report->result.outcome));
        } else {
            line["result"] = "queued";
        }
        line["route"] = std::string(rawValue(report->route));
        printLine(line);
    } else if (report->result.kind == DeliveryResult::Kind::delivered) {
        std::cout << "Delivered: " << harbor::title(report->result.outcome) << " (" << title(report->route) << ")\n";
    } else {
        std::cout << "Queued: " << harbor::text::printable(report->attempts.back().detail) << " ("
                  << title(report->route) << ")\n";
    }
    return 0;
}

int runPing(const Options& options, const Router& router) {
    if (options.positionals.size() != 2)
        usageError("ping needs one route: local or cloud");
    const std::string& name = options.positionals[1];
    if (name != "local" && name != "cloud")
        usageError("ping needs one route: local or cloud, not \"" + name + "\"");
    Route route = name == "local" ? Route::local : Route::cloud;
    auto milliseconds = router.ping(route);
    if (!milliseconds) {
        std::cout << Router::describe(milliseconds.error(), route) << '\n';
        return 1;
    }
    std::cout << *milliseconds << '\n';
    return 0;
}

int runReceipt(const Options& options, const Router& router) {
    if (options.positionals.size() != 2)
        usageError("receipt needs the dictation's id");
    auto outcome = router.receipt(options.positionals[1]);
    if (!outcome) {
        std::cout << Router::describe(outcome.error(), Route::cloud) << '\n';
        return 1;
    }
    std::cout << (*outcome ? harbor::rawValue(**outcome) : "none") << '\n';
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options = parseArguments(argc, argv);
    Pairing pairing = loadPairing(options.pairingFile);
    HTTPTransport transport(options.transport);
    Router router(
        pairing, std::nullopt, [] { return false; }, transport.function());

    const auto& positionals = options.positionals;
    std::string command = positionals.empty() || options.textOnly ? std::string() : positionals[0];
    if (command == "ping" && positionals.size() <= 2)
        return runPing(options, router);
    if (command == "receipt" && positionals.size() <= 2)
        return runReceipt(options, router);
    return runDeliver(options, router);
}
