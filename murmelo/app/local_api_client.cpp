/*
 * Turns the arguments of the token, notes and dictate commands into a ClientCommand, maps that
 * command to a method and path of the local API, and performs the request itself over a TCP socket
 * on 127.0.0.1. parseClientCommand comes first and reports help or a usage error without touching
 * the network. runClientCommand then reads the token from the settings and sends one HTTP/1.1
 * request carrying it as a bearer. It waits for the receiver to close the connection, and turns
 * the status and JSON body into the Outcome's output, error text and exit code. noteLine shapes
 * each note into one aligned row.
 */
#include "app/local_api_client.h"

#include "engine/local_api.h"
#include "engine/local_api_head.h"
#include "harbor/printable.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QUrl>

namespace murmelo::cli {

namespace {

// Each help text is returned in place of a command when its word comes with --help or -h.
const QString tokenHelp = QStringLiteral(R"(Usage: murmelo token

Prints the local API's token, the secret that launchers and scripts send (as "Authorization: Bearer TOKEN") to
reach the notes on 127.0.0.1:8766. It is made the first time it is needed and never changes. Keep it secret.
)");

const QString notesHelp = QStringLiteral(R"(Usage:
  murmelo notes [list] [--limit N] [--search TEXT] [--json]
  murmelo notes latest [--json]
  murmelo notes delete ID [--json]

Asks the running Murmelo (the desktop application or murmelo --headless) for its notes through the local
API on 127.0.0.1:8766.

  list            the notes, newest first, one a line: date, status and text, cut to the terminal's width.
                  --limit N: at most N notes (default 50, at most 500). --search TEXT: only notes whose text
                  contains TEXT, ignoring case.
  latest          the newest note.
  delete ID       removes the note with this id (the upper-case id that --json shows) from the list.
  --json          prints the API's JSON reply as it came.
)");

const QString dictateHelp = QStringLiteral(R"(Usage: murmelo dictate [--json]

Asks your paired device, through the running receiver, to start dictating, and prints the request's status.
)");

// Wraps in double quotes with no escaping; the result goes into usage messages.
QString quoted(const QString& text) {
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// A ParsedCommand carrying only the error, with neither help nor command set.
ParsedCommand usage(const QString& message) {
    ParsedCommand parsed;
    parsed.error = message;
    return parsed;
}

struct HTTPReply {
    int status = 0;
    QByteArray body;
};

} // namespace

bool isClientCommand(const QString& first) {
    return first == QStringLiteral("token") || first == QStringLiteral("notes") || first == QStringLiteral("dictate");
}

// The first word picks the command and its help. The rest is then checked word by word, and the
// first mistake ends parsing with a usage message.
ParsedCommand parseClientCommand(const QStringList& arguments) {
    ParsedCommand parsed;
    if (arguments.isEmpty() || !isClientCommand(arguments[0]))
        return usage(QStringLiteral("unknown command"));
    const QString& word = arguments[0];
    const QString& help = word == QStringLiteral("token")   ? tokenHelp
                          : word == QStringLiteral("notes") ? notesHelp
                                                            : dictateHelp;
    // Checked before anything else, wherever it stands, so "notes delete --help" prints help
    // instead of asking for an id.
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        parsed.help = help;
        return parsed;
    }
    ClientCommand command;
    QStringList rest = arguments.mid(1);
    if (word == QStringLiteral("token")) {
        if (!rest.isEmpty())
            return usage(QStringLiteral("\"token\" takes no arguments, not ") + quoted(rest[0]));
        command.kind = ClientCommand::Kind::token;
        parsed.command = command;
        return parsed;
    }
    if (word == QStringLiteral("dictate")) {
        // --json may repeat; any other word is refused.
        for (const QString& argument : rest) {
            if (argument != QStringLiteral("--json"))
                return usage(QStringLiteral("\"dictate\" takes only --json, not ") + quoted(argument));
            command.json = true;
        }
        command.kind = ClientCommand::Kind::dictate;
        parsed.command = command;
        return parsed;
    }

    // With no action word, "notes" alone lists.
    command.kind = ClientCommand::Kind::list;
    std::optional<QString> action;
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QString& argument = rest[i];
        if (argument == QStringLiteral("--json")) {
            command.json = true;
        } else if (argument == QStringLiteral("--limit") || argument == QStringLiteral("--search")) {
            // The next word is taken as the value even when it starts with '-': "--search --json"
            // searches for the text "--json".
            if (i + 1 >= rest.size())
                return usage(argument + QStringLiteral(" needs a value"));
            const QString& value = rest[++i];
            if (argument == QStringLiteral("--limit")) {
                bool ok = false;
                int limit = value.toInt(&ok);
                // 0 is accepted; a negative or non-numeric value is refused.
                if (!ok || limit < 0)
                    return usage(QStringLiteral("--limit needs a whole number of 0 or more, not ") + quoted(value));
                command.limit = limit;
            } else {
                command.search = value;
            }
        } else if (argument.startsWith(QLatin1Char('-'))) {
            return usage(QStringLiteral("unknown option ") + quoted(argument));
        } else if (!action) {
            action = argument;
            if (argument == QStringLiteral("list")) {
                command.kind = ClientCommand::Kind::list;
            } else if (argument == QStringLiteral("latest")) {
                command.kind = ClientCommand::Kind::latest;
            } else if (argument == QStringLiteral("delete")) {
                command.kind = ClientCommand::Kind::remove;
                // delete takes the following word as the id, and that id must pass
                // local_api::isUUIDText.
                if (i + 1 >= rest.size())
                    return usage(QStringLiteral("\"notes delete\" needs the note's id"));
                command.id = rest[++i];
                if (!local_api::isUUIDText(command.id.toStdString()))
                    return usage(quoted(command.id) +
                                 QStringLiteral(" is not a note id (like 3F2504E0-4F89-11D3-9A0C-0305E82C3301)"));
            } else {
                return usage(QStringLiteral("unknown notes command ") + quoted(argument) +
                             QStringLiteral(" (list, latest or delete)"));
            }
        } else {
            return usage(QStringLiteral("unexpected argument ") + quoted(argument));
        }
    }
    // Checked after the loop, so order does not matter: "notes --limit 5 latest" is refused as
    // well.
    if (command.kind != ClientCommand::Kind::list && (command.limit || command.search))
        return usage(QStringLiteral("--limit and --search go with \"notes list\" only"));
    parsed.command = command;
    return parsed;
}

// For list, only the options given become query parameters. With limit 10 and search "a b", the
// target is /v1/notes?limit=10&q=a%20b.
APIRequest requestFor(const ClientCommand& command) {
    switch (command.kind) {
    case ClientCommand::Kind::list: {
        QByteArray target = "/v1/notes";
        QByteArrayList query;
        if (command.limit)
            query.append("limit=" + QByteArray::number(*command.limit));
        if (command.search)
            query.append("q=" + QUrl::toPercentEncoding(*command.search));
        if (!query.isEmpty())
            target += "?" + query.join('&');
        return {"GET", target};
    }
    case ClientCommand::Kind::latest:
        return {"GET", "/v1/notes/latest"};
    case ClientCommand::Kind::remove:
        // The id is upper-cased for the path, matching the upper-case ids that --json shows.
        return {"POST", "/v1/notes/" + command.id.toUpper().toLatin1() + "/delete"};
    case ClientCommand::Kind::dictate:
        return {"POST", "/v1/dictate"};
    case ClientCommand::Kind::token:
        // token needs no request; the caller answers it without the network, so an empty
        // APIRequest comes back.
        break;
    }
    return {};
}

QString noteLine(const QJsonObject& note, int width) {
    // A missing or unreadable date gets a placeholder of 16 characters, the width of "yyyy-MM-dd
    // HH:mm", keeping the columns aligned.
    QDateTime created = QDateTime::fromString(note.value(QStringLiteral("createdAt")).toString(), Qt::ISODate);
    QString date = created.isValid() ? created.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                     : QStringLiteral("(no date)       ");
    QString status = note.value(QStringLiteral("status")).toString();
    // As wide as the longest status, "Waiting for computer", so that the texts start in one column.
    QString prefix = date + QStringLiteral("  ") + status.leftJustified(20) + QStringLiteral("  ");
    QString line = prefix + note.value(QStringLiteral("text")).toString();
    // The whole row is handed to harbor::text::fitted with the terminal width.
    return QString::fromStdString(harbor::text::fitted(line.toStdString(), width));
}

Outcome runClientCommand(const ClientCommand& command, QSettings& settings, quint16 port, int width) {
    Outcome outcome;
    // The token is read first, since the token command prints only it and every other command
    // sends it.
    QString token = localAPIToken(settings);
    if (command.kind == ClientCommand::Kind::token) {
        outcome.out = token.toLatin1() + "\n";
        return outcome;
    }
    // Sets exit code 1 and the message, and returns a copy of outcome for the caller to return.
    auto fail = [&](const QString& message) {
        outcome.exitCode = 1;
        outcome.error = message;
        return outcome;
    };

    APIRequest request = requestFor(command);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!socket.waitForConnected(5000)) {
        // A refused connection means nothing listens on the port and is reported as no receiver
        // running; other errors carry the socket's own text.
        if (socket.error() == QAbstractSocket::ConnectionRefusedError)
            return fail(QStringLiteral("no receiver is running (nothing answers on 127.0.0.1:") +
                        QString::number(port) + QStringLiteral("); start one with \"murmelo --headless\""));
        return fail(QStringLiteral("cannot reach the receiver on 127.0.0.1:") + QString::number(port) +
                    QStringLiteral(": ") + socket.errorString());
    }
    // One raw HTTP/1.1 request with Connection: close, so the end of the reply is the receiver
    // closing the socket.
    socket.write(request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                 "\r\nAuthorization: Bearer " + token.toLatin1() + "\r\nConnection: close\r\n\r\n");
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    // The receiver closes the connection after its reply.
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 15000) {
        socket.waitForReadyRead(500);
        received += socket.readAll();
    }
    // Picks up bytes that arrived together with the close.
    received += socket.readAll();
    qsizetype end = received.indexOf("\r\n\r\n");
    // A reply needs a status line and the blank line that ends the headers; empty means the
    // receiver closed without writing.
    if (!received.startsWith("HTTP/1.1 ") || end < 0)
        return fail(received.isEmpty() ? QStringLiteral("the receiver closed the connection without answering")
                                       : QStringLiteral("the receiver's answer cannot be read"));
    // The three digits after "HTTP/1.1 " are the status, so "HTTP/1.1 200 OK" gives 200. The body
    // is everything after the blank line.
    HTTPReply reply{received.mid(9, 3).toInt(), received.mid(end + 4)};
    // 401 names the settings file the token came from.
    if (reply.status == 401)
        return fail(QStringLiteral("the receiver refused the token from ") + settings.fileName() +
                    QStringLiteral(" (does it run with other settings?)"));
    // 404 and 503 have their own messages only for delete and dictate; for other commands they
    // fall to the generic status message.
    if (reply.status == 404 && command.kind == ClientCommand::Kind::remove)
        return fail(QStringLiteral("there is no note with the id ") + command.id.toUpper());
    if (reply.status == 503 && command.kind == ClientCommand::Kind::dictate)
        return fail(QStringLiteral("this receiver cannot ask your device to dictate"));
    if (reply.status != 200)
        return fail(QStringLiteral("the receiver answered with status ") + QString::number(reply.status));
    QJsonParseError parseError{};
    QJsonDocument document = QJsonDocument::fromJson(reply.body, &parseError);
    // The body must parse as a JSON object even with --json, which then prints it unchanged.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return fail(QStringLiteral("the receiver's answer is not JSON: ") + parseError.errorString());
    if (command.json) {
        outcome.out = reply.body + "\n";
        return outcome;
    }
    QJsonObject object = document.object();
    QString text;
    switch (command.kind) {
    case ClientCommand::Kind::list: {
        const QJsonArray notes = object.value(QStringLiteral("notes")).toArray();
        for (const QJsonValue& note : notes)
            text += noteLine(note.toObject(), width) + QLatin1Char('\n');
        // An empty array prints "No notes." in place of the rows.
        if (notes.isEmpty())
            text = QStringLiteral("No notes.\n");
        break;
    }
    case ClientCommand::Kind::latest:
        // latest prints "No notes." when the reply's "note" is not an object.
        text = object.value(QStringLiteral("note")).isObject()
                   ? noteLine(object.value(QStringLiteral("note")).toObject(), width) + QLatin1Char('\n')
                   : QStringLiteral("No notes.\n");
        break;
    case ClientCommand::Kind::remove:
        // Prints the upper-cased id that was sent.
        text = QStringLiteral("Deleted ") + command.id.toUpper() + QLatin1Char('\n');
        break;
    case ClientCommand::Kind::dictate:
        // dictate prints the reply's "status" string, empty when it is missing.
        text = object.value(QStringLiteral("status")).toString() + QLatin1Char('\n');
        break;
    case ClientCommand::Kind::token:
        break;
    }
    outcome.out = text.toUtf8();
    return outcome;
}

} // namespace murmelo::cli
