/*
 * Writes one prefixed line to standard error per call, flushing so it appears at once.
 */
#include "log.h"

#include <cstdio>
#include <string>

namespace relay {

void logLine(std::string_view text) {
    std::string line = "murmelo-relay: ";
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace relay
