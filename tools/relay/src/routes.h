#pragma once

// The relay's paths: "/healthz" and "/v1/{installationID}/..." at the root of the service port.

#include <optional>
#include <string>
#include <string_view>

namespace relay {

enum class Call { healthz, messages, receipt, status, requests, currentRequest, claim, devices, connect };

struct Route {
    Call call = Call::healthz;
    std::string installationID;
    std::string id; ///< the message or request id of "messages/{id}/receipt" and "requests/{id}/claim", decoded

    bool operator==(const Route&) const = default;
};

/// The route of a request target (a query is ignored), or nothing for a path the relay does not serve.
std::optional<Route> parseRoute(std::string_view target);

/// The one method a call takes: "GET" or "POST".
const char* methodOf(Call call);

} // namespace relay
