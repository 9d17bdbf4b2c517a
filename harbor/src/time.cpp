#include "harbor/time.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace harbor {

namespace {

// A time point holds about 292 years either side of 1970. Stored or received numbers beyond half of that (or
// not numbers at all) land on the nearest end instead, so that neither the conversion nor the difference of
// two such times can overflow.
constexpr double farthestSeconds = 4.5e9;

double clamped(double value, double limit) { return std::isnan(value) ? 0.0 : std::clamp(value, -limit, limit); }

// Whole units and the remainder separately, so that whole values convert exactly.
template <class Unit> Clock::time_point timeFrom(double count) {
    using namespace std::chrono;
    double whole = std::trunc(count);
    auto time = Clock::time_point(duration_cast<Clock::duration>(Unit(static_cast<std::int64_t>(whole))));
    return time + duration_cast<Clock::duration>(duration<double, typename Unit::period>(count - whole));
}

} // namespace

double millisecondsSince1970(Clock::time_point time) {
    using namespace std::chrono;
    auto sinceEpoch = time.time_since_epoch();
    // Millisecond-aligned times convert exactly, so the age boundaries of isValid fall where they should.
    auto whole = duration_cast<milliseconds>(sinceEpoch);
    return static_cast<double>(whole.count()) + duration<double, std::milli>(sinceEpoch - whole).count();
}

Clock::time_point timeFromMillisecondsSince1970(double milliseconds) {
    return timeFrom<std::chrono::milliseconds>(clamped(milliseconds, farthestSeconds * 1000.0));
}

double secondsSince2001(Clock::time_point time) {
    using namespace std::chrono;
    auto sinceEpoch = time.time_since_epoch();
    auto whole = duration_cast<seconds>(sinceEpoch);
    return static_cast<double>(whole.count()) - referenceDateSince1970 + duration<double>(sinceEpoch - whole).count();
}

Clock::time_point timeFromSecondsSince2001(double seconds) {
    return timeFrom<std::chrono::seconds>(clamped(seconds + referenceDateSince1970, farthestSeconds));
}

} // namespace harbor
