#pragma once

// "murmelo relay": shows which relay this desktop uses and where that comes from, stores a new address or removes
// it, and tells a running receiver to take the change up at once.

#include "app/command_backends.h"
#include "engine/relay_address.h"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace murmelo::cli {

/// The line a running receiver gets over the instance socket after the stored address changed.
inline constexpr const char* relayChangedLine = "relay-changed";

struct RelayCommand {
    enum class Kind { show, set, clear };
    Kind kind = Kind::show;
    QString url; ///< for set, as given
};

/// What the arguments after "relay" ask for: a command, the help text (exit 0), or a usage error (exit 2).
struct ParsedRelayCommand {
    std::optional<RelayCommand> command;
    std::optional<QString> help;
    std::optional<QString> error;
};
ParsedRelayCommand parseRelayCommand(const QStringList& arguments);

/// One line: the address in force (or "not set") and where it comes from; a stored address that is not used
/// because it breaks a rule is named with the rule.
QString describeRelay(const RelayAddress& inForce, const QSettings& settings);

/// What a running receiver answers after taking up a change; the command escapes it when it prints it.
QString runningRelayAnswer(const RelayAddress& inForce);

struct RelayOutcome {
    int exitCode = 0;
    QByteArray out; ///< for standard output
    QString error;  ///< one line for standard error, when the command failed; outside data in it not yet escaped
};

/// Runs the command against the settings. `tellRunning` hands the change to a running receiver and returns its
/// answer, or nothing when none runs. Exits 2 for an address that breaks a rule (naming it; nothing is written),
/// 1 when the settings file cannot be written.
RelayOutcome applyRelayCommand(const RelayCommand& command, QSettings& settings, const RelaySources& sources,
                               const std::function<std::optional<QString>()>& tellRunning);

} // namespace murmelo::cli

namespace murmelo::app {

/// `murmelo relay [URL | --clear]`, told to the running receiver through the instance socket. `builtInCloudURL`
/// as for the receiver. Returns the exit status; exits itself on a mistake.
int runRelayCommand(int argc, char** argv, const QStringList& arguments, const QString& builtInCloudURL,
                    const CommandBackends& backends);

} // namespace murmelo::app
