/*
 * Turns an HTTP request target into a Route naming the call, the installation and an optional id,
 * and gives the HTTP method each call expects. parseRoute splits the path into percent-decoded
 * segments and matches them by count and keyword; methodOf lets the caller check the method
 * against the matched call.
 */
#include "routes.h"

#include "wire.h"

#include <vector>

namespace relay {

std::optional<Route> parseRoute(std::string_view target) {
    // The query string is dropped, so "/v1/abc/status?x=1" routes as "/v1/abc/status".
    if (auto query = target.find('?'); query != std::string_view::npos)
        target = target.substr(0, query);
    if (target == "/healthz")
        return Route{Call::healthz, {}, {}};
    if (!target.starts_with("/v1/"))
        return std::nullopt;
    target.remove_prefix(4);

    std::vector<std::string> segments;
    // Splits on '/' and decodes each piece. An empty segment, as in "a//b" or a trailing slash, or
    // one that fails to decode rejects the whole target.
    while (true) {
        auto slash = target.find('/');
        auto decoded = percentDecoded(target.substr(0, slash));
        if (!decoded || decoded->empty())
            return std::nullopt;
        segments.push_back(std::move(*decoded));
        if (slash == std::string_view::npos)
            break;
        target.remove_prefix(slash + 1);
    }
    // The first segment is always the installation id, so at least one more segment must follow
    // it.
    if (segments.size() < 2)
        return std::nullopt;
    Route route;
    route.installationID = segments[0];
    const std::string& first = segments[1];
    if (segments.size() == 2) {
        if (first == "messages")
            route.call = Call::messages;
        else if (first == "status")
            route.call = Call::status;
        else if (first == "requests")
            route.call = Call::requests;
        else if (first == "devices")
            route.call = Call::devices;
        else if (first == "connect")
            route.call = Call::connect;
        else
            return std::nullopt;
        return route;
    }
    if (segments.size() == 3 && first == "requests" && segments[2] == "current") {
        route.call = Call::currentRequest;
        return route;
    }
    // For "/v1/abc/messages/m1/receipt" the id is "m1".
    if (segments.size() == 4 && first == "messages" && segments[3] == "receipt") {
        route.call = Call::receipt;
        route.id = segments[2];
        return route;
    }
    if (segments.size() == 4 && first == "requests" && segments[3] == "claim") {
        route.call = Call::claim;
        route.id = segments[2];
        return route;
    }
    return std::nullopt;
}

const char* methodOf(Call call) {
    switch (call) {
    case Call::messages:
    case Call::requests:
    case Call::claim:
    case Call::devices:
        return "POST";
    case Call::healthz:
    case Call::receipt:
    case Call::status:
    case Call::currentRequest:
    case Call::connect:
        return "GET";
    }
    // Reached only for a value outside the listed enumerators, since every case returns.
    return "GET";
}

} // namespace relay
