// The command line's local API commands without a receiver: what the arguments mean, what is sent, how a note is
// shown, and where the token is kept.

#include "app/local_api_client.h"

#include "engine/local_api.h"
#include "platform/linux/settings_file.h"
#include "testsupport/refusing_port.h"
#include "testsupport/temp_dir.h"

#include <QDateTime>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

namespace murmelo::cli {
namespace {

// Builds the argument list from UTF-8 literals so each case reads like the words typed after the
// program name; an empty list gives an empty QStringList.
QStringList words(std::initializer_list<const char*> list) {
    QStringList result;
    for (const char* word : list)
        result.append(QString::fromUtf8(word));
    return result;
}

// Bare "notes" means list, and options may come before the subcommand ("--limit 0 list"). The word
// after "--search" is taken as its value even when it looks like an option, so "--search --json"
// searches for "--json" and leaves json false. A limit of 0 is accepted, while -1 and "ten" are
// refused.
TEST(LocalAPIClient, ParsesCommands) {
    using Kind = ClientCommand::Kind;
    // An empty optional in limit or search means the option was not given, and the parsed command
    // must leave it empty too.
    struct Case {
        QStringList arguments;
        Kind kind;
        std::optional<int> limit;
        std::optional<QString> search;
        bool json;
    };
    const std::vector<Case> accepted = {
        {words({"token"}), Kind::token, {}, {}, false},
        {words({"notes"}), Kind::list, {}, {}, false},
        {words({"notes", "--json"}), Kind::list, {}, {}, true},
        {words({"notes", "list", "--limit", "5", "--search", "a b", "--json"}), Kind::list, 5, QStringLiteral("a b"),
         true},
        {words({"notes", "--search", "--json"}), Kind::list, {}, QStringLiteral("--json"), false},
        {words({"notes", "--limit", "0", "list"}), Kind::list, 0, {}, false},
        {words({"notes", "latest", "--json"}), Kind::latest, {}, {}, true},
        {words({"dictate"}), Kind::dictate, {}, {}, false},
        {words({"dictate", "--json"}), Kind::dictate, {}, {}, true},
    };
    // Every accepted case must yield a command; on failure the message shows the arguments and the
    // parser's error.
    for (const Case& c : accepted) {
        ParsedCommand parsed = parseClientCommand(c.arguments);
        ASSERT_TRUE(parsed.command) << c.arguments.join(u' ').toStdString() << ": "
                                    << parsed.error.value_or(QString()).toStdString();
        EXPECT_EQ(parsed.command->kind, c.kind) << c.arguments.join(u' ').toStdString();
        EXPECT_EQ(parsed.command->limit, c.limit) << c.arguments.join(u' ').toStdString();
        EXPECT_EQ(parsed.command->search, c.search) << c.arguments.join(u' ').toStdString();
        EXPECT_EQ(parsed.command->json, c.json) << c.arguments.join(u' ').toStdString();
    }

    // A delete takes the id in lower case and the request target carries it upper-cased, so
    // "3f25…" travels as "3F25…". The same id in braces is refused further down.
    ParsedCommand deletion = parseClientCommand(words({"notes", "delete", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"}));
    ASSERT_TRUE(deletion.command);
    EXPECT_EQ(deletion.command->kind, Kind::remove);
    EXPECT_EQ(requestFor(*deletion.command).target, "/v1/notes/3F2504E0-4F89-11D3-9A0C-0305E82C3301/delete");

    // Each of these must give no command and a non-empty error: extra words after "token" or
    // "dictate", a missing or invalid limit, a limit on "latest", two subcommands, an unknown
    // subcommand or option, and a delete without a bare id.
    const std::vector<QStringList> refused = {
        words({"token", "now"}),
        words({"notes", "--limit"}),
        words({"notes", "--limit", "-1"}),
        words({"notes", "--limit", "ten"}),
        words({"notes", "--search"}),
        words({"notes", "latest", "--limit", "3"}),
        words({"notes", "delete"}),
        words({"notes", "delete", "not-an-id"}),
        words({"notes", "delete", "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"}),
        words({"notes", "list", "latest"}),
        words({"notes", "frobnicate"}),
        words({"notes", "--verbose"}),
        words({"dictate", "now"}),
    };
    for (const QStringList& arguments : refused) {
        ParsedCommand parsed = parseClientCommand(arguments);
        EXPECT_FALSE(parsed.command) << arguments.join(u' ').toStdString();
        EXPECT_TRUE(parsed.error && !parsed.error->isEmpty()) << arguments.join(u' ').toStdString();
    }
    // "--help" wins over an unknown option placed before it: help naming "murmelo <command>" comes
    // back, not an error.
    for (const char* command : {"token", "notes", "dictate"}) {
        ParsedCommand parsed = parseClientCommand(words({command, "--bogus", "--help"}));
        ASSERT_TRUE(parsed.help) << command;
        EXPECT_TRUE(parsed.help->contains(QStringLiteral("murmelo ") + QString::fromUtf8(command))) << command;
    }
}

// Traced: space becomes %20, "&" %26, "=" %3D, "é" its UTF-8 bytes %C3%A9, "/" %2F and "#" %23.
// The limit comes before q, so the user's "&q=1" cannot add a query parameter of its own.
TEST(LocalAPIClient, TheSearchTravelsPercentEncoded) {
    ClientCommand command;
    command.kind = ClientCommand::Kind::list;
    command.limit = 3;
    command.search = QStringLiteral("a b&q=1 \u00e9/#");
    EXPECT_EQ(requestFor(command).target, "/v1/notes?limit=3&q=a%20b%26q%3D1%20%C3%A9%2F%23");
}

TEST(LocalAPIClient, ANoteIsOneLineCutToTheWidth) {
    std::setlocale(LC_CTYPE, "C.UTF-8"); // for the width of wide characters
    const QString createdAt = QStringLiteral("2025-03-01T08:15:30Z");
    // The expected date is rendered in local time with the same format the line uses, so the check
    // holds in any time zone.
    const QString date =
        QDateTime::fromString(createdAt, Qt::ISODate).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    auto note = [&](const QString& text) {
        return QJsonObject{{QStringLiteral("createdAt"), createdAt},
                           {QStringLiteral("status"), QStringLiteral("On computer")},
                           {QStringLiteral("text"), text}};
    };
    // The 16-character date, two spaces, then the status padded to 22 columns make 40. The width
    // passed to noteLine counts the whole line, prefix included.
    const QString prefix = date + QStringLiteral("  On computer           ");
    ASSERT_EQ(prefix.size(), 40);
    // Width 0 leaves the text uncut. Newline, escape and tab each become one space, so
    // "lines\x1b[2J" shows as "lines [2J".
    EXPECT_EQ(noteLine(note(QStringLiteral("two\nlines\x1b[2J\ttab")), 0),
              prefix + QStringLiteral("two lines [2J tab"));
    // Width 46 leaves six columns: "abcdef" fits, while "abcdefg" keeps five letters and the
    // one-column ellipsis.
    EXPECT_EQ(noteLine(note(QStringLiteral("abcdef")), 46), prefix + QStringLiteral("abcdef")) << "fits exactly";
    EXPECT_EQ(noteLine(note(QStringLiteral("abcdefg")), 46), prefix + QStringLiteral("abcde\u2026"));
    // Wide characters take two columns each: four of them and the ellipsis fit in the last nine.
    EXPECT_EQ(noteLine(note(QStringLiteral("\u65e5\u672c\u8a9e\u306e\u6587\u7ae0")), 49),
              prefix + QStringLiteral("\u65e5\u672c\u8a9e\u306e\u2026"));
    EXPECT_EQ(noteLine(note(QStringLiteral("\U0001F600 ok")), 0), prefix + QStringLiteral("\U0001F600 ok"))
        << "characters outside the basic plane stay whole";
}

// The umask is set to 022, under which plain creation would give 0644 files and 0755 folders. The
// 0600 and 0700 checks below therefore show that the settings code sets these modes itself. The
// umask is restored before those checks.
TEST(LocalAPIClient, TheTokenIsKeptInPrivateSettings) {
    testsupport::TempDir dir;
    const std::filesystem::path folder = dir / "config" / "Murmelo";
    const std::filesystem::path file = folder / "Murmelo.ini";
    mode_t previous = ::umask(022);
    QString token;
    {
        auto opened = linux_platform::openSettingsFile(file);
        ASSERT_TRUE(opened.ok()) << opened.error().toStdString();
        // The token command is run with port 0, so it needs no receiver. It creates the token,
        // stores it and prints it.
        auto outcome =
            runClientCommand(ClientCommand{ClientCommand::Kind::token, {}, {}, {}, false}, *opened->settings, 0, 0);
        EXPECT_EQ(outcome.exitCode, 0);
        token = QString::fromLatin1(outcome.out.trimmed());
        // The printed token is 64 characters followed by one newline and nothing else.
        EXPECT_EQ(token.size(), 64);
        EXPECT_EQ(outcome.out, token.toLatin1() + "\n") << "the token and nothing else";
    }
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // Only the permission bits are compared, masked with 07777.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // Opened to others by someone: tightened again, and the token stays what it was.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // Reopening after both modes were widened must give back the same token through localAPIToken.
    auto reopened = linux_platform::openSettingsFile(file);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(localAPIToken(*reopened->settings), token);
    // Writing another key and syncing makes QSettings rewrite the file. The checks after this show
    // the rewritten file is still 0600 and the folder still 0700.
    reopened->settings->setValue(QStringLiteral("other"), 1);
    reopened->settings->sync();
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << "rewriting the file keeps it private";
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// A default ClientCommand is run against the port RefusingPort gives. The result is exit code 1,
// nothing on standard output, and an error that starts with "no receiver is running".
TEST(LocalAPIClient, NoReceiverIsAClearError) {
    testsupport::TempDir dir;
    QSettings settings(QString::fromStdString((dir / "settings.ini").string()), QSettings::IniFormat);
    testsupport::RefusingPort port;
    auto outcome = runClientCommand(ClientCommand{}, settings, port.port(), 0);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(outcome.out.isEmpty());
    EXPECT_TRUE(outcome.error.startsWith(QStringLiteral("no receiver is running"))) << outcome.error.toStdString();
}

} // namespace
} // namespace murmelo::cli
