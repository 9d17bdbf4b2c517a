#pragma once

// The JSON form of records: compact, keys in declaration order, unknown keys ignored when reading.

#include "harbor/bytes.h"
#include "harbor/errors.h"
#include "harbor/result.h"

#include <concepts>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace harbor {

using JSON = nlohmann::ordered_json;

/// A record with a JSON form: `toJSON` builds the object (failing for values JSON cannot hold, such as a
/// non-finite number) and `fromJSON` reads one back, failing on a missing key or a wrong type. `fromJSON` may
/// take its argument by value to move strings out of it.
template <class T>
concept JSONRecord = requires(const T& value, const JSON& json) {
    { value.toJSON() } -> std::same_as<Result<JSON, JSONError>>;
    { T::fromJSON(json) } -> std::same_as<Result<T, JSONError>>;
};

namespace json {

/// Compact text of `value`. Fails with a writing error when a string in it is not valid UTF-8.
Result<std::string, JSONError> write(const JSON& value);

/// Appends the compact text of `value` to `out`; on failure `out` holds a partial text.
Result<void, JSONError> append(const JSON& value, Bytes& out);

/// Pieces for writers that stream a large record without building its tree first. appendString fails
/// (leaving a partial text) when `text` is not valid UTF-8; appendNumber fails for a non-finite number.
Result<void, JSONError> appendString(std::string& out, std::string_view text);
Result<void, JSONError> appendNumber(std::string& out, double number);
Result<void, JSONError> appendString(Bytes& out, std::string_view text);
Result<void, JSONError> appendNumber(Bytes& out, double number);

/// Parses one JSON text (surrounding white space allowed, nothing else after it).
Result<JSON, JSONError> parse(std::string_view text);

JSONError readingError(std::string detail);
JSONError writingError(std::string detail);

/// Typed field readers for `fromJSON`; `object` must be a JSON object. The string readers move the text out.
Result<std::string, JSONError> requireString(JSON& object, const char* key);
Result<double, JSONError> requireNumber(const JSON& object, const char* key);
/// Missing or null reads as absent; any other non-string fails.
Result<std::optional<std::string>, JSONError> optionalString(JSON& object, const char* key);
Result<void, JSONError> requireObject(const JSON& value);

} // namespace json

template <JSONRecord T> Result<std::string, JSONError> encodeJSON(const T& value) {
    auto object = value.toJSON();
    if (!object)
        return fail(object.error());
    return json::write(*object);
}

template <JSONRecord T> Result<T, JSONError> decodeJSON(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed)
        return fail(parsed.error());
    return T::fromJSON(std::move(*parsed));
}

} // namespace harbor
