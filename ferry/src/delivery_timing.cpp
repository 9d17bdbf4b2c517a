#include "ferry/delivery_timing.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ratio>

namespace ferry {

void DeliveryTiming::commit(std::string id, TimePoint at) {
    id_ = std::move(id);
    start_ = at;
}

std::optional<DeliveryTiming::Reading> DeliveryTiming::observe(std::string_view id, Kind kind, TimePoint at) const {
    if (!id_ || *id_ != id)
        return std::nullopt;
    if (!start_ || at < *start_)
        return std::nullopt;
    using namespace std::chrono;
    auto elapsed = at - *start_;
    auto whole = duration_cast<seconds>(elapsed);
    // The fraction below a second in attoseconds fits 64 bits.
    auto fraction = duration_cast<duration<std::int64_t, std::atto>>(elapsed - whole);
    return Reading{kind, static_cast<double>(whole.count()) + static_cast<double>(fraction.count()) / 1e18};
}

std::string DeliveryTiming::Reading::formatted() const {
    // std::to_chars never consults the locale, so the decimal separator is always a point. Any double fits the
    // buffer in fixed notation (at most 309 digits before the point).
    std::array<char, 400> buffer{};
    std::to_chars_result written;
    std::string unit;
    if (seconds < 1.0) {
        auto ms = static_cast<std::int64_t>(std::round(seconds * 1000.0)); // std::round: halves away from zero
        written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), ms);
        unit = " ms";
    } else {
        // Correctly rounded, as "%.1f" rounds.
        written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds, std::chars_format::fixed, 1);
        unit = " s";
    }
    return std::string(buffer.data(), written.ptr) + unit;
}

std::string DeliveryTiming::Reading::suffix() const {
    return kind == Kind::queueAccepted ? "queued in " + formatted() : formatted();
}

bool DeliveryDiagnostics::isEnabled(const DefaultsStore& store) {
    return store.boolValue(key).value_or(false);
}

} // namespace ferry
