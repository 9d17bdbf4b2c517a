// Fuzzes Request::parse, the first code on the desktop that reads bytes straight off the network.
//
// The first input byte, modulo 3, picks how the rest of the input becomes a request:
//   0  raw: the rest is the request exactly as a device would send it. A fuzzer cannot forge the GCM tag, so
//      this mode only reaches acceptance from a seed that already carries an envelope sealed under fuzzKey.
//   1  head only: the rest is the head; the envelope sealed at start-up is appended, so every head the framing
//      rules allow is accepted.
//   2  head and plaintext: the rest, up to and including its first CR LF CR LF, is the head; what follows is
//      the plaintext of the body (a Dictation's JSON text), which is sealed under fuzzKey and appended. This
//      carries fuzzed JSON past the cipher into the record reader and the freshness rule.
// In modes 1 and 2 each "@LEN@" in the head becomes the decimal length of the appended envelope, so the fuzzer
// can write a matching Content-Length without knowing the envelope size.
//
// An accepted request is re-judged here, independently of harbor's code, against the framing rules; any
// disagreement traps. Smuggling hinges on the two headers that decide where a body ends, so a request with a
// Transfer-Encoding header or more than one Content-Length must never come back accepted.

#include "harbor/dictation.h"
#include "harbor/direct_codec.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace harbor;

// Printing the failed condition makes a crash report readable without a debugger; the input itself is in the
// artifact libFuzzer writes.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "fuzz_request_parse: check failed at line %d: %s\n", __LINE__, #condition);           \
            __builtin_trap();                                                                                          \
        }                                                                                                              \
    } while (false)

constexpr std::array<std::uint8_t, DirectCodec::keySize> fuzzKey = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
};

// 2024-01-01 00:00:00 UTC. Seeds carry this as their createdAt; a fixed clock keeps every run reproducible.
constexpr std::int64_t fixedNowMilliseconds = 1704067200000;
const Clock::time_point fixedNow{std::chrono::milliseconds(fixedNowMilliseconds)};

constexpr std::string_view lengthPlaceholder = "@LEN@";
constexpr std::string_view terminator = "\r\n\r\n";
constexpr std::string_view crlf = "\r\n";
constexpr std::string_view dictateLine = "POST /v2/dictate HTTP/1.1";
constexpr std::string_view pingLine = "POST /v2/ping HTTP/1.1";

ByteView keyView() {
    return {fuzzKey.data(), fuzzKey.size()};
}

struct Fixture {
    Dictation dictation;
    std::string envelope;
};

const Fixture& fixture() {
    static const Fixture instance = [] {
        Fixture made;
        made.dictation = Dictation("3f2504e0-4f89-41d3-9a0c-0305e82c3301", "Buy oat milk, and call Ada back.",
                                   static_cast<double>(fixedNowMilliseconds), std::string("Wrist"));
        auto sealed = DirectCodec::seal(made.dictation, keyView(), false);
        FUZZ_CHECK(sealed.ok());
        made.envelope.assign(asText(*sealed));
        return made;
    }();
    return instance;
}

std::string replacedPlaceholders(std::string_view head, std::size_t bodyLength) {
    const std::string length = std::to_string(bodyLength);
    std::string out;
    out.reserve(head.size() + 16);
    std::size_t at = 0;
    for (;;) {
        std::size_t found = head.find(lengthPlaceholder, at);
        if (found == std::string_view::npos)
            break;
        out.append(head.substr(at, found - at));
        out.append(length);
        at = found + lengthPlaceholder.size();
    }
    out.append(head.substr(at));
    return out;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), asciiLower);
    return out;
}

// Strict UTF-8 (no overlong forms, surrogates or scalars above U+10FFFF), written here so that harbor's own
// validator is not the judge of itself.
bool strictUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t scalar;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2, scalar = lead & 0x1Fu;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3, scalar = lead & 0x0Fu;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4, scalar = lead & 0x07u;
        else
            return false;
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            scalar = (scalar << 6) | (next & 0x3Fu);
        }
        static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (scalar < minimum[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

bool uuidForm(std::string_view id) {
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if ((i == 8 || i == 13 || i == 18 || i == 23) ? c != '-' : !hex)
            return false;
    }
    return true;
}

// The Content-Length value of an accepted request: one run of ASCII digits, with nothing around it but white
// space (SP, HTAB, or the non-ASCII space separators harbor also trims), naming exactly the body's length.
bool lengthValueNames(std::string_view value, std::size_t bodyLength) {
    std::size_t first = value.find_first_of("0123456789");
    if (first == std::string_view::npos)
        return false;
    std::size_t last = value.find_last_of("0123456789");
    std::string_view digits = value.substr(first, last - first + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    auto surrounding = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(),
                           [](char c) { return c == ' ' || c == '\t' || static_cast<unsigned char>(c) >= 0x80; });
    };
    if (!surrounding(value.substr(0, first)) || !surrounding(value.substr(last + 1)))
        return false;
    std::size_t significant = digits.find_first_not_of('0');
    std::string_view number = significant == std::string_view::npos ? "0" : digits.substr(significant);
    return number == std::to_string(bodyLength);
}

bool isIncomplete(const Request::ParseResult& result) {
    return result.ok() && !result->has_value();
}

bool isError(const Request::ParseResult& result, RequestError expected) {
    if (result.ok())
        return false;
    const auto* error = std::get_if<RequestError>(&result.error());
    return error && *error == expected;
}

// Everything that must hold for bytes that parse accepted, re-derived from the bytes alone.
void checkAccepted(std::string_view wire, const Request& request) {
    FUZZ_CHECK(wire.size() <= Request::maxRequest);

    std::size_t headEnd = wire.find(terminator);
    FUZZ_CHECK(headEnd != std::string_view::npos);
    std::size_t bodyStart = headEnd + terminator.size();
    FUZZ_CHECK(bodyStart <= Request::maxHeader);
    std::string_view head = wire.substr(0, headEnd);
    std::string_view body = wire.substr(bodyStart);
    FUZZ_CHECK(strictUTF8(head));
    FUZZ_CHECK(body.size() >= DirectCodec::overhead);
    FUZZ_CHECK(body.size() <= Request::maxBody);

    std::size_t lineEnd = head.find(crlf);
    std::string_view requestLine = head.substr(0, lineEnd);
    FUZZ_CHECK(requestLine == (request.isPing ? pingLine : dictateLine));
    FUZZ_CHECK(lineEnd != std::string_view::npos);

    std::set<std::string> names;
    int contentLengths = 0;
    int transferEncodings = 0;
    std::string_view lengthValue;
    while (lineEnd != std::string_view::npos) {
        std::size_t lineStart = lineEnd + crlf.size();
        lineEnd = head.find(crlf, lineStart);
        std::string_view line =
            lineEnd == std::string_view::npos ? head.substr(lineStart) : head.substr(lineStart, lineEnd - lineStart);
        std::size_t colon = line.find(':');
        FUZZ_CHECK(colon != std::string_view::npos);
        std::string name = asciiLowercased(line.substr(0, colon));
        if (name == "transfer-encoding")
            ++transferEncodings;
        if (name == "content-length") {
            ++contentLengths;
            lengthValue = line.substr(colon + 1);
        }
        // Checked after counting so that a repeated Content-Length is reported by its own check below.
        bool repeated = !names.insert(std::move(name)).second;
        FUZZ_CHECK(transferEncodings == 0);
        FUZZ_CHECK(contentLengths <= 1);
        FUZZ_CHECK(!repeated);
    }
    FUZZ_CHECK(contentLengths == 1);
    FUZZ_CHECK(lengthValueNames(lengthValue, body.size()));

    const Dictation& dictation = request.dictation;
    FUZZ_CHECK(dictation.isValid(fixedNow));
    FUZZ_CHECK(uuidForm(dictation.id));
    FUZZ_CHECK(!dictation.text.empty());
    FUZZ_CHECK(dictation.text.size() <= Dictation::maxTextBytes);
    FUZZ_CHECK(dictation.text.find('\0') == std::string::npos);
    FUZZ_CHECK(strictUTF8(dictation.text));
    FUZZ_CHECK(!dictation.from || strictUTF8(*dictation.from));
    double age = static_cast<double>(fixedNowMilliseconds) - dictation.createdAt;
    FUZZ_CHECK(age >= Dictation::newestAgeMilliseconds && age < Dictation::oldestAgeMilliseconds);

    // Whatever was accepted must survive being written and read back unchanged: receipts and the history echo
    // these records.
    auto written = encodeJSON(dictation);
    FUZZ_CHECK(written.ok());
    auto reread = decodeJSON<Dictation>(*written);
    FUZZ_CHECK(reread.ok());
    FUZZ_CHECK(*reread == dictation);

    // parse is called again with a longer buffer each time bytes arrive: every strict prefix of an accepted
    // request is "read more", and one byte too many is refused.
    ByteView bytes = asBytes(wire);
    for (std::size_t cut :
         {std::size_t{0}, headEnd, headEnd + 3, bodyStart, bodyStart + body.size() / 2, wire.size() - 1}) {
        if (cut < wire.size())
            FUZZ_CHECK(isIncomplete(Request::parse(bytes.first(cut), keyView(), fixedNow)));
    }
    std::string longer(wire);
    longer.push_back('\0');
    FUZZ_CHECK(!Request::parse(asBytes(longer), keyView(), fixedNow).ok());

    // Framing passed, so only the key decides now: without a usable one the answer is "unauthorized".
    FUZZ_CHECK(isError(Request::parse(bytes, std::nullopt, fixedNow), RequestError::unauthorized));
    FUZZ_CHECK(isError(Request::parse(bytes, keyView().first(31), fixedNow), RequestError::unauthorized));
}

void checkAnyResult(std::string_view wire, const Request::ParseResult& result) {
    if (isIncomplete(result)) {
        // "Read more" must never let a connection grow past the limits.
        FUZZ_CHECK(wire.size() <= Request::maxRequest);
        if (wire.find(terminator) == std::string_view::npos)
            FUZZ_CHECK(wire.size() <= Request::maxHeader);
    }
}

void judge(std::string_view wire) {
    auto result = Request::parse(asBytes(wire), keyView(), fixedNow);
    checkAnyResult(wire, result);
    if (result.ok() && result->has_value())
        checkAccepted(wire, **result);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string_view input = asText(ByteView(data + 1, size - 1));
    switch (data[0] % 3) {
    case 0:
        judge(input);
        break;
    case 1: {
        const Fixture& fixed = fixture();
        std::string wire = replacedPlaceholders(input, fixed.envelope.size());
        wire += fixed.envelope;
        auto result = Request::parse(asBytes(wire), keyView(), fixedNow);
        checkAnyResult(wire, result);
        if (result.ok() && result->has_value()) {
            checkAccepted(wire, **result);
            // The only dictation this mode can carry is the one sealed at start-up.
            FUZZ_CHECK((*result)->dictation == fixed.dictation);
        }
        break;
    }
    default: {
        std::size_t split = input.find(terminator);
        split = split == std::string_view::npos ? input.size() : split + terminator.size();
        auto sealed = DirectCodec::sealPlaintext(asBytes(input.substr(split)), keyView(), false);
        FUZZ_CHECK(sealed.ok());
        std::string wire = replacedPlaceholders(input.substr(0, split), sealed->size());
        wire += asText(*sealed);
        judge(wire);
        break;
    }
    }
    return 0;
}
