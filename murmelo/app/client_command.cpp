/*
 * Runs one client subcommand from the command line. Help text goes to standard output with exit 0,
 * and a parse error ends through usageError. Otherwise the user folders and settings are opened
 * and the command runs with the terminal width. Its output is written before any failure is
 * reported, and a failed flush of standard output turns a success into exit code 1.
 */
#include "app/client_command.h"

#include "app/command_line.h"
#include "app/local_api_client.h"
#include "app/user_folders.h"

#include <QCoreApplication>

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace murmelo::app {

int runClientCommand(int argc, char** argv, const QStringList& arguments, const CommandBackends& backends) {
    cli::ParsedCommand parsed = cli::parseClientCommand(arguments);
    if (parsed.help) {
        std::fputs(parsed.help->toUtf8().constData(), stdout);
        return 0;
    }
    if (parsed.error)
        usageError(*parsed.error);
    UserFolders folders = userFoldersOrExit();
    QCoreApplication app(argc, argv);
    Settings settings = backends.openSettings(folders);
    struct winsize size {};
    // The column count is used only when stdout is a terminal and the size query succeeds; piped
    // or redirected output gets 0.
    int width = ::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    cli::Outcome outcome = cli::runClientCommand(*parsed.command, *settings.settings, 8766, width);
    std::fwrite(outcome.out.constData(), 1, static_cast<std::size_t>(outcome.out.size()), stdout);
    if (outcome.exitCode != 0)
        fail(outcome.error);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace murmelo::app
