/*
 * Maps each delivery outcome to its stored raw name and a display title through one table, and
 * reads the raw name back.
 */
#include "harbor/delivery_outcome.h"

#include <array>
#include <utility>

namespace harbor {

namespace {
struct Description {
    DeliveryOutcome outcome;
    std::string_view rawValue;
    std::string_view title;
};
// Rows must stay in the enum's order, because rawValue and title index the array by the outcome's
// underlying value.
constexpr std::array<Description, 5> descriptions{{
    {DeliveryOutcome::copied, "copied", "Copied to computer"},
    {DeliveryOutcome::pasteRequested, "pasteRequested", "Copied \u00b7 paste requested"},
    {DeliveryOutcome::copiedPasteUnavailable, "copiedPasteUnavailable", "Copied \u00b7 paste unavailable"},
    {DeliveryOutcome::copiedDelayed, "copiedDelayed", "Copied \u00b7 paste skipped"},
    {DeliveryOutcome::uncertain, "uncertain", "Check computer \u00b7 delivery uncertain"},
}};
} // namespace

std::string_view rawValue(DeliveryOutcome outcome) { return descriptions[static_cast<std::size_t>(outcome)].rawValue; }

std::string_view title(DeliveryOutcome outcome) { return descriptions[static_cast<std::size_t>(outcome)].title; }

// Exact, case-sensitive match against the raw names by linear search; anything else gives nothing.
std::optional<DeliveryOutcome> deliveryOutcome(std::string_view raw) {
    for (const auto& description : descriptions)
        if (description.rawValue == raw)
            return description.outcome;
    return std::nullopt;
}

JSON toJSON(DeliveryOutcome outcome) { return std::string(rawValue(outcome)); }

// A non-string or unknown name fails, so a journal holding an outcome this table lacks does not
// load.
Result<DeliveryOutcome, JSONError> deliveryOutcomeFromJSON(const JSON& json) {
    if (!json.is_string())
        return fail(json::readingError("an outcome is not a string"));
    auto outcome = deliveryOutcome(json.get_ref<const std::string&>());
    if (!outcome)
        return fail(json::readingError("unknown outcome"));
    return *outcome;
}

} // namespace harbor
