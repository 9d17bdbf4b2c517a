// Fuzzes the local API's head reader: the first code that reads what a caller on this computer sends to port 8766.
//
// The input is taken as everything received on one connection. Where a head is found it is parsed, its target
// read and its token checked, and the results are judged here against the rules they must keep; a break traps.

#include "engine/local_api_head.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace murmelo::local_api;

const std::string token(64, 'a');

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view received(reinterpret_cast<const char*>(data), size);
    auto end = headEnd(received);
    if (!end)
        return 0;
    check(*end + 4 <= received.size() && received.substr(*end, 4) == "\r\n\r\n");
    std::string_view head = received.substr(0, *end);
    check(head.find("\r\n\r\n") == std::string_view::npos);

    RequestHead parsed = parseHead(head);
    if (parsed.hasRequestLine) {
        check(!parsed.method.empty() && !parsed.target.empty());
        check(parsed.method.find(' ') == std::string::npos && parsed.target.find(' ') == std::string::npos);
    }
    if (parsed.authorization) {
        check(parsed.authorization->find("\r\n") == std::string::npos);
        // Accepted only for exactly the scheme and the token.
        check(authorizes(parsed.authorization, token) == (*parsed.authorization == "Bearer " + token));
    }
    check(!authorizes(parsed.authorization, ""));

    Target target = parseTarget(parsed.target);
    if (!target.path.empty())
        check(target.path.front() == '/');
    for (const char* name : {"limit", "q"}) {
        auto found = target.query.find(name);
        int limit =
            listLimit(found == target.query.end() ? std::nullopt : std::optional<std::string>(found->second), 50, 500);
        check(limit >= 0 && limit <= 500);
    }
    if (isUUIDText(target.path))
        check(target.path.size() == 36);
    return 0;
}
