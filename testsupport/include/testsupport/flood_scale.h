#pragma once

// The flood tests send a short flood by default, enough to show that the limits hold; scripts/robustness runs
// them again with MURMELO_FLOOD_SCALE=N, N times the connections, posts or frames, to show that they still
// hold when the flood lasts. The limits themselves never scale: what is checked stays the same.

#include <cstdlib>
#include <string>

namespace testsupport {

inline int floodScale() {
    const char* text = std::getenv("MURMELO_FLOOD_SCALE");
    if (!text || !*text)
        return 1;
    char* end = nullptr;
    long scale = std::strtol(text, &end, 10);
    if (*end != '\0' || scale < 1)
        return 1;
    return static_cast<int>(scale > 100 ? 100 : scale);
}

} // namespace testsupport
