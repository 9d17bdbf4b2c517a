// "murmelo relay": the arguments, what it prints about each source, and what it stores and tells a running
// receiver.

#include "app/relay_command.h"

#include "testsupport/temp_dir.h"

#include <QSettings>
#include <gtest/gtest.h>

namespace murmelo::cli {
namespace {

TEST(RelayCommand, Arguments) {
    struct Case {
        QStringList arguments;
        std::optional<RelayCommand::Kind> kind;
        bool help = false;
    };
    const Case cases[] = {
        {{}, RelayCommand::Kind::show},
        {{QStringLiteral("https://relay.example.com/")}, RelayCommand::Kind::set},
        {{QStringLiteral("http://not-checked-here/")}, RelayCommand::Kind::set},
        {{QStringLiteral("--clear")}, RelayCommand::Kind::clear},
        {{QStringLiteral("--help")}, std::nullopt, true},
        {{QStringLiteral("https://relay.example.com/"), QStringLiteral("-h")}, std::nullopt, true},
        {{QStringLiteral("--clean")}, std::nullopt},
        {{QStringLiteral("https://a.example.com/"), QStringLiteral("https://b.example.com/")}, std::nullopt},
        {{QStringLiteral("--clear"), QStringLiteral("https://a.example.com/")}, std::nullopt},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE labels any failure in this iteration with the joined arguments, so a
        // failing row can be told from the others.
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        ParsedRelayCommand parsed = parseRelayCommand(c.arguments);
        EXPECT_EQ(parsed.help.has_value(), c.help);
        if (c.kind) {
            // ASSERT rather than EXPECT stops this iteration before the dereference on the next
            // line when no command was parsed.
            ASSERT_TRUE(parsed.command);
            EXPECT_EQ(parsed.command->kind, *c.kind);
        } else {
            EXPECT_FALSE(parsed.command);
        }
        // The rows expect an error exactly when they expect neither a command nor help: "--clean",
        // two addresses, and "--clear" with an address.
        EXPECT_EQ(parsed.error.has_value(), !c.kind && !c.help) << "a usage error, exit 2";
    }
    // The set command keeps the address exactly as typed, trailing slash included.
    EXPECT_EQ(parseRelayCommand({QStringLiteral("https://relay.example.com/")}).command->url,
              QStringLiteral("https://relay.example.com/"));
}

// Each test gets its own temporary directory and INI file, so the settings start empty and nothing
// leaks between tests.
class RelayCommandTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    QSettings settings{QString::fromStdString((dir / "Murmelo.ini").string()), QSettings::IniFormat};
    // told gains one entry each time the command calls the notifier; runningAnswer is what that
    // call returns, and an empty one stands for no receiver running.
    QStringList told;
    std::optional<QString> runningAnswer;

    // Sources default to empty, so unless a test passes them, only the settings can supply an
    // address.
    RelayOutcome run(RelayCommand command, RelaySources sources = {}) {
        return applyRelayCommand(command, settings, sources, [this]() -> std::optional<QString> {
            told.append(QStringLiteral("told"));
            return runningAnswer;
        });
    }
    // These helpers build commands directly, bypassing parseRelayCommand; show and clear carry an
    // empty url.
    static RelayCommand set(const char* url) { return {RelayCommand::Kind::set, QString::fromUtf8(url)}; }
    static RelayCommand show() { return {RelayCommand::Kind::show, {}}; }
    static RelayCommand clear() { return {RelayCommand::Kind::clear, {}}; }
};

// Showing with nothing stored and no sources starts with "not set: " and never calls the notifier.
TEST_F(RelayCommandTest, SetShowAndClear) {
    RelayOutcome shown = run(show());
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_TRUE(shown.out.startsWith("not set: ")) << shown.out.constData();
    EXPECT_TRUE(told.isEmpty()) << "showing changes nothing";

    // The receiver's answer is expected to appear word for word in the output, after the address
    // is stored.
    runningAnswer = QStringLiteral("The running Murmelo now uses https://relay.example.com/.");
    RelayOutcome stored = run(set("https://relay.example.com/"));
    EXPECT_EQ(stored.exitCode, 0);
    EXPECT_EQ(settings.value(QString::fromLatin1(cloudURLKey)).toString(),
              QStringLiteral("https://relay.example.com/"));
    EXPECT_EQ(told.size(), 1) << "the running receiver is told";
    EXPECT_TRUE(stored.out.contains("The running Murmelo now uses https://relay.example.com/."))
        << stored.out.constData();
    EXPECT_TRUE(stored.out.contains("Devices use the old relay until they scan the new code"));
    // Once stored, show names the settings as the source of the address.
    EXPECT_EQ(run(show()).out, QByteArray("https://relay.example.com/ (from the settings)\n"));

    // With no receiver running, the next start takes it up.
    runningAnswer.reset();
    // Clearing removes the key entirely; with runningAnswer empty, the output instead says the
    // change applies on the next start.
    RelayOutcome cleared = run(clear());
    EXPECT_EQ(cleared.exitCode, 0);
    EXPECT_FALSE(settings.contains(QString::fromLatin1(cloudURLKey)));
    EXPECT_TRUE(cleared.out.contains("Murmelo takes it up when it next starts.")) << cleared.out.constData();
    EXPECT_TRUE(run(show()).out.startsWith("not set: "));
}

TEST_F(RelayCommandTest, ABadAddressIsRefusedWithTheRuleItBreaks) {
    ASSERT_TRUE(storeRelayAddress(settings, QStringLiteral("https://relay.example.com/")));
    // A user name in the address breaks a rule: the command exits 2, prints nothing to out, and
    // never calls the notifier.
    RelayOutcome refused = run(set("https://anna@relay.example.org/"));
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.error, QStringLiteral("the relay address \"https://anna@relay.example.org/\" cannot be used: "
                                            "the relay address holds a user name"));
    EXPECT_TRUE(refused.out.isEmpty());
    EXPECT_TRUE(told.isEmpty());
    EXPECT_EQ(storedRelayAddress(settings), QStringLiteral("https://relay.example.com/")) << "nothing is written";
}

// The first source is the MURMELO_CLOUD_URL override and the second the built-in address, as the
// expected output names them.
TEST_F(RelayCommandTest, ShowSaysWhereTheAddressComesFrom) {
    const QString overriding = QStringLiteral("https://127.0.0.1:9443/");
    EXPECT_EQ(run(show(), {overriding, std::nullopt}).out,
              QByteArray("https://127.0.0.1:9443/ (from MURMELO_CLOUD_URL, which overrides the settings; they hold "
                         "none)\n"));
    EXPECT_EQ(run(show(), {std::nullopt, QStringLiteral("https://relay.example.org/")}).out,
              QByteArray("https://relay.example.org/ (built in; no address is stored)\n"));
    // A built-in address equal to placeholderCloudURL is reported as not set.
    EXPECT_TRUE(run(show(), {std::nullopt, QString::fromLatin1(placeholderCloudURL)}).out.startsWith("not set: "))
        << "the placeholder is no relay";

    // Set under an override: stored for later, and the override named.
    RelayOutcome stored = run(set("https://relay.example.com/"), {overriding, std::nullopt});
    EXPECT_EQ(stored.exitCode, 0);
    // A set under an override is still stored, and the output names the override and its value.
    EXPECT_TRUE(stored.out.contains("MURMELO_CLOUD_URL (https://127.0.0.1:9443/) still overrides it"))
        << stored.out.constData();
    EXPECT_TRUE(run(show(), {overriding, std::nullopt}).out.contains("they hold https://relay.example.com/"));

    // A hand-edited address that breaks a rule is named, with the rule, and not used.
    settings.setValue(QString::fromLatin1(cloudURLKey), QStringLiteral("relay.example.com"));
    // Writing the key straight into the settings skips the check, so show must report the stored
    // value, quoted, with the rule it breaks, and fall back to "not set: ".
    QByteArray ignored = run(show()).out;
    EXPECT_TRUE(ignored.startsWith("not set: ")) << ignored.constData();
    EXPECT_TRUE(ignored.contains("\"relay.example.com\", not used: the relay address is not an https:// address"))
        << ignored.constData();
}

} // namespace
} // namespace murmelo::cli
