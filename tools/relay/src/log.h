#pragma once

// The relay's standard error: one line per event, never a token, a payload or an id.

#include <string_view>

namespace relay {

/// Writes "murmelo-relay: TEXT" and a line break, then flushes.
void logLine(std::string_view text);

} // namespace relay
