/*
 * Escapes outside text and paths with harbor::text::printable before they reach standard error,
 * and ends the process with status 2 for a command-line mistake or 1 for a command that cannot go
 * on.
 */
#include "app/command_line.h"

#include "harbor/printable.h"

#include <cstdio>
#include <cstdlib>

namespace murmelo::app {

std::string shown(const QString& text) {
    return harbor::text::printable(text.toStdString());
}

std::string shown(const std::filesystem::path& path) {
    return harbor::text::printable(path.native());
}

void usageError(const QString& message) {
    std::fprintf(stderr, "murmelo: %s\n(try murmelo --help)\n", shown(message).c_str());
    std::exit(2);
}

void fail(const QString& message) {
    std::fprintf(stderr, "murmelo: %s\n", shown(message).c_str());
    std::exit(1);
}

} // namespace murmelo::app
