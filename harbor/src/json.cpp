#include "harbor/json.h"

#include <string>

namespace harbor::json {

JSONError readingError(std::string detail) { return {JSONError::Operation::reading, std::move(detail)}; }
JSONError writingError(std::string detail) { return {JSONError::Operation::writing, std::move(detail)}; }

Result<std::string, JSONError> write(const JSON& value) {
    try {
        return value.dump(-1, ' ', false, JSON::error_handler_t::strict);
    } catch (const JSON::exception&) {
        // The library's message quotes the offending bytes, which may be dictated text.
        return fail(writingError("a string is not valid UTF-8"));
    }
}

Result<JSON, JSONError> parse(std::string_view text) {
    try {
        return JSON::parse(text.begin(), text.end());
    } catch (const JSON::parse_error& error) {
        return fail(readingError("syntax error at byte " + std::to_string(error.byte)));
    } catch (const JSON::exception&) {
        return fail(readingError("a value cannot be represented"));
    }
}

Result<void, JSONError> requireObject(const JSON& value) {
    if (!value.is_object())
        return fail(readingError("expected an object"));
    return {};
}

namespace {
const JSON* find(const JSON& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
} // namespace

Result<std::string, JSONError> requireString(const JSON& object, const char* key) {
    const JSON* value = find(object, key);
    if (!value)
        return fail(readingError(std::string("missing key \"") + key + "\""));
    if (!value->is_string())
        return fail(readingError(std::string("\"") + key + "\" is not a string"));
    return value->get<std::string>();
}

Result<double, JSONError> requireNumber(const JSON& object, const char* key) {
    const JSON* value = find(object, key);
    if (!value)
        return fail(readingError(std::string("missing key \"") + key + "\""));
    if (!value->is_number())
        return fail(readingError(std::string("\"") + key + "\" is not a number"));
    return value->get<double>();
}

Result<std::optional<std::string>, JSONError> optionalString(const JSON& object, const char* key) {
    const JSON* value = find(object, key);
    if (!value || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return fail(readingError(std::string("\"") + key + "\" is not a string"));
    return std::optional<std::string>(value->get<std::string>());
}

} // namespace harbor::json
