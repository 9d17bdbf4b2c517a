#pragma once

// A diagnostic aid for senders: how long after committing a dictation the relay accepted it or its receipt came
// back, as a short text. It sends nothing and changes nothing about delivery.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ferry {

/// Times one dictation at a time. A plain value without locking: a caller sharing one between threads guards it.
class DeliveryTiming {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    enum class Kind {
        queueAccepted, ///< the relay holds the dictation for the desktop
        receipt,       ///< the desktop's receipt arrived
    };

    struct Reading {
        Kind kind = Kind::receipt;
        double seconds = 0; ///< never negative

        /// Under a second "250 ms" (rounded, halves away from zero), else "12.3 s", whatever the C locale.
        std::string formatted() const;
        /// "queued in " + formatted for a queue acceptance; formatted alone for a receipt.
        std::string suffix() const;

        bool operator==(const Reading&) const = default;
    };

    DeliveryTiming() = default;

    /// Starts timing dictation `id` from `at`, forgetting any earlier one.
    void commit(std::string id, TimePoint at);

    /// The time from the commit to `at`; nothing when `id` is not the committed dictation (exact comparison) or
    /// `at` lies before the commit. The commit stays, so a queue acceptance and a later receipt are both measured
    /// from it.
    std::optional<Reading> observe(std::string_view id, Kind kind, TimePoint at) const;

private:
    std::optional<std::string> id_;
    std::optional<TimePoint> start_;
};

/// Where a sender keeps its user settings; only reading is needed here.
class DefaultsStore {
public:
    virtual ~DefaultsStore() = default;
    /// The Boolean stored under `key`, or nothing when there is none.
    virtual std::optional<bool> boolValue(std::string_view key) const = 0;
};

/// The switch under which the sending applications show timing texts.
class DeliveryDiagnostics {
public:
    DeliveryDiagnostics() = delete;

    static constexpr std::string_view key = "showDeliveryTiming";

    /// The store's value for `key`; a missing value reads as false.
    static bool isEnabled(const DefaultsStore& store);
};

} // namespace ferry
