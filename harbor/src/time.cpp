#include "harbor/time.h"

#include <cmath>
#include <cstdint>

namespace harbor {

double millisecondsSince1970(Clock::time_point time) {
    using namespace std::chrono;
    auto sinceEpoch = time.time_since_epoch();
    // Whole milliseconds and the remainder separately, so that millisecond-aligned times convert exactly and
    // the age boundaries of isValid fall where they should.
    auto whole = duration_cast<milliseconds>(sinceEpoch);
    return static_cast<double>(whole.count()) + duration<double, std::milli>(sinceEpoch - whole).count();
}

Clock::time_point timeFromMillisecondsSince1970(double milliseconds) {
    using namespace std::chrono;
    double whole = std::trunc(milliseconds);
    auto time = Clock::time_point(
        duration_cast<Clock::duration>(std::chrono::milliseconds(static_cast<std::int64_t>(whole))));
    return time + duration_cast<Clock::duration>(duration<double, std::milli>(milliseconds - whole));
}

double secondsSince2001(Clock::time_point time) {
    using namespace std::chrono;
    auto sinceEpoch = time.time_since_epoch();
    auto whole = duration_cast<seconds>(sinceEpoch);
    return static_cast<double>(whole.count()) - referenceDateSince1970 +
           duration<double>(sinceEpoch - whole).count();
}

Clock::time_point timeFromSecondsSince2001(double seconds) {
    using namespace std::chrono;
    double sinceEpoch = seconds + referenceDateSince1970;
    double whole = std::trunc(sinceEpoch);
    auto time = Clock::time_point(duration_cast<Clock::duration>(std::chrono::seconds(static_cast<std::int64_t>(whole))));
    return time + duration_cast<Clock::duration>(duration<double>(sinceEpoch - whole));
}

} // namespace harbor
