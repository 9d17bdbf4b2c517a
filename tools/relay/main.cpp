// murmelo-relay: the cloud relay between the devices and the desktop. See docs/relay.md.

#include "config.h"
#include "log.h"
#include "server.h"

#include <boost/system/system_error.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = relay::parseArguments(arguments);
    if (std::holds_alternative<relay::HelpRequested>(parsed)) {
        std::fputs(relay::usageText, stdout);
        return 0;
    }
    if (auto* error = std::get_if<relay::UsageError>(&parsed)) {
        relay::logLine(error->message);
        return 2;
    }
    auto& config = std::get<relay::Config>(parsed);
    // From the environment, where ps does not show it; a password in the URL is taken first.
    if (const char* password = std::getenv("MURMELO_RELAY_REDIS_PASSWORD");
        config.redis && config.redis->password.empty() && password && *password)
        config.redis->password = password;
    // OpenSSL writes to sockets itself; a peer that went away must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        relay::Server server(std::get<relay::Config>(std::move(parsed)));
        server.run();
    } catch (const relay::CertificateError& error) {
        relay::logLine(error.what());
        return 2;
    } catch (const boost::system::system_error& error) {
        relay::logLine(std::string("cannot serve: ") + error.what());
        return 1;
    } catch (const std::exception& error) {
        relay::logLine(std::string("stopped after an error: ") + error.what());
        return 1;
    }
    relay::logLine("stopped");
    return 0;
}
