/*
 * Maps routing modes and routes to the raw strings used in JSON, to user-facing titles and
 * explanations, and back, and reads and writes Attempt records. Each parser tries every known
 * value and compares the raw strings exactly, so lookups are case-sensitive and unknown text gives
 * nullopt. The return after each switch applies only to a value outside the enumeration.
 */
#include "ferry/route.h"

#include "harbor/uuid.h"

namespace ferry {

using harbor::fail;
using harbor::JSON;
using harbor::JSONError;

std::string_view rawValue(RoutingMode mode) {
    switch (mode) {
    case RoutingMode::autoMode:
        return "auto";
    case RoutingMode::localOnly:
        return "localOnly";
    case RoutingMode::cloudOnly:
        return "cloudOnly";
    }
    // An out-of-range mode is written as "auto", which routingMode reads back as autoMode.
    return "auto";
}

std::optional<RoutingMode> routingMode(std::string_view raw) {
    // Exact comparison: "localOnly" gives localOnly, while "LocalOnly" gives nullopt.
    for (RoutingMode mode : allRoutingModes)
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

std::string_view title(RoutingMode mode) {
    switch (mode) {
    case RoutingMode::autoMode:
        return "Automatic";
    case RoutingMode::localOnly:
        return "Local only";
    case RoutingMode::cloudOnly:
        return "Cloud only";
    }
    return "Automatic";
}

std::string_view explanation(RoutingMode mode) {
    switch (mode) {
    case RoutingMode::autoMode:
        return "Tries your computer on the same Wi\u2011Fi first, then the internet.";
    case RoutingMode::localOnly:
        return "Only on the same Wi\u2011Fi as your computer. Nothing goes over the internet.";
    case RoutingMode::cloudOnly:
        return "Always over the internet. Works anywhere, a little slower.";
    }
    return "";
}

std::string_view rawValue(Route route) {
    switch (route) {
    case Route::iPhone:
        return "iPhone";
    case Route::local:
        return "local";
    case Route::cloud:
        return "cloud";
    }
    // An out-of-range route is written as "local", which route() reads back as Route::local.
    return "local";
}

std::optional<Route> route(std::string_view raw) {
    // The candidates are listed here, so a Route parses only if it appears both in this list and
    // in rawValue.
    for (Route candidate : {Route::iPhone, Route::local, Route::cloud})
        if (rawValue(candidate) == raw)
            return candidate;
    return std::nullopt;
}

std::string_view title(Route route) {
    switch (route) {
    case Route::iPhone:
        return "Via phone";
    case Route::local:
        return "Local Wi\u2011Fi";
    case Route::cloud:
        return "Cloud";
    }
    return "";
}

harbor::Result<JSON, JSONError> Attempt::toJSON() const {
    JSON object = JSON::object();
    object["id"] = id;
    object["route"] = std::string(rawValue(route));
    object["succeeded"] = succeeded;
    object["detail"] = detail;
    // Written as a JSON integer, the only form fromJSON accepts back.
    object["milliseconds"] = milliseconds;
    return object;
}

harbor::Result<Attempt, JSONError> Attempt::fromJSON(JSON json) {
    if (auto object = harbor::json::requireObject(json); !object)
        return fail(object.error());
    auto id = harbor::json::requireString(json, "id");
    if (!id)
        return fail(id.error());
    // The id must be a UUID; a record holding any other id string cannot be read back.
    if (!harbor::isUUID(*id))
        return fail(harbor::json::readingError("\"id\" is not a UUID"));
    auto routeText = harbor::json::requireString(json, "route");
    if (!routeText)
        return fail(routeText.error());
    auto parsedRoute = ferry::route(*routeText);
    if (!parsedRoute)
        return fail(harbor::json::readingError("unknown route"));
    auto succeeded = json.find("succeeded");
    // Checked by hand because requireString covers only strings; an integer such as 1 for
    // "succeeded" is refused.
    if (succeeded == json.end() || !succeeded->is_boolean())
        return fail(harbor::json::readingError("\"succeeded\" is missing or not a boolean"));
    auto detail = harbor::json::requireString(json, "detail");
    if (!detail)
        return fail(detail.error());
    auto milliseconds = json.find("milliseconds");
    // A fractional number such as 12.5 is refused rather than truncated.
    if (milliseconds == json.end() || !milliseconds->is_number_integer())
        return fail(harbor::json::readingError("\"milliseconds\" is missing or not an integer"));
    Attempt attempt;
    attempt.id = std::move(id).value();
    attempt.route = *parsedRoute;
    attempt.succeeded = succeeded->get<bool>();
    attempt.detail = std::move(detail).value();
    attempt.milliseconds = milliseconds->get<std::int64_t>();
    return attempt;
}

harbor::JSON toJSON(RoutingMode mode) {
    // A mode is stored as its bare raw string, not inside an object.
    return std::string(rawValue(mode));
}

harbor::Result<RoutingMode, JSONError> routingModeFromJSON(const JSON& json) {
    if (!json.is_string())
        return fail(harbor::json::readingError("a routing mode is a string"));
    // get_ref reads the string in place; anything that is not a string was refused just above.
    if (auto mode = routingMode(json.get_ref<const std::string&>()))
        return *mode;
    return fail(harbor::json::readingError("unknown routing mode"));
}

} // namespace ferry
