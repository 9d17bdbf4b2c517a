/*
 * Implements the relay subcommand in two layers. The murmelo::cli functions parse the arguments,
 * describe the address in force and apply a change to a QSettings object, returning text and an
 * exit code without printing or exiting. murmelo::app::runRelayCommand prints help or a usage
 * error, reads the environment and folders, opens the settings, and supplies the callback that
 * sends relayChangedLine to a running receiver. A change is written to the settings before the
 * receiver is told, so it only ever hears of a stored change.
 */
#include "app/relay_command.h"

#include "app/command_line.h"
#include "app/instance_channel.h"
#include "app/relay_address.h"
#include "app/user_folders.h"
#include "harbor/printable.h"

#include <QCoreApplication>

#include <cstdio>

namespace murmelo::cli {

namespace {

// Printed as is for --help or -h; the rules it names for an address (https, a host, no user name)
// match what cloudURLOrExit in relay_address.cpp checks for MURMELO_CLOUD_URL.
constexpr const char* relayUsage = R"(Usage: murmelo relay [URL | --clear]

Shows, sets or removes the relay through which devices reach this computer when they cannot reach it on the
local network. The relay is one you run yourself: murmelo-relay (docs/relay.md, "man murmelo-relay").

  murmelo relay          print the address in force and where it comes from: the settings, MURMELO_CLOUD_URL
                         (which overrides the settings for the programs started with it), the one built into
                         this package, or "not set"
  murmelo relay URL      store URL (https, a host, no user name) as the relay address. A running Murmelo
                         connects to it at once and its pairing code carries it; devices use the old relay
                         until they scan the new code (murmelo pairing qr). An address that breaks a rule is
                         not stored: the rule is printed and the exit status is 2.
  murmelo relay --clear  remove the stored address: nothing goes to any relay, and devices send on the local
                         network only

The address is kept as cloudURL in $XDG_CONFIG_HOME/Murmelo/Murmelo.ini; the field "Relay address" in
Murmelo's Settings shows and sets the same one.
)";

// Outside data (what a file or an argument held) in a line of ours: escaped, so that it stays one line.
QString shown(const QString& text) {
    return QString::fromStdString(harbor::text::printable(text.toStdString()));
}

// Each text becomes one UTF-8 line ending in '\n'; an empty list gives an empty array.
QByteArray lines(const QStringList& texts) {
    QByteArray out;
    for (const QString& text : texts)
        out += text.toUtf8() + '\n';
    return out;
}

} // namespace

ParsedRelayCommand parseRelayCommand(const QStringList& arguments) {
    ParsedRelayCommand parsed;
    // Help wins over every other check: "relay a b --help" prints the help, not the error for two
    // arguments.
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        parsed.help = QString::fromUtf8(relayUsage);
        return parsed;
    }
    if (arguments.isEmpty()) {
        parsed.command = RelayCommand{RelayCommand::Kind::show, {}};
    } else if (arguments.size() > 1) {
        parsed.error = QStringLiteral("give one address, or --clear: murmelo relay [URL | --clear]");
    } else if (arguments[0] == QStringLiteral("--clear")) {
        parsed.command = RelayCommand{RelayCommand::Kind::clear, {}};
    } else if (arguments[0].startsWith(QLatin1Char('-'))) {
        parsed.error = QStringLiteral("unknown option \"") + arguments[0] + QStringLiteral("\" for murmelo relay");
    } else {
        parsed.command = RelayCommand{RelayCommand::Kind::set, arguments[0]};
    }
    return parsed;
}

// The stored address is read again here, apart from inForce, so that one refused by
// relayAddressProblem can still be named. That note is added only when the built-in address or
// none is in force; under MURMELO_CLOUD_URL the stored text is named without its problem.
QString describeRelay(const RelayAddress& inForce, const QSettings& settings) {
    std::optional<QString> stored = storedRelayAddress(settings);
    QString ignored;
    if (stored) {
        if (auto problem = relayAddressProblem(*stored))
            ignored =
                QStringLiteral("; the settings hold \"") + shown(*stored) + QStringLiteral("\", not used: ") + *problem;
    }
    switch (inForce.source) {
    case RelayAddress::Source::setting:
        return shown(inForce.url) + QStringLiteral(" (from the settings)");
    case RelayAddress::Source::override:
        return shown(inForce.url) +
               QStringLiteral(" (from MURMELO_CLOUD_URL, which overrides the settings; they hold ") +
               (stored ? shown(*stored) : QStringLiteral("none")) + QLatin1Char(')');
    case RelayAddress::Source::builtIn:
        return shown(inForce.url) + QStringLiteral(" (built in; no address is stored") + ignored + QLatin1Char(')');
    case RelayAddress::Source::notSet:
        break;
    }
    return QStringLiteral("not set: nothing goes to a relay, devices send on the local network only") + ignored;
}

QString runningRelayAnswer(const RelayAddress& inForce) {
    switch (inForce.source) {
    case RelayAddress::Source::override:
        return QStringLiteral("The running Murmelo keeps ") + inForce.url +
               QStringLiteral(" from MURMELO_CLOUD_URL until it stops.");
    case RelayAddress::Source::notSet:
        return QStringLiteral("The running Murmelo uses no relay now.");
    case RelayAddress::Source::setting:
    case RelayAddress::Source::builtIn:
        break;
    }
    return QStringLiteral("The running Murmelo now uses ") + inForce.url + QLatin1Char('.');
}

// show only reads and never calls tellRunning. For set and clear the settings are written first,
// and the receiver is told only after that succeeds, so a failed write returns with no standard
// output and nothing sent.
RelayOutcome applyRelayCommand(const RelayCommand& command, QSettings& settings, const RelaySources& sources,
                               const std::function<std::optional<QString>()>& tellRunning) {
    RelayOutcome outcome;
    if (command.kind == RelayCommand::Kind::show) {
        outcome.out = lines({describeRelay(relayAddressInForce(settings, sources), settings)});
        return outcome;
    }
    QStringList out;
    if (command.kind == RelayCommand::Kind::set) {
        auto stored = storeRelayAddress(settings, command.url);
        if (!stored) {
            // A rule broken is the caller's mistake (2); a file that cannot be written is not (1).
            bool broken = relayAddressProblem(command.url.trimmed()).has_value();
            outcome.exitCode = broken ? 2 : 1;
            outcome.error = broken ? QStringLiteral("the relay address \"") + command.url +
                                         QStringLiteral("\" cannot be used: ") + stored.error()
                                   : stored.error();
            return outcome;
        }
        out << QStringLiteral("Relay address stored: ") + shown(*stored);
    } else {
        if (auto cleared = clearRelayAddress(settings); !cleared) {
            outcome.exitCode = 1;
            outcome.error = cleared.error();
            return outcome;
        }
        out << QStringLiteral("Relay address removed: nothing goes to a relay, devices send on the local network "
                              "only.");
    }
    // An empty tellRunning counts as no receiver; either way, exactly one line follows the
    // stored-or-removed line.
    if (std::optional<QString> answer = tellRunning ? tellRunning() : std::nullopt)
        out << shown(*answer);
    else
        out << QStringLiteral("Murmelo takes it up when it next starts.");
    if (sources.override)
        out << QStringLiteral("MURMELO_CLOUD_URL (") + shown(*sources.override) +
                   QStringLiteral(") still overrides it for the programs started with it.");
    out << QStringLiteral("Devices use the old relay until they scan the new code (murmelo pairing qr).");
    outcome.out = lines(out);
    return outcome;
}

} // namespace murmelo::cli

namespace murmelo::app {

// --help and argument errors are dealt with before the environment, the folders or the Qt
// application are touched, so they need none of them. The QCoreApplication is made before the
// settings are opened and lives until the function returns.
int runRelayCommand(int argc, char** argv, const QStringList& arguments, const QString& builtInCloudURL,
                    const CommandBackends& backends) {
    cli::ParsedRelayCommand parsed = cli::parseRelayCommand(arguments.mid(1));
    if (parsed.help) {
        std::fputs(parsed.help->toUtf8().constData(), stdout);
        return 0;
    }
    // usageError ends the process here; with neither help nor error set, the parser has set
    // command, which is dereferenced below.
    if (parsed.error)
        usageError(*parsed.error);
    RelaySources sources = relaySourcesOrExit(builtInCloudURL);
    UserFolders folders = userFoldersOrExit();
    QCoreApplication app(argc, argv);
    Settings settings = backends.openSettings(folders);
    // The running receiver reads the file again when told; one that runs no socket, or an older one, takes the
    // address up when it next starts.
    auto tellRunning = []() -> std::optional<QString> {
        auto path = instanceSocketPath();
        if (!path)
            return std::nullopt;
        HandOver handed = handToRunningInstance(*path, QString::fromLatin1(cli::relayChangedLine));
        switch (handed.kind) {
        case HandOver::Kind::answered:
            return handed.answer;
        case HandOver::Kind::failed:
            // The address is already stored when this runs, so a receiver that failed to answer
            // still gets it at its next start; handed.answer carries the reason.
            return QStringLiteral("The running Murmelo did not answer (") + handed.answer +
                   QStringLiteral("); it takes the address up when it next starts.");
        case HandOver::Kind::noInstance:
            break;
        }
        return std::nullopt;
    };
    cli::RelayOutcome outcome = cli::applyRelayCommand(*parsed.command, *settings.settings, sources, tellRunning);
    std::fwrite(outcome.out.constData(), 1, static_cast<std::size_t>(outcome.out.size()), stdout);
    // Standard output has already been written, and it is empty on failure; the error is escaped
    // before it goes to standard error.
    if (outcome.exitCode == 2) {
        // The rule it breaks says it all; the usage would only bury it.
        std::fprintf(stderr, "murmelo: %s\n", shown(outcome.error).c_str());
        return 2;
    }
    if (outcome.exitCode != 0)
        fail(outcome.error);
    // A successful run still exits 1 when standard output cannot be flushed, for example on a full
    // disk or a closed pipe.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace murmelo::app
