/*
 * Text helpers for the wire: ASCII lower-casing, hex encoding, random UUIDs, checks for Base64 and
 * message ids, percent-decoding of path segments, depth-bounded JSON parsing, and the JSON frames
 * sent to the desktop. Each function stands alone and keeps no state. Validators return false and
 * parsers return nothing on refused input; only randomUUID throws, when OpenSSL gives no random
 * bytes.
 */
#include "wire.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace relay {

std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = lowercased(c);
    return out;
}

std::string hexEncode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // The byte is cast to unsigned so bytes above 0x7f index slots 8 to 15 rather than a
        // negative one; the high nibble goes first, so 0xa7 becomes "a7".
        auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

std::string randomUUID() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no secure random bytes");
    // Bytes 6 and 8 carry the version 4 and the variant bits, which leaves 122 of the 128 bits
    // random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    std::string text = hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Positions count in the growing string: after the dash at 8, the next group starts at 9, so
    // 13 falls after four more digits, giving the 8-4-4-4-12 layout of 36 characters.
    for (std::size_t position : {8u, 13u, 18u, 23u})
        text.insert(position, 1, '-');
    return text;
}

bool isStrictBase64(std::string_view text) {
    if (text.size() % 4 != 0)
        return false;
    std::size_t fill = 0;
    // At most two "=" count as fill; a third one, or one placed earlier, stays in the checked part
    // and fails the alphabet test. An empty text has length zero and passes.
    while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=')
        ++fill;
    for (std::size_t i = 0; i < text.size() - fill; ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok)
            return false;
    }
    return true;
}

bool isMessageID(std::string_view text) {
    if (text.empty() || text.size() > 128)
        return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.' || c == ':' || c == '~';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<std::string> percentDecoded(std::string_view segment) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        c = lowercased(c);
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        // An escape needs two characters after "%": for "%4" (size 2) at i = 0, 0 + 2 >= 2 refuses
        // it.
        if (i + 2 >= segment.size())
            return std::nullopt;
        int high = digit(segment[i + 1]);
        int low = digit(segment[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        char decoded = static_cast<char>(high * 16 + low);
        // "a%41" gives "aA", while "a%2Fb" gives nothing, so a decoded segment never holds "/" or
        // NUL.
        if (decoded == '/' || decoded == '\0')
            return std::nullopt;
        out += decoded;
        i += 2;
    }
    return out;
}

std::optional<JSON> parseObject(std::string_view text) {
    // Bodies and frames hold flat objects; refusing deep nesting keeps a hostile body from costing much.
    constexpr int maxDepth = 4;
    bool tooDeep = false;
    // Once any level passes maxDepth the flag stays set and every later element is refused. With
    // exceptions off, a syntax error yields a discarded value, and both cases are checked below.
    JSON::parser_callback_t limit = [&tooDeep](int depth, JSON::parse_event_t, JSON&) {
        if (depth > maxDepth)
            tooDeep = true;
        return !tooDeep;
    };
    JSON parsed = JSON::parse(text.begin(), text.end(), limit, false);
    if (tooDeep || parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

std::optional<std::string> stringMember(const JSON& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

JSON toJSON(const RemoteRequest& request) {
    JSON object = JSON::object();
    object["id"] = request.id;
    object["expiresAt"] = request.expiresAt;
    object["state"] = request.state;
    return object;
}

std::string messageFrame(std::string_view id, std::string_view payload) {
    JSON frame = JSON::object();
    frame["type"] = "message";
    frame["id"] = id;
    // ordered_json keeps insertion order, so the dumped frame lists type, id, payload.
    frame["payload"] = payload;
    return frame.dump();
}

std::string requestStateFrame(const RemoteRequest& request) {
    JSON frame = JSON::object();
    frame["type"] = "request-state";
    frame["request"] = toJSON(request);
    return frame.dump();
}

} // namespace relay
