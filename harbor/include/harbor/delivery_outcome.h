#pragma once

#include "harbor/errors.h"
#include "harbor/json.h"
#include "harbor/result.h"

#include <optional>
#include <string_view>

namespace harbor {

/// What one delivery did on the desktop. Travels as its raw value (the case name).
enum class DeliveryOutcome {
    copied,
    pasteRequested,
    copiedPasteUnavailable,
    copiedDelayed,
    uncertain,
};

std::string_view rawValue(DeliveryOutcome outcome);
/// Only an exact, case-sensitive raw value names an outcome.
std::optional<DeliveryOutcome> deliveryOutcome(std::string_view rawValue);
/// The text users see, for example "Copied · paste requested".
std::string_view title(DeliveryOutcome outcome);

/// The JSON form is the raw value as a string; any other string fails to read.
JSON toJSON(DeliveryOutcome outcome);
Result<DeliveryOutcome, JSONError> deliveryOutcomeFromJSON(const JSON& json);

} // namespace harbor
