#pragma once

#include "ferry/errors.h"
#include "harbor/bytes.h"
#include "harbor/result.h"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace ferry {

/// One complete HTTP request as callers build it.
struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    harbor::Bytes body;
    double timeout = 60.0; ///< the request's own timeout in seconds; the send deadline is what governs

    /// The value of a header, compared without regard to case; empty when absent.
    std::string header(std::string_view name) const;
};

struct HTTPResponse {
    harbor::Bytes body;
    std::int64_t status = 0;
};

/// One HTTP exchange under a deadline in seconds: any status is a success; failures are TransportError (or,
/// for injected functions, any Error). `stop` cancels: the call then ends promptly with URLError::cancelled.
/// Callable from any thread.
using Send = std::function<harbor::Result<HTTPResponse, Error>(const HTTPRequest& request, double deadline,
                                                               std::stop_token stop)>;

} // namespace ferry
