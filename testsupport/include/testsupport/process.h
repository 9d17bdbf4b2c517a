#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exitCode = -1; ///< the exit status, or 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

/// Runs `program` with `arguments`, writes `input` to its standard input and closes it, collects both outputs
/// and waits for it to end.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input = {});

} // namespace testsupport
