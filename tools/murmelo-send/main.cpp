// murmelo-send: delivers a dictation to the desktop from any machine or script, as a phone would.

#include "sender_records.h"

#include "ferry/delivery_timing.h"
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
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace ferry;

// Printed by --help, which exits 0 as soon as the loop meets it, before the check for --pairing.
constexpr const char* usage = R"(Usage:
  murmelo-send --pairing FILE [OPTIONS] [TEXT]
  murmelo-send --pairing FILE [TRANSPORT OPTIONS] ping local|cloud
  murmelo-send --pairing FILE [TRANSPORT OPTIONS] receipt ID
  murmelo-send --pairing FILE [--json] [--reset] history
  murmelo-send --pairing FILE [TRANSPORT OPTIONS] [--reset] pending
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
  --timing                 also show how long the delivery took: to the receipt ("250 ms", "1.2 s"), or to
                           the relay's acceptance ("queued in 1.2 s"); with --json, as "seconds" in the result
  --no-history             keep nothing of this dictation in the history
  --reset                  start the history afresh when it cannot be opened with this pairing (it was sealed
                           with another key, or is damaged); without it such a history is never overwritten
Transport options:
  --resolve HOST:PORT:ADDR reach HOST:PORT at ADDR (repeatable), e.g. when .local names do not resolve
  --cacert FILE            trust this CA certificate (PEM) in addition to the system's, for a self-hosted relay

Commands:
  ping local|cloud         prints how many milliseconds one probe took, or why it failed (exit 1)
  receipt ID               asks the relay for the outcome of dictation ID: prints it, or "none" when there is
                           none yet
  history                  the recent dictations, newest first: time, outcome, text (cut to the terminal's
                           width). Dictations the relay still holds for the desktop show as "Waiting for computer".
                           With --json, a JSON array of {"id","text","date","outcome","waiting"} (date in
                           seconds since 2001; outcome null and id the dictation's while waiting)
  pending                  asks the relay for the receipt of every dictation still waiting: each that has one
                           moves into the history with its outcome. Exits 0 when nothing is left waiting, 3 when
                           some still are

History: every dictation that is delivered, or queued by the relay, is kept with its text, time and outcome
for 24 hours (the 30 most recent), in $XDG_DATA_HOME/murmelo-send (default ~/.local/share/murmelo-send): one
file per pairing, sealed with the pairing's key and readable by you only. A queued dictation waits beside it
until "pending" finds its receipt. Nothing is kept of failed sends, pings or receipt queries.

A text that is one of these commands is sent as text after "--", for example: murmelo-send --pairing F -- ping

Exit status: 0 delivered or queued, 1 failed, 2 bad arguments, an unreadable or invalid pairing file, or a
history that cannot be opened; "pending": 0 nothing left waiting, 3 some still waiting.
)";

// Every argument and setup error ends here: the message and a hint go to stderr, and the process
// exits with status 2, matching the exit statuses the usage lists.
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
    bool timing = false;
    bool history = true;
    bool reset = false;
    // Non-option words in order. The first may be a command, which main decides.
    std::vector<std::string> positionals;
    /// Words after "--" are text, even "ping" or "receipt".
    bool textOnly = false;
};

// Walks argv once, so options may come before or after the text. A word is positional if it is
// empty, is "-", does not start with '-', or follows "--". Options that take a value consume the
// next word through value(), and a missing value is a usage error. textOnly is set only when "--"
// comes before the first positional: "--pairing F -- ping" gives positionals ["ping"] and textOnly
// true, so main sends "ping" as text.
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
            // strtod accepts "inf" and "nan", hence the isfinite test. errno is cleared first so
            // that ERANGE can only come from this call. Empty text and trailing characters such as
            // "12ms" are refused too.
            if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(millis))
                usageError("--created-at needs milliseconds since 1970, for example 1700000000000");
            options.createdAt = millis;
        } else if (argument == "--resolve") {
            std::string entry = value();
            // Only the count of colons is checked here; the entry is passed on to the transport as
            // given.
            if (std::count(entry.begin(), entry.end(), ':') < 2)
                usageError("--resolve needs HOST:PORT:ADDRESS, not \"" + entry + "\"");
            options.transport.resolve.push_back(entry);
        } else if (argument == "--cacert") {
            options.transport.extraCAFile = value();
            // An unreadable CA file is found at parse time, an exit 2 before any network use.
            if (::access(options.transport.extraCAFile.c_str(), R_OK) != 0)
                usageError("cannot read the CA file " + options.transport.extraCAFile);
        } else if (argument == "--json") {
            options.json = true;
        } else if (argument == "--timing") {
            options.timing = true;
        } else if (argument == "--no-history") {
            options.history = false;
        } else if (argument == "--reset") {
            options.reset = true;
        } else {
            usageError("unknown option \"" + argument + "\"");
        }
    }
    if (options.pairingFile.empty())
        usageError("--pairing FILE is required");
    return options;
}

// A read failure, a missing file, JSON that is no pairing and a pairing with a problem each exit
// 2, each with its own message.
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

// Reads in 64 KiB chunks until EOF and retries reads cut short by a signal. Reading stops once the
// text passes maxTextBytes + 2; the 2 leaves room for a final "\r\n" that is stripped below, and
// runDeliver checks the exact limit. Only one final break is removed: "hi\r\n" becomes "hi", and
// "hi\n\n" becomes "hi\n".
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

// "2026-12-14 09:30" in the local time zone.
std::string localTime(harbor::Clock::time_point time) {
    // floor, not truncation, so times before 1970 round down: -1500 ms gives -2 s.
    std::time_t seconds = static_cast<std::time_t>(std::floor(harbor::millisecondsSince1970(time) / 1000));
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
    return buffer;
}

void printLine(const harbor::JSON& line) {
    // Each value is written as one line and flushed, so a reader on a pipe sees each attempt as it
    // is made.
    std::cout << harbor::json::write(line).value() << '\n' << std::flush;
}

// Called by the router once per route attempt, while delivery is still going on.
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

// defaultFolder gives nothing when neither variable is set. Commands that need the history then
// exit 2 with a hint to use --no-history.
std::filesystem::path recordsFolder() {
    auto folder = murmelo_send::SenderRecords::defaultFolder();
    if (!folder)
        usageError("there is no folder for the history ($XDG_DATA_HOME and $HOME are not set); send with "
                   "--no-history");
    return *folder;
}

// Opening with reset set lets SenderRecords start afresh when the file cannot be opened; any other
// failure exits 2. Each open also lists on stderr the waiting dictations that givenUp returns.
murmelo_send::SenderRecords openRecords(const Options& options, const Pairing& pairing) {
    auto records = murmelo_send::SenderRecords::open(recordsFolder(), pairing, harbor::Clock::now(), options.reset);
    if (!records) {
        std::cerr << "murmelo-send: " << records.error() << '\n';
        std::exit(2);
    }
    for (const auto& old : records->givenUp())
        std::cerr << "murmelo-send: no receipt came for a dictation queued on " << localTime(old.date)
                  << " within 14 days; it is no longer followed: " << harbor::text::fitted(old.text, 60) << '\n';
    return std::move(records).value();
}

// The positionals are joined with single spaces ("hello", "world" gives "hello world"); without
// any, the text comes from standard input. The default id is a new UUID, lower-cased, and the
// default createdAt is now. Exits 0 when delivered or queued, 1 when failed, and 2 through
// usageError.
int runDeliver(const Options& options, const Pairing& pairing, const Router& router) {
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

    // A history that cannot be kept is found out before anything is sent, not after.
    if (options.history)
        openRecords(options, pairing);

    // The clock starts just before routing. It is read only on success, for a receipt when
    // delivered and for the queue's acceptance otherwise, so reading stays empty on failure.
    DeliveryTiming timing;
    timing.commit(id, std::chrono::steady_clock::now());
    auto report =
        router.deliver(dictation, options.mode, [&](const Attempt& attempt) { printAttempt(attempt, options.json); });
    std::optional<DeliveryTiming::Reading> reading;
    if (report)
        reading =
            timing.observe(id,
                           report->result.kind == DeliveryResult::Kind::delivered ? DeliveryTiming::Kind::receipt
                                                                                  : DeliveryTiming::Kind::queueAccepted,
                           std::chrono::steady_clock::now());
    // Records are opened again here because the check above dropped its copy; a failed delivery
    // adds nothing to the history.
    if (report && options.history) {
        auto records = openRecords(options, pairing);
        // A delivered dictation enters the history with its outcome. A queued one waits under its
        // id until pending finds its receipt.
        auto kept = report->result.kind == DeliveryResult::Kind::delivered
                        ? records.addDelivered(text, report->result.outcome, harbor::Clock::now())
                        : records.addWaiting(id, text, harbor::Clock::now());
        // The dictation went out all the same; only the record of it is missing.
        if (!kept)
            std::cerr << "murmelo-send: " << kept.error() << '\n';
    }
    if (!report) {
        if (options.json) {
            printLine(harbor::JSON{{"result", "failed"}});
        } else {
            // The error is a variant. Only a DeliveryFailed with no attempts at all gets the
            // longer message, which is the case where the router refused the dictation without
            // trying any route.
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
        if (options.timing && reading)
            line["seconds"] = reading->seconds;
        printLine(line);
        return 0;
    }
    // Empty unless --timing was given and a reading was taken; the suffix is joined with a middle
    // dot.
    std::string took = options.timing && reading ? " \u00b7 " + reading->suffix() : std::string();
    if (report->result.kind == DeliveryResult::Kind::delivered)
        std::cout << "Delivered: " << harbor::title(report->result.outcome) << " (" << title(report->route) << ")"
                  << took << "\n";
    else
        std::cout << "Queued: " << harbor::text::printable(report->attempts.back().detail) << " ("
                  << title(report->route) << ")" << took << "\n";
    return 0;
}

// positionals[0] is "ping" and positionals[1] the route. Prints the probe's milliseconds, or the
// described error with exit 1.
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

// The router result holds an optional outcome: empty means the relay has none yet. Errors are
// described as cloud errors, since receipts come from the relay.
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

// Zero when stdout is not a terminal or the size query fails, and that zero is what fitted
// receives.
int terminalWidth() {
    struct winsize size {};
    return ::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// The columns of a status title: one per character (they hold no wide ones), whatever its bytes.
std::size_t columnsOf(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Combines history entries and waiting dictations into rows. Waiting rows get a null outcome and
// waiting true in their JSON. The stable sort puts the newest first, and rows with equal dates
// keep history before waiting.
int runHistory(const Options& options, const Pairing& pairing) {
    if (options.positionals.size() != 1)
        usageError("history takes no arguments");
    auto records = openRecords(options, pairing);
    struct Row {
        harbor::Clock::time_point date;
        harbor::JSON json;
        std::string status;
        std::string text;
    };
    std::vector<Row> rows;
    for (const auto& entry : records.history().entries()) {
        harbor::JSON json = entry.toJSON().value();
        json["waiting"] = false;
        rows.push_back({entry.date, std::move(json), std::string(harbor::title(entry.outcome)), entry.text});
    }
    for (const auto& waiting : records.waiting()) {
        harbor::JSON json = waiting.toJSON().value();
        json["outcome"] = nullptr;
        json["waiting"] = true;
        // The same words a sender shows when the relay queued it with the desktop connected.
        rows.push_back(
            {waiting.date, std::move(json), Router::successText(DeliveryResult::queued(), true), waiting.text});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.date > b.date; });
    if (options.json) {
        harbor::JSON array = harbor::JSON::array();
        for (auto& row : rows)
            array.push_back(std::move(row.json));
        printLine(array);
        return 0;
    }
    if (rows.empty()) {
        std::cout << "No dictations in the last 24 hours.\n";
        return 0;
    }
    std::size_t statusColumns = 0;
    for (const auto& row : rows)
        statusColumns = std::max(statusColumns, columnsOf(row.status));
    int width = terminalWidth();
    for (const auto& row : rows) {
        // Pads each status to the widest one so the texts line up: a widest of 8 columns and a
        // status of 6 gives 2 spaces.
        std::string status = row.status + std::string(statusColumns - columnsOf(row.status), ' ');
        std::cout << harbor::text::fitted(localTime(row.date) + "  " + status + "  " + row.text, width) << '\n';
    }
    return 0;
}

// Exits 0 when nothing is left waiting and 3 when some dictations still are, including when the
// relay could not be asked.
int runPending(const Options& options, const Pairing& pairing, const Router& router) {
    if (options.positionals.size() != 1)
        usageError("pending takes no arguments");
    // The records object is a temporary, so it is released at the end of this statement; only the
    // copied list is kept.
    std::vector<murmelo_send::WaitingDictation> waiting = openRecords(options, pairing).waiting();
    if (waiting.empty()) {
        std::cout << "Nothing is waiting.\n";
        return 0;
    }
    // The relay is asked with the records let go, so that a send meanwhile is not held up.
    std::vector<std::pair<std::string, harbor::DeliveryOutcome>> arrived;
    std::optional<std::string> trouble;
    // The first relay error stops the queries, but receipts already gathered are still applied
    // below.
    for (const auto& dictation : waiting) {
        auto outcome = router.receipt(dictation.id);
        if (!outcome) {
            trouble = Router::describe(outcome.error(), Route::cloud);
            break;
        }
        if (*outcome)
            arrived.emplace_back(dictation.id, **outcome);
    }
    auto records = openRecords(options, pairing);
    int width = terminalWidth();
    for (const auto& [id, outcome] : arrived) {
        // resolve yields whether the id was still waiting; only then is a line printed. A storage
        // error stops the remaining resolves.
        auto resolved = records.resolve(id, outcome, harbor::Clock::now());
        if (!resolved) {
            std::cerr << "murmelo-send: " << resolved.error() << '\n';
            break;
        }
        // Each id in arrived was taken from waiting, so the search always finds it.
        auto text = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) { return w.id == id; })->text;
        if (*resolved)
            std::cout << harbor::text::fitted("Delivered: " + std::string(harbor::title(outcome)) + "  " + text, width)
                      << '\n';
    }
    if (trouble)
        std::cerr << "murmelo-send: cannot ask the relay: " << harbor::text::printable(*trouble) << '\n';
    // Counted from the reopened records, so this includes dictations with no receipt yet, those
    // not asked after an error, and any queued by a send in the meantime.
    std::size_t left = records.waiting().size();
    if (left == 0) {
        std::cout << "Nothing is waiting.\n";
        return 0;
    }
    std::cout << left << (left == 1 ? " dictation is" : " dictations are") << " still waiting for the desktop.\n";
    return 3;
}

} // namespace

// Loads the pairing before any command runs, so every command, history included, needs a valid
// pairing file.
int main(int argc, char** argv) {
    // Columns of non-ASCII text are counted in the user's character encoding.
    std::setlocale(LC_CTYPE, "");
    Options options = parseArguments(argc, argv);
    Pairing pairing = loadPairing(options.pairingFile);
    HTTPTransport transport(options.transport);
    Router router(
        pairing, std::nullopt, [] { return false; }, transport.function());

    const auto& positionals = options.positionals;
    // A command word is recognised only as the first positional with the right count of words;
    // anything else is sent as text. "ping local extra" has three words and is delivered as that
    // text, and "history now" is delivered too. "ping" alone reaches runPing and is refused there.
    std::string command = positionals.empty() || options.textOnly ? std::string() : positionals[0];
    if (command == "ping" && positionals.size() <= 2)
        return runPing(options, router);
    if (command == "receipt" && positionals.size() <= 2)
        return runReceipt(options, router);
    if (command == "history" && positionals.size() <= 1)
        return runHistory(options, pairing);
    if (command == "pending" && positionals.size() <= 1)
        return runPending(options, pairing, router);
    return runDeliver(options, pairing, router);
}
