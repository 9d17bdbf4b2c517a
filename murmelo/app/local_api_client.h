#pragma once

// The command line's side of the local API: "murmelo token", "murmelo notes …" and "murmelo dictate". The notes
// commands are clients of a running receiver over 127.0.0.1, with the token from this user's settings; they never
// open the notes store themselves, which belongs to the receiver while it runs.

#include <QJsonObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <optional>

namespace murmelo::cli {

struct ClientCommand {
    enum class Kind { token, list, latest, remove, dictate };
    Kind kind = Kind::list;
    std::optional<int> limit;
    std::optional<QString> search;
    QString id; ///< for remove
    bool json = false;
};

/// What the arguments ask for: a command, a help text to print (exit 0), or a usage error (exit 2).
struct ParsedCommand {
    std::optional<ClientCommand> command;
    std::optional<QString> help;
    std::optional<QString> error;
};

/// True for the first words this file handles: "token", "notes" and "dictate".
bool isClientCommand(const QString& first);
/// `arguments` without the program name, starting with the command word.
ParsedCommand parseClientCommand(const QStringList& arguments);

/// The method and request target that carry a command (not for `token`).
struct APIRequest {
    QByteArray method;
    QByteArray target;
};
APIRequest requestFor(const ClientCommand& command);

/// One note as one line: local date and time, status, text, cut with "…" to `width` terminal columns (0: not
/// cut). Line breaks and other control characters in the text become spaces, so that a note can neither break
/// the line nor send the terminal commands.
QString noteLine(const QJsonObject& note, int width);

struct Outcome {
    int exitCode = 0;
    QByteArray out; ///< for standard output
    QString error;  ///< one line for standard error, when the command failed
};

/// Runs the command. `width` as for noteLine. Errors: no receiver answers on the port, the receiver refused the
/// token, an unknown note, asking a device unavailable, or a reply that cannot be read; each exits 1.
Outcome runClientCommand(const ClientCommand& command, QSettings& settings, quint16 port, int width);

} // namespace murmelo::cli
