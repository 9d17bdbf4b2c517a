// harbor-tool: inspect and build the wire data of a direct exchange.

#include "harbor/delivery_journal.h"
#include "harbor/dictation.h"
#include "harbor/direct_codec.h"
#include "harbor/files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace harbor;

// This text is printed for --help, -h and the help command. The commands below produce the results
// and exit statuses it lists.
constexpr const char* usage = R"(Usage:
  harbor-tool parse (--key BASE64 | --key-file FILE | --no-key) [--now MILLIS]
  harbor-tool seal (--key BASE64 | --key-file FILE) [--type dictation|receipt] [--response]
  harbor-tool open (--key BASE64 | --key-file FILE) --type dictation|receipt [--response]
  harbor-tool journal FILE
  harbor-tool --help

Inspects and builds the data of a direct exchange with the Murmelo desktop (TCP 8765).

Commands:
  parse   Reads the raw bytes of one request from standard input (as a device sent them) and judges them
          exactly as the desktop does. Prints one JSON line:
            {"result":"request","isPing":true|false,"dictation":{...}}   a complete, valid request (exit 0)
            {"result":"incomplete"}                                    more bytes are needed (exit 0)
            {"result":"error","error":E}                               refused (exit 1)
          with E one of invalid, tooLarge, unauthorized, envelopeSize, authenticationFailure, json.
          A device whose requests give "unauthorized" has no 32-byte key; "authenticationFailure" means it
          seals under another pairing's key.
  seal    Reads a record's JSON from standard input and writes its sealed envelope (nonce, ciphertext,
          tag) to standard output. What is sealed is the record's own compact encoding, members in its
          order, whatever the order and spacing of the input: a dictation ({"id","text","createdAt"} and
          an optional "from"; also the body of a ping), or with --response a receipt ({"id","outcome"}).
          Input that is not such a record, and other errors, print the error line above and exit 1.
  open    Reads an envelope from standard input and prints the record's JSON, or the error line (exit 1).
  journal Prints the desktop's delivery journal (delivery-journal.json in ~/.local/share/murmelo): its
          receiver id, then one tab-separated line per dictation it holds (about the last day's), oldest first:
          id, prepared or delivered, the recorded outcome (- when none), the time of the last mark (UTC).
          A dictation left "prepared" was interrupted between its two marks: its delivery is uncertain.
          The file is only read. An unreadable or damaged file gives one line of error and exit 1.

Options:
  --key BASE64      the pairing key, standard Base64 (any length is taken; only 32 bytes can work).
                    Other users of this machine can see command lines: prefer --key-file.
  --key-file FILE   read the Base64 key from FILE instead (surrounding white space ignored); the file must
                    be a regular file of at most 4096 bytes
  --no-key          parse as a desktop that is not paired
  --now MILLIS      judge freshness at this time, in milliseconds since 1970 (default: now)
  --type T          the record in the envelope: dictation or receipt (for seal, the default is the one
                    that travels in the direction sealed: a dictation, or a receipt with --response)
  --response        the direction from the desktop back to a device (receipts); default is towards the
                    desktop (dictations)
  --help            show this text

Exit status: 0 success, 1 the data was refused (see the error line), 2 bad arguments.
)";

// Exit status 2 marks a bad invocation, including an unreadable key file or unreadable standard
// input, and keeps it apart from status 1, which means the data was refused.
[[noreturn]] void usageError(const std::string& message) {
    std::cerr << "harbor-tool: " << message << "\n(try harbor-tool --help)\n";
    std::exit(2);
}

// Filled only by parseArguments. key holds the decoded bytes at any length, now is in milliseconds
// since 1970, type is always set for seal and open, and journal is used only by the journal
// command.
struct Options {
    std::string command;
    std::optional<Bytes> key;
    bool noKey = false;
    std::optional<double> now;
    std::optional<std::string> type;
    bool response = false;
    std::string journal;
};

// Strips spaces, tabs, CR and LF from both ends, so "  abc\n" gives "abc". Text that is all white
// space gives an empty string.
std::string trimmedWhiteSpace(const std::string& text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Any decoded length is accepted here. Only runSeal compares it with DirectCodec::keySize.
Bytes decodeKey(const std::string& base64, const std::string& source) {
    auto key = base64Decode(base64);
    if (!key)
        usageError(source + " is not standard Base64");
    return *key;
}

// A key is 44 characters of Base64. The bound, and refusing anything but a regular file, keep a FIFO or a
// device such as /dev/zero given by mistake from stalling the tool or filling its memory.
constexpr std::size_t largestKeyFile = 4096;

Bytes readKeyFile(const std::string& path) {
    auto contents = files::readIfExists(path, largestKeyFile);
    if (!contents) {
        // This error code is reported as the file being larger than largestKeyFile; every other
        // error is described as it is.
        if (contents.error().code == FileError::Code::fileReadCorruptFile)
            usageError("the key file " + path + " is larger than " + std::to_string(largestKeyFile) +
                       " bytes, which no key file is");
        usageError("cannot read the key file " + path + ": " + describe(contents.error()));
    }
    // A successful read holding no contents means the file does not exist.
    if (!*contents)
        usageError("cannot read the key file " + path + ": there is no such file");
    return decodeKey(trimmedWhiteSpace(std::string(asText(**contents))), "the key file " + path);
}

Options parseArguments(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    for (const auto& argument : arguments) {
        // --help or -h anywhere in the arguments wins over every other check, including an unknown
        // command placed before it.
        if (argument == "--help" || argument == "-h") {
            std::cout << usage;
            std::exit(0);
        }
    }
    if (arguments.empty())
        usageError("a command is needed: parse, seal, open or journal");

    Options options;
    options.command = arguments[0];
    if (options.command == "help") {
        std::cout << usage;
        std::exit(0);
    }
    if (options.command == "journal") {
        // The journal command needs exactly one path. A path starting with "--" is refused, so an
        // option is not taken as the file name.
        if (arguments.size() != 2 || arguments[1].starts_with("--"))
            usageError("journal needs exactly one argument, the journal file");
        options.journal = arguments[1];
        return options;
    }
    if (options.command != "parse" && options.command != "seal" && options.command != "open")
        usageError("unknown command \"" + options.command + "\"");

    bool keyGiven = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // value consumes the next argument by advancing i, so the loop skips it. At the end of the
        // list it exits with status 2 instead.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size())
                usageError(argument + " needs a value");
            return arguments[++i];
        };
        // Shared by --key, --key-file and --no-key, so a second one of any of them, even the same
        // option repeated, is refused.
        auto once = [&] {
            if (keyGiven)
                usageError("give one of --key, --key-file and --no-key");
            keyGiven = true;
        };
        if (argument == "--key") {
            once();
            options.key = decodeKey(value(), "the key");
        } else if (argument == "--key-file") {
            once();
            options.key = readKeyFile(value());
        } else if (argument == "--no-key" && options.command == "parse") {
            once();
            options.noKey = true;
        } else if (argument == "--now" && options.command == "parse") {
            const std::string& text = value();
            char* end = nullptr;
            errno = 0;
            double now = std::strtod(text.c_str(), &end);
            // Refuses empty text, trailing characters such as "12ms", values outside double's
            // range, and the inf and nan that strtod accepts.
            if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(now))
                usageError("--now needs milliseconds since 1970, for example 1700000000000");
            options.now = now;
        } else if (argument == "--type" && options.command != "parse") {
            const std::string& type = value();
            if (type != "dictation" && type != "receipt")
                usageError("--type is dictation or receipt, not \"" + type + "\"");
            options.type = type;
        } else if (argument == "--response" && options.command != "parse") {
            options.response = true;
        } else {
            usageError("unknown argument \"" + argument + "\" for " + options.command);
        }
    }
    if (!keyGiven)
        usageError(options.command == "parse" ? "give --key, --key-file or --no-key" : "give --key or --key-file");
    // Only open insists on --type. seal falls through to the default below.
    if (options.command == "open" && !options.type)
        usageError("open needs --type dictation or --type receipt");
    // The default follows the direction: seal with --response seals a receipt, and without it a
    // dictation.
    if (!options.type)
        options.type = options.response ? "receipt" : "dictation";
    return options;
}

// Larger inputs are not anything the desktop or a device would make.
constexpr std::size_t maxInput = 64u << 20;

// Reads standard input to its end, or only up to `stopAfter` bytes when given: enough to judge a request as
// the desktop would, which stops reading there too.
Bytes readStandardInput(std::optional<std::size_t> stopAfter = std::nullopt) {
    Bytes input;
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            usageError("cannot read standard input");
        }
        if (n == 0)
            return input;
        input.insert(input.end(), buffer, buffer + n);
        // Input beyond stopAfter is cut off, so runParse gets at most Request::maxRequest + 1
        // bytes: one more than the largest request, and enough to tell that the limit was passed.
        if (stopAfter && input.size() >= *stopAfter) {
            input.resize(*stopAfter);
            return input;
        }
        // The limit is checked after appending, so up to one more buffer's worth of bytes may be
        // read before the tool stops.
        if (input.size() > maxInput)
            usageError("standard input is larger than 64 MiB");
    }
}

// Everything printed went through a reader or writer that requires valid UTF-8, so writing cannot fail here.
void printLine(const JSON& line) {
    std::cout << json::write(line).value() << '\n' << std::flush;
}

// The JSON line goes to standard output for scripts, and the readable description goes to standard
// error. The returned 1 becomes the exit status for refused data.
int refuse(const CodecError& error) {
    JSON line = JSON::object();
    line["result"] = "error";
    line["error"] = std::string(errorName(error));
    printLine(line);
    std::cerr << "harbor-tool: " << describe(error) << '\n';
    return 1;
}

int runParse(const Options& options) {
    Bytes input = readStandardInput(Request::maxRequest + 1);
    std::optional<ByteView> key;
    if (options.key)
        key = ByteView(*options.key);
    // Without --now, freshness is judged against the current clock, so the same bytes can give
    // different results at different times.
    auto now = options.now ? timeFromMillisecondsSince1970(*options.now) : Clock::now();
    auto result = Request::parse(input, key, now);
    if (!result)
        return refuse(result.error());
    JSON line = JSON::object();
    // A success holding no request means the bytes so far are acceptable but more are needed.
    if (!*result) {
        line["result"] = "incomplete";
    } else {
        const Request& request = **result;
        line["result"] = "request";
        line["isPing"] = request.isPing;
        line["dictation"] = request.dictation.toJSON().value(); // opened and valid, so it can be written
    }
    printLine(line);
    return 0;
}

// The record is read and written again: a device seals its record's own encoding, so input with other member
// order or spacing must give the same plaintext as the device would, and input that is no record is refused.
template <class T> int sealAs(const Bytes& input, const Options& options) {
    auto record = decodeJSON<T>(asText(input));
    if (!record)
        return refuse(record.error());
    // options.key is always set here, because seal accepts only --key or --key-file and
    // parseArguments requires one of them.
    auto envelope = DirectCodec::seal(*record, *options.key, options.response);
    if (!envelope)
        return refuse(envelope.error());
    // The envelope is binary, so it goes out with fwrite rather than through std::cout, and both
    // the write and the flush are checked.
    if (std::fwrite(envelope->data(), 1, envelope->size(), stdout) != envelope->size() || std::fflush(stdout) != 0) {
        std::cerr << "harbor-tool: cannot write the envelope to standard output\n";
        return 1;
    }
    return 0;
}

int runSeal(const Options& options) {
    Bytes input = readStandardInput();
    // A key of the wrong length is refused before any input is decoded, with the same unauthorized
    // error that parse reports for a device lacking a 32-byte key.
    if (options.key->size() != DirectCodec::keySize)
        return refuse(RequestError::unauthorized);
    if (*options.type == "dictation")
        return sealAs<Dictation>(input, options);
    return sealAs<DirectReceipt>(input, options);
}

template <class T> int openAs(const Bytes& input, const Options& options) {
    auto record = DirectCodec::open<T>(input, *options.key, options.response);
    if (!record)
        return refuse(record.error());
    // Turning the opened record back into JSON can also fail; that error is reported like a
    // failure to open.
    auto json = record->toJSON();
    if (!json)
        return refuse(json.error());
    printLine(*json);
    return 0;
}

int runOpen(const Options& options) {
    Bytes input = readStandardInput();
    if (*options.type == "dictation")
        return openAs<Dictation>(input, options);
    return openAs<DirectReceipt>(input, options);
}

std::string utcText(Clock::time_point time) {
    // to_time_t drops the fraction of a second. gmtime_r then breaks the time into UTC parts, so
    // time zero prints as 1970-01-01T00:00:00Z, 20 characters that fit the 32-byte buffer.
    std::time_t seconds = Clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

int runJournal(const std::string& path) {
    // Read and decode only: opening it as the desktop does would create a missing journal.
    auto contents = files::readIfExists(path, DeliveryJournal::largestFile);
    if (!contents) {
        std::cerr << "harbor-tool: cannot read the journal " << path << ": " << describe(contents.error()) << '\n';
        return 1;
    }
    if (!*contents) {
        std::cerr << "harbor-tool: there is no journal at " << path << '\n';
        return 1;
    }
    auto state = DeliveryJournal::decode(asText(**contents));
    if (!state) {
        std::cerr << "harbor-tool: " << path << " is not a delivery journal: " << state.error().detail << '\n';
        return 1;
    }
    // The entries are copied into a vector so they can be ordered by the time of their last mark,
    // oldest first. stable_sort keeps the container's own order for equal times.
    std::vector<std::pair<std::string, DeliveryJournal::Entry>> entries(state->entries.begin(), state->entries.end());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second.updatedAt < b.second.updatedAt; });
    std::cout << "receiverID\t" << state->receiverID << '\n';
    for (const auto& [id, entry] : entries) {
        std::cout << id << '\t' << (entry.delivered ? "delivered" : "prepared") << '\t'
                  << (entry.outcome ? rawValue(*entry.outcome) : "-") << '\t' << utcText(entry.updatedAt) << '\n';
    }
    // A failed flush of standard output makes the command exit 1.
    return std::cout.flush() ? 0 : 1;
}

int run(const Options& options) {
    if (options.command == "journal")
        return runJournal(options.journal);
    if (options.command == "parse")
        return runParse(options);
    if (options.command == "seal")
        return runSeal(options);
    return runOpen(options);
}

} // namespace

int main(int argc, char** argv) {
    // parseArguments exits the process itself on bad arguments or --help, so run only ever sees a
    // complete set of options.
    Options options = parseArguments(argc, argv);
    int status = run(options);
    // A result that did not reach its reader (a full disk, a closed pipe) is a failure, not a success.
    if (!std::cout.flush()) {
        std::cerr << "harbor-tool: cannot write to standard output\n";
        return 1;
    }
    return status;
}
