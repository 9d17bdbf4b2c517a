#pragma once

#include <chrono>

namespace harbor {

using Clock = std::chrono::system_clock;

/// Milliseconds since 1970-01-01 00:00:00 UTC, as times travel on the wire; exact for whole milliseconds.
/// Converting back, numbers beyond about 142 years from 1970 land on that limit (so that the difference of two
/// converted times always fits), and NaN on 1970.
double millisecondsSince1970(Clock::time_point time);
Clock::time_point timeFromMillisecondsSince1970(double milliseconds);

/// Seconds since 2001-01-01 00:00:00 UTC, as times are kept in stored JSON; limits as above.
double secondsSince2001(Clock::time_point time);
Clock::time_point timeFromSecondsSince2001(double seconds);

/// 2001-01-01 00:00:00 UTC in seconds since 1970.
inline constexpr double referenceDateSince1970 = 978307200.0;

} // namespace harbor
