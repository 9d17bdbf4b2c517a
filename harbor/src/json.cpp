/*
 * Reads and writes JSON text over the library's JSON value type. Writer appends to a std::string
 * or a byte vector, escapes strings, requires valid UTF-8 and refuses numbers that are not finite.
 * Reader walks a string_view by byte offset, builds values recursively, caps nesting and reports
 * the byte at which it stopped. write, append, parse and the appendString and appendNumber helpers
 * wrap the two classes and turn their error text into JSONError. The require and optional helpers
 * then pull typed fields out of a parsed object, moving strings out of it rather than copying.
 */
#include "harbor/json.h"

#include "json_scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

// Our own reader and writer over the library's value type: the library's are byte-at-a-time and made a
// 64 KiB dictation cost forty times the cipher. Errors never quote the text, which may be dictated.

namespace harbor::json {

JSONError readingError(std::string detail) {
    return {JSONError::Operation::reading, std::move(detail)};
}
JSONError writingError(std::string detail) {
    return {JSONError::Operation::writing, std::move(detail)};
}

namespace {

// Deeper nesting is nothing a record holds; the limit keeps recursion off the end of the stack.
constexpr int maxDepth = 512;

// Length of the valid UTF-8 sequence at the start of `data` (which starts with a byte >= 0x80), or 0.
std::size_t utf8SequenceLength(const unsigned char* data, std::size_t size) {
    // Lead bytes 0xC0 and 0xC1 are refused because they could only begin overlong two-byte forms.
    // Lead bytes above 0xF4 are refused because they would start values beyond U+10FFFF.
    unsigned char lead = data[0];
    std::size_t length;
    std::uint32_t scalar;
    std::uint32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, scalar = lead & 0x1Fu, minimum = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, scalar = lead & 0x0Fu, minimum = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, scalar = lead & 0x07u, minimum = 0x10000;
    else
        return 0;
    // A sequence cut off by the end of the text is invalid.
    if (size < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        // Every continuation byte must have the bit pattern 10xxxxxx; its low six bits are shifted
        // into the scalar.
        if ((data[i] & 0xC0) != 0x80)
            return 0;
        scalar = (scalar << 6) | (data[i] & 0x3Fu);
    }
    // Rejects overlong forms, values beyond Unicode and surrogates. For example, E0 80 80 decodes
    // to 0, which is below 0x800, and F4 90 80 80 decodes to 0x110000, which is above 0x10FFFF;
    // both return 0.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
        return 0;
    return length;
}

// Expects a scalar no greater than 0x10FFFF and room for four bytes at `out`; it returns the
// position after the last byte written. For example, U+20AC is written as E2 82 AC.
char* putUTF8(char* out, std::uint32_t scalar) {
    if (scalar < 0x80) {
        *out++ = static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        *out++ = static_cast<char>(0xC0 | (scalar >> 6));
        *out++ = static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (scalar >> 12));
        *out++ = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (scalar >> 18));
        *out++ = static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (scalar & 0x3F));
    }
    return out;
}

// Writes into a std::string or, for sealing in place, straight into the envelope's byte buffer.
template <class Buffer> class Writer {
public:
    explicit Writer(Buffer& out) : out(out) {}
    Buffer& out;

    // Recursive and depth-first; objects are written in their stored member order. On the first
    // failure it returns false with `error` set, and whatever text was already written stays in
    // `out`.
    bool value(const JSON& value) {
        switch (value.type()) {
        case JSON::value_t::object: {
            put('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first)
                    put(',');
                first = false;
                // Keys go through the same escaping as values, so invalid UTF-8 in a key fails the
                // whole write.
                if (!string(it.key()))
                    return false;
                put(':');
                if (!this->value(it.value()))
                    return false;
            }
            put('}');
            return true;
        }
        case JSON::value_t::array: {
            put('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first)
                    put(',');
                first = false;
                if (!this->value(element))
                    return false;
            }
            put(']');
            return true;
        }
        case JSON::value_t::string:
            return string(value.get_ref<const std::string&>());
        case JSON::value_t::boolean:
            put(value.get<bool>() ? "true" : "false");
            return true;
        case JSON::value_t::number_integer:
            return number(value.get<std::int64_t>());
        case JSON::value_t::number_unsigned:
            return number(value.get<std::uint64_t>());
        case JSON::value_t::number_float: {
            double number = value.get<double>();
            // JSON has no text for NaN or infinity.
            if (!std::isfinite(number))
                return fail("a number is not finite");
            // Whole numbers, such as times in milliseconds, read best without an exponent.
            if (std::trunc(number) == number && std::fabs(number) < 1e17)
                return this->number(static_cast<std::int64_t>(number));
            // Fractional values use to_chars' shortest form that reads back as the same double.
            return this->number(number);
        }
        case JSON::value_t::null:
            put("null");
            return true;
        case JSON::value_t::binary:
        case JSON::value_t::discarded:
            break;
        }
        return fail("a value has no JSON text");
    }

    // Holds the detail of the last failure, read by the wrappers after value() returns false.
    std::string error;

    bool text(std::string_view value) { return string(value); }
    // Routes through the number_float case, so a whole double prints without an exponent and a
    // value that is not finite fails, just as inside a document.
    bool floating(double value) {
        JSON number = value;
        return this->value(number);
    }

private:
    // Buffer::value_type is either char or a byte type; characters are reinterpreted rather than
    // converted.
    void put(char c) { out.push_back(static_cast<typename Buffer::value_type>(c)); }
    void put(const char* text, std::size_t size) {
        auto bytes = reinterpret_cast<const typename Buffer::value_type*>(text);
        out.insert(out.end(), bytes, bytes + size);
    }
    void put(const char* text) { put(text, std::strlen(text)); }

    bool fail(std::string detail) {
        error = std::move(detail);
        return false;
    }

    // 32 bytes hold any int64 or uint64 and the shortest form of any double, so to_chars cannot
    // run out of room.
    template <class N> bool number(N number) {
        char buffer[32];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
        put(buffer, static_cast<std::size_t>(result.ptr - buffer));
        return true;
    }

    bool string(std::string_view text) {
        static constexpr char hex[] = "0123456789abcdef";
        // Room for the rest of a record too: doubling a buffer this size would push the allocator to map fresh
        // pages for every record.
        if (out.capacity() < out.size() + text.size() + 2)
            out.reserve(std::max(out.size() + text.size() + text.size() / 4 + 64, 2 * out.capacity()));
        put('"');
        const char* data = text.data();
        std::size_t size = text.size();
        std::size_t i = 0;
        while (i < size) {
            auto byte = static_cast<unsigned char>(data[i]);
            // Plain printable ASCII is copied in runs measured by detail::plainRun instead of byte
            // by byte.
            if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
                std::size_t run = detail::plainRun(data + i, size - i);
                put(data + i, run);
                i += run;
                continue;
            }
            // Bytes of 0x80 and above are copied only as whole valid UTF-8 sequences; one bad byte
            // fails the write.
            if (byte >= 0x80) {
                std::size_t length = utf8SequenceLength(reinterpret_cast<const unsigned char*>(data + i), size - i);
                if (length == 0)
                    return fail("a string is not valid UTF-8");
                put(data + i, length);
                i += length;
                continue;
            }
            switch (byte) {
            case '"':
                put("\\\"");
                break;
            case '\\':
                put("\\\\");
                break;
            case '\b':
                put("\\b");
                break;
            case '\f':
                put("\\f");
                break;
            case '\n':
                put("\\n");
                break;
            case '\r':
                put("\\r");
                break;
            case '\t':
                put("\\t");
                break;
            default:
                put("\\u00");
                put(hex[byte >> 4]);
                put(hex[byte & 15]);
            }
            ++i;
        }
        put('"');
        return true;
    }
};

// Single pass over the text. pos_ only moves forward, except when a number fails to read; syntax()
// records a message and failure() adds the offset.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // The whole text must be exactly one value with optional whitespace around it; trailing bytes
    // are an error.
    Result<JSON, JSONError> document() {
        JSON result;
        skipSpace();
        if (!value(result, 0))
            return failure();
        skipSpace();
        if (pos_ != text_.size()) {
            error_ = "unexpected text after the value";
            return failure();
        }
        return result;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::string error_;

    // The message holds only a fixed phrase and the byte offset, never any of the text itself.
    Failure<JSONError> failure() const { return fail(readingError(error_ + " at byte " + std::to_string(pos_))); }
    bool syntax(const char* what) {
        error_ = what;
        return false;
    }

    // Only these four characters count as whitespace in JSON.
    void skipSpace() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++pos_;
        }
    }

    // substr clips at the end of the text, so a truncated word such as "tru" compares unequal
    // instead of reading past the end.
    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word)
            return syntax("unknown literal");
        pos_ += word.size();
        return true;
    }

    // Depth grows only on entering an object or array; strings, numbers and literals add nothing.
    bool value(JSON& out, int depth) {
        if (pos_ >= text_.size())
            return syntax("unexpected end");
        switch (text_[pos_]) {
        case '{':
            return object(out, depth + 1);
        case '[':
            return array(out, depth + 1);
        case '"': {
            std::string text;
            if (!string(text))
                return false;
            out = std::move(text);
            return true;
        }
        case 't':
            // The value is stored before the literal is checked; on failure the caller discards
            // `out` together with the error.
            out = true;
            return literal("true");
        case 'f':
            out = false;
            return literal("false");
        case 'n':
            out = nullptr;
            return literal("null");
        default:
            // Any other character is tried as a number, which reports "unexpected character" if no
            // digit follows.
            return number(out);
        }
    }

    bool object(JSON& out, int depth) {
        if (depth > maxDepth)
            return syntax("nested too deeply");
        ++pos_; // {
        out = JSON::object();
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        // ordered_json looks keys up one by one; a large object would read in quadratic time. Members go
        // straight onto its list, and past a few keys an index finds a repeated one.
        auto& members = static_cast<JSON::object_t::Container&>(out.get_ref<JSON::object_t&>());
        std::unordered_map<std::string, std::size_t> index;
        constexpr std::size_t indexFrom = 16;
        // Up to 15 members, a linear scan finds a key. From the 16th on, the index is built once
        // from all members and kept current at each insertion.
        auto find = [&](const std::string& key) -> std::optional<std::size_t> {
            if (members.size() < indexFrom) {
                for (std::size_t i = 0; i < members.size(); ++i)
                    if (members[i].first == key)
                        return i;
                return std::nullopt;
            }
            if (index.empty())
                for (std::size_t i = 0; i < members.size(); ++i)
                    index.emplace(members[i].first, i);
            if (auto found = index.find(key); found != index.end())
                return found->second;
            return std::nullopt;
        };
        for (;;) {
            skipSpace();
            if (pos_ >= text_.size() || text_[pos_] != '"')
                return syntax("expected a key");
            std::string key;
            if (!string(key))
                return false;
            skipSpace();
            if (pos_ >= text_.size() || text_[pos_] != ':')
                return syntax("expected ':'");
            ++pos_;
            skipSpace();
            JSON element;
            if (!value(element, depth))
                return false;
            // A repeated key keeps its first position in the member list and takes the later
            // value.
            if (auto existing = find(key)) {
                members[*existing].second = std::move(element); // a repeated key: the last one wins
            } else {
                // The index is maintained only once it exists; before that, the linear scan
                // already sees the new member.
                if (!index.empty())
                    index.emplace(key, members.size());
                members.emplace_back(std::move(key), std::move(element));
            }
            skipSpace();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return syntax("expected ',' or '}'");
        }
    }

    bool array(JSON& out, int depth) {
        if (depth > maxDepth)
            return syntax("nested too deeply");
        ++pos_; // [
        out = JSON::array();
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            JSON element;
            if (!value(element, depth))
                return false;
            out.push_back(std::move(element));
            skipSpace();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return syntax("expected ',' or ']'");
        }
    }

    bool hex4(std::uint32_t& out) {
        // Checks the length before reading, so four digits are never read past the end. For
        // example, "00e9" gives 0xE9; upper and lower case hex are both accepted.
        if (text_.size() - pos_ < 4)
            return syntax("short \\u escape");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return syntax("bad \\u escape");
        }
        return true;
    }

    // Where the string that starts at `from` (just past its quote) ends: the offset of its closing quote, or
    // the end of the text. Nothing is validated here.
    std::size_t stringEnd(std::size_t from) const {
        const char* data = text_.data();
        const std::size_t size = text_.size();
        std::size_t i = from;
        while (i < size) {
            char c = data[i];
            if (c == '"')
                break;
            // A backslash skips the escaped character, so an escaped quote does not end the scan.
            // The step may land past the end, which the final clamp handles.
            if (c == '\\')
                i += 2;
            else if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80)
                i += detail::plainRun(data + i, size - i);
            else
                ++i;
        }
        return i < size ? i : size;
    }

    // Decodes straight into the result through a plain pointer: a decoded string is never longer than its JSON
    // text, and escapes are common enough (quotes in dictated text) that growing a string byte by byte shows.
    bool string(std::string& out) {
        ++pos_; // "
        const char* data = text_.data();
        const std::size_t size = text_.size();
        // Most strings have nothing to decode: one scan, one copy.
        std::size_t run = detail::plainRun(data + pos_, size - pos_);
        // Fast path: a string with no escapes and no byte outside plain ASCII ends right after its
        // first run.
        if (pos_ + run < size && data[pos_ + run] == '"') {
            out.assign(data + pos_, run);
            pos_ += run + 1;
            return true;
        }
        out.resize(stringEnd(pos_ + run) - pos_);
        std::memcpy(out.data(), data + pos_, run);
        pos_ += run;
        char* const begin = out.data();
        char* w = begin + run;
        for (;;) {
            if (pos_ >= size)
                return syntax("unterminated string");
            auto byte = static_cast<unsigned char>(data[pos_]);
            if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
                std::size_t run = detail::plainRun(data + pos_, size - pos_);
                std::memcpy(w, data + pos_, run);
                w += run;
                pos_ += run;
                continue;
            }
            if (byte == '"') {
                ++pos_;
                // Shrinks from the raw-span bound to the bytes actually decoded.
                out.resize(static_cast<std::size_t>(w - begin));
                return true;
            }
            if (byte >= 0x80) {
                std::size_t length =
                    utf8SequenceLength(reinterpret_cast<const unsigned char*>(data + pos_), size - pos_);
                if (length == 0)
                    return syntax("invalid UTF-8 in a string");
                std::memcpy(w, data + pos_, length);
                w += length;
                pos_ += length;
                continue;
            }
            // JSON forbids raw control characters inside strings; they must be escaped.
            if (byte < 0x20)
                return syntax("control character in a string");
            // A backslash.
            if (++pos_ >= size)
                return syntax("unterminated escape");
            char escape = data[pos_++];
            switch (escape) {
            case '"':
            case '\\':
            case '/':
                *w++ = escape;
                break;
            case 'b':
                *w++ = '\b';
                break;
            case 'f':
                *w++ = '\f';
                break;
            case 'n':
                *w++ = '\n';
                break;
            case 'r':
                *w++ = '\r';
                break;
            case 't':
                *w++ = '\t';
                break;
            case 'u': {
                std::uint32_t unit = 0;
                if (!hex4(unit))
                    return false;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (text_.substr(pos_, 2) != "\\u")
                        return syntax("lone surrogate");
                    pos_ += 2;
                    if (!hex4(low))
                        return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return syntax("lone surrogate");
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    return syntax("lone surrogate");
                }
                w = putUTF8(w, unit);
                break;
            }
            default:
                return syntax("unknown escape");
            }
        }
    }

    // The power of ten of the number's first significant digit (0 for 1 to 9.99…), saturating; only its sign
    // matters, to tell a number too large to hold from one too small. All zeros count as small.
    static long decimalExponent(const char* first, const char* last) {
        // For example, "0.00123e-400" has its first significant digit third after the point: the
        // power is -3, plus -400, giving -403. For "12.5e3" the power is 1, plus 3, giving 4.
        const char* p = first;
        if (*p == '-')
            ++p;
        long integerDigits = 0;
        long fractionDigits = 0;
        long significantInteger = 0;  // 1-based index among the integer digits, 0 when none
        long significantFraction = 0; // 1-based place after the point, 0 when none
        bool fraction = false;
        for (; p < last && *p != 'e' && *p != 'E'; ++p) {
            if (*p == '.') {
                fraction = true;
                continue;
            }
            long& count = fraction ? fractionDigits : integerDigits;
            ++count;
            if (*p != '0' && significantInteger == 0 && significantFraction == 0)
                (fraction ? significantFraction : significantInteger) = count;
        }
        long power;
        if (significantInteger != 0)
            power = integerDigits - significantInteger;
        else if (significantFraction != 0)
            power = -significantFraction;
        else
            return -1;
        long exponent = 0;
        if (p < last) {
            ++p;
            bool negative = *p == '-';
            if (*p == '+' || *p == '-')
                ++p;
            // Stops accumulating near a billion, so an enormous exponent saturates instead of
            // overflowing; only the sign of the sum is used.
            for (; p < last && exponent < 1'000'000'000; ++p)
                exponent = exponent * 10 + (*p - '0');
            if (negative)
                exponent = -exponent;
        }
        return power + exponent;
    }

    bool digits() {
        std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
            ++pos_;
        return pos_ > start;
    }

    bool number(JSON& out) {
        std::size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-')
            ++pos_;
        // JSON forbids leading zeros, so nothing more is read after a first '0'. In "01" the '1'
        // is left over and rejected as unexpected text.
        if (pos_ < text_.size() && text_[pos_] == '0') {
            ++pos_;
        } else if (!digits()) {
            return syntax("unexpected character");
        }
        bool integral = true;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            integral = false;
            if (!digits())
                return syntax("digits expected after '.'");
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            integral = false;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
                ++pos_;
            if (!digits())
                return syntax("digits expected in the exponent");
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        // Integers try int64, then uint64, then fall back to double. For example,
        // 18446744073709551616 exceeds both and becomes the double 1.8446744073709552e19.
        if (integral) {
            std::int64_t signedValue = 0;
            if (auto result = std::from_chars(first, last, signedValue);
                result.ec == std::errc() && result.ptr == last) {
                out = signedValue;
                return true;
            }
            std::uint64_t unsignedValue = 0;
            if (auto result = std::from_chars(first, last, unsignedValue);
                result.ec == std::errc() && result.ptr == last) {
                out = unsignedValue;
                return true;
            }
        }
        double value = 0;
        auto result = std::from_chars(first, last, value);
        // Underflow reads as a signed zero; for example, "1e-400" gives 0.0 and "-1e-400" gives
        // -0.0. Overflow such as "1e400" has a positive exponent and falls through to the error.
        if (result.ec == std::errc::result_out_of_range && decimalExponent(first, last) < 0) {
            out = *first == '-' ? -0.0 : 0.0; // too small to hold: it is zero
            return true;
        }
        if (result.ec != std::errc() || result.ptr != last) {
            // Resets the offset so the error points at the number's first byte.
            pos_ = start;
            return syntax("number out of range");
        }
        out = value;
        return true;
    }
};

// Returns a pointer to the member, or null when the key is absent, so callers can test for a
// missing key without catching an exception.
const JSON* find(const JSON& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
JSON* find(JSON& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

} // namespace

Result<std::string, JSONError> write(const JSON& value) {
    std::string out;
    Writer writer(out);
    if (!writer.value(value))
        return fail(writingError(writer.error));
    return out;
}

// On failure, `out` may already hold part of the text that was appended before the error.
Result<void, JSONError> append(const JSON& value, Bytes& out) {
    Writer writer(out);
    if (!writer.value(value))
        return fail(writingError(writer.error));
    return {};
}

namespace {
template <class Buffer> Result<void, JSONError> appendStringTo(Buffer& out, std::string_view text) {
    Writer writer(out);
    if (!writer.text(text))
        return fail(writingError(writer.error));
    return {};
}
template <class Buffer> Result<void, JSONError> appendNumberTo(Buffer& out, double number) {
    Writer writer(out);
    if (!writer.floating(number))
        return fail(writingError(writer.error));
    return {};
}
} // namespace

Result<void, JSONError> appendString(std::string& out, std::string_view text) {
    return appendStringTo(out, text);
}
Result<void, JSONError> appendNumber(std::string& out, double number) {
    return appendNumberTo(out, number);
}
Result<void, JSONError> appendString(Bytes& out, std::string_view text) {
    return appendStringTo(out, text);
}
Result<void, JSONError> appendNumber(Bytes& out, double number) {
    return appendNumberTo(out, number);
}

Result<JSON, JSONError> parse(std::string_view text) {
    return Reader(text).document();
}

Result<void, JSONError> requireObject(const JSON& value) {
    if (!value.is_object())
        return fail(readingError("expected an object"));
    return {};
}

// Moves the string out of `object`, leaving that member in a moved-from state; the field must not
// be read again.
Result<std::string, JSONError> requireString(JSON& object, const char* key) {
    JSON* value = find(object, key);
    if (!value)
        return fail(readingError(std::string("missing key \"") + key + "\""));
    if (!value->is_string())
        return fail(readingError(std::string("\"") + key + "\" is not a string"));
    return std::move(value->get_ref<std::string&>());
}

Result<double, JSONError> requireNumber(const JSON& object, const char* key) {
    const JSON* value = find(object, key);
    if (!value)
        return fail(readingError(std::string("missing key \"") + key + "\""));
    if (!value->is_number())
        return fail(readingError(std::string("\"") + key + "\" is not a number"));
    // Integer members are converted to double too; an integer beyond 2^53 may lose precision.
    return value->get<double>();
}

// A missing key and an explicit null both give an empty optional; any other non-string value is an
// error.
Result<std::optional<std::string>, JSONError> optionalString(JSON& object, const char* key) {
    JSON* value = find(object, key);
    if (!value || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return fail(readingError(std::string("\"") + key + "\" is not a string"));
    return std::optional<std::string>(std::move(value->get_ref<std::string&>()));
}

} // namespace harbor::json
