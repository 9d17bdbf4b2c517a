#pragma once

// How a sending device reaches the desktop, and the record of one try.

#include "harbor/errors.h"
#include "harbor/json.h"
#include "harbor/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferry {

/// The user's choice of routes.
enum class RoutingMode { autoMode, localOnly, cloudOnly };
inline constexpr std::array<RoutingMode, 3> allRoutingModes{RoutingMode::autoMode, RoutingMode::localOnly,
                                                            RoutingMode::cloudOnly};
/// "auto", "localOnly", "cloudOnly" (`auto` is a C++ keyword, so the case is named autoMode).
std::string_view rawValue(RoutingMode mode);
std::optional<RoutingMode> routingMode(std::string_view rawValue);
std::string_view title(RoutingMode mode);
std::string_view explanation(RoutingMode mode);
/// In JSON a mode is its raw value as a string; any other value fails reading.
harbor::JSON toJSON(RoutingMode mode);
harbor::Result<RoutingMode, harbor::JSONError> routingModeFromJSON(const harbor::JSON& json);

enum class Route { iPhone, local, cloud };
/// "iPhone", "local", "cloud".
std::string_view rawValue(Route route);
std::optional<Route> route(std::string_view rawValue);
/// "Via phone", "Local Wi‑Fi", "Cloud".
std::string_view title(Route route);

/// One try on one route.
struct Attempt {
    std::string id; ///< fresh random UUID (text form)
    Route route = Route::local;
    bool succeeded = false;
    std::string detail; ///< the short text the user sees
    std::int64_t milliseconds = 0;

    harbor::Result<harbor::JSON, harbor::JSONError> toJSON() const;
    /// All five keys required; "route" must be a raw value of Route, "id" a UUID.
    static harbor::Result<Attempt, harbor::JSONError> fromJSON(harbor::JSON json);

    bool operator==(const Attempt&) const = default;
};

} // namespace ferry
