#include "app/open_url_command.h"

#include "app/command_line.h"

#include <cstdio>
#include <cstdlib>

namespace murmelo::app {

const char* const openURLUsage = R"(Usage: murmelo voxrelay://request

Asks the Watch to start dictating. The running Murmelo of this user (found through the socket murmelo.instance in
$XDG_RUNTIME_DIR) asks the relay, and this prints the request's status, for example "Asking your Watch…" or
"Needs the cloud connection". With no Murmelo running, this one starts as "murmelo --headless" would, asks once
the cloud is connected (or after 10 s, whatever the connection), and goes on running.

The desktop opens voxrelay://request links with this command. Any other voxrelay: URL is refused (exit 2).
)";

void finishHandOver(const HandOver& handed) {
    if (handed.kind == HandOver::Kind::failed)
        fail(handed.answer);
    if (!handed.answer.isEmpty())
        std::printf("%s\n", shown(handed.answer).c_str());
    // Exits 1 when standard output could not be flushed, so an answer that never reached the
    // reader is not reported as success.
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

void handURLToRunningInstance(const QStringList& arguments) {
    if (arguments.size() != 1)
        usageError(QStringLiteral("give the URL alone: murmelo voxrelay://request"));
    if (!isAskWatchURL(arguments[0]))
        usageError(QStringLiteral("\"") + arguments[0] +
                   QStringLiteral("\" is not understood; only voxrelay://request is"));
    // Without a socket path no running instance can be reached, so this returns as if none ran.
    if (auto path = instanceSocketPath()) {
        HandOver handed = handToRunningInstance(*path, arguments[0]);
        if (handed.kind != HandOver::Kind::noInstance)
            finishHandOver(handed);
    }
}

} // namespace murmelo::app
