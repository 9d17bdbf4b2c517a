/*
 * Tests the Linux autostart login item. It checks how a command becomes a desktop entry's Exec
 * value, the text of the whole entry, how an existing entry is judged enabled, where the file
 * goes, and what registering and unregistering do on disk. The fixture points an
 * AutostartLoginItem at a file in a temporary folder and reads it back with stored(). The failure
 * cases first put an obstacle in the way, then check the error text and that both the status and
 * the file are unchanged. The last test sets XDG_CONFIG_HOME and APPIMAGE to check the default
 * constructor's file and command.
 */
#include "platform/linux/autostart_login_item.h"

#include "testsupport/scoped_variable.h"
#include "testsupport/temp_dir.h"

#include "text_literal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace murmelo::linux_platform {
namespace {

using test_text::q;

// `name` becomes the suffix of the test's name through the lambda passed to
// INSTANTIATE_TEST_SUITE_P, so it must be a valid identifier.
struct ExecCase {
    const char* name;
    QStringList command;
    const char* expected;
};

class DesktopExecValue : public ::testing::TestWithParam<ExecCase> {};

TEST_P(DesktopExecValue, QuotesAndEscapesAsTheDesktopEntryFormatAsks) {
    EXPECT_EQ(desktopExecValue(GetParam().command).toStdString(), GetParam().expected);
}

// Only arguments that need it are quoted: a plain path stays bare, and a space, quote, backtick,
// newline or empty argument brings quotes. Inside quotes, a backslash first becomes two for the
// Exec rules and then four in the string value. A percent sign is doubled even outside quotes. An
// empty argument is written as "", so the argument is not lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopExecValue,
    ::testing::Values(
        ExecCase{"plainPath", {q("/usr/bin/murmelo")}, "/usr/bin/murmelo"},
        ExecCase{"spaceIsQuoted", {q("/opt/My Apps/murmelo")}, "\"/opt/My Apps/murmelo\""},
        // Inside quotes $ needs a backslash, and the string value doubles that backslash.
        ExecCase{"dollarEscapedTwice", {q("/home/a$b/murmelo")}, "\"/home/a\\\\$b/murmelo\""},
        ExecCase{"backslashFourTimes", {q("/x\\y")}, "\"/x\\\\\\\\y\""},
        ExecCase{"quoteAndBacktick", {q("/a\"b`c")}, "\"/a\\\\\"b\\\\`c\""},
        ExecCase{"percentDoubled", {q("/srv/100%/murmelo")}, "/srv/100%%/murmelo"},
        ExecCase{"argumentsJoined", {q("/usr/bin/murmelo"), q("--tray"), q("")}, "/usr/bin/murmelo --tray \"\""},
        ExecCase{"newlineEscaped", {q("/a\nb")}, "\"/a\\nb\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the path with a space is quoted in Exec. Every other line is fixed text.
TEST(AutostartEntry, IsACompleteApplicationEntry) {
    EXPECT_EQ(autostartEntry({q("/opt/Murmelo App/murmelo")}).toStdString(),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Murmelo\n"
              "Comment=Receive dictated text from your watch and phone\n"
              "Exec=\"/opt/Murmelo App/murmelo\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

struct EnabledCase {
    const char* name;
    const char* entry;
    bool enabled;
};

class AutostartEntryEnabled : public ::testing::TestWithParam<EnabledCase> {};

TEST_P(AutostartEntryEnabled, FollowsWhatTheSessionDoesWithTheEntry) {
    EXPECT_EQ(autostartEntryEnabled(GetParam().entry), GetParam().enabled) << GetParam().entry;
}

// Only keys in the [Desktop Entry] group count, and spaces around '=' are trimmed. The entry is
// off when Hidden=true or X-GNOME-Autostart-enabled=false, or when Exec is missing or empty. A
// Hidden key in another group has no effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartEntryEnabled,
    ::testing::Values(
        EnabledCase{"empty", "", false}, EnabledCase{"minimal", "[Desktop Entry]\nExec=murmelo\n", true},
        EnabledCase{"hidden", "[Desktop Entry]\nExec=murmelo\nHidden=true\n", false},
        EnabledCase{"hiddenFalse", "[Desktop Entry]\nHidden=false\nExec=murmelo\n", true},
        EnabledCase{"gnomeDisabled", "[Desktop Entry]\nExec=murmelo\nX-GNOME-Autostart-enabled=false\n", false},
        EnabledCase{"noExec", "[Desktop Entry]\nName=Murmelo\n", false},
        EnabledCase{"emptyExec", "[Desktop Entry]\nExec=\n", false},
        EnabledCase{"execInOtherGroup", "[Desktop Action tray]\nExec=murmelo\n", false},
        EnabledCase{"hiddenInOtherGroupIgnored", "[Desktop Entry]\nExec=murmelo\n[Desktop Action x]\nHidden=true\n",
                    true},
        EnabledCase{"commentsAndBlanks", "# made by hand\n\n[Desktop Entry]\n  Exec = murmelo  \n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever autostartEntry writes must read back as enabled.
TEST(AutostartEntryEnabled, OwnEntryIsEnabled) {
    EXPECT_TRUE(autostartEntryEnabled(autostartEntry({q("/bin/m")})));
}

// A relative XDG_CONFIG_HOME is ignored as if unset, and the file falls back to $HOME/.config.
TEST(AutostartFile, FollowsXdgConfigHomeOnlyWhenAbsolute) {
    EXPECT_EQ(autostartFile(q("/cfg"), q("/home/ann")), q("/cfg/autostart/murmelo.desktop"));
    EXPECT_EQ(autostartFile(q(""), q("/home/ann")), q("/home/ann/.config/autostart/murmelo.desktop"));
    EXPECT_EQ(autostartFile(q("relative/cfg"), q("/home/ann")), q("/home/ann/.config/autostart/murmelo.desktop"));
}

// Members are initialised in declaration order, so dir, folder, file and command all exist before
// item is built from them. The folder itself is not created here.
class AutostartLoginItemTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    QString folder = QString::fromStdString((dir / "config" / "autostart").string());
    QString file = folder + q("/murmelo.desktop");
    QStringList command{q("/opt/murmelo/bin/murmelo")};
    AutostartLoginItem item{command, file};

    // A missing file reads as an empty array, so "no file" and "empty file" compare equal.
    QByteArray stored() {
        QFile entry(file);
        return entry.open(QIODevice::ReadOnly) ? entry.readAll() : QByteArray();
    }
};

TEST_F(AutostartLoginItemTest, RegisterWritesTheEntryAndUnregisterRemovesIt) {
    EXPECT_FALSE(item.isEnabled());

    auto registered = item.registerItem();
    ASSERT_TRUE(registered.ok()) << registered.error().toStdString();
    EXPECT_TRUE(item.isEnabled());
    EXPECT_EQ(stored(), autostartEntry(command));
    // QDir::Hidden makes a dot-named temporary file show up too.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{q("murmelo.desktop")})
        << "no temporary file left behind";

    auto unregistered = item.unregisterItem();
    ASSERT_TRUE(unregistered.ok()) << unregistered.error().toStdString();
    EXPECT_FALSE(item.isEnabled());
    EXPECT_FALSE(QFile::exists(file));
    // Unregistering twice is not an error.
    EXPECT_TRUE(item.unregisterItem().ok()) << "removing what is not there succeeds";
}

// isEnabled rereads the file on each call, so an outside edit is seen at once.
TEST_F(AutostartLoginItemTest, StatusIsReadFromTheFileEachTime) {
    ASSERT_TRUE(item.registerItem().ok());
    // The desktop's own settings switch the entry off by editing it, not by removing it.
    QFile entry(file);
    ASSERT_TRUE(entry.open(QIODevice::Append));
    entry.write("Hidden=true\n");
    entry.close();
    EXPECT_FALSE(item.isEnabled());

    ASSERT_TRUE(item.registerItem().ok());
    EXPECT_TRUE(item.isEnabled()) << "registering again replaces the disabled entry";
    EXPECT_EQ(stored(), autostartEntry(command));
}

TEST_F(AutostartLoginItemTest, ReplacingAnEntryLeavesExactlyTheNewOne) {
    // A longer entry of the user's: a write that did not replace the whole file would leave its tail.
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile old(file);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(autostartEntry({q("/a/much/longer/path/to/an/older/copy/of/murmelo")}) + "Hidden=true\n");
    old.close();
    // The old entry is 0600, so the check below shows that registering sets the mode rather than
    // keeping the old file's mode.
    ASSERT_TRUE(old.setPermissions(QFile::ReadOwner | QFile::WriteOwner));

    auto registered = item.registerItem();
    ASSERT_TRUE(registered.ok()) << registered.error().toStdString();
    EXPECT_EQ(stored(), autostartEntry(command));
    // QDir::System also lists FIFOs, sockets and broken links, so a leftover of any kind would
    // fail this.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{q("murmelo.desktop")})
        << "no temporary file left behind";
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u) << "as autostart entries usually are: nothing secret in it";
}

TEST_F(AutostartLoginItemTest, AMissingAutostartFolderIsMadeForTheUserOnly) {
    ASSERT_TRUE(item.registerItem().ok());
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// The obstruct lambdas use ASSERT, which returns only from the lambda. The test therefore checks
// HasFatalFailure right after calling one.
struct FailureCase {
    const char* name;
    const char* reason;
    bool permissionsBite; ///< root writes through permission bits, so such a case says nothing there
    /// Puts something in the way of writing `file` in `folder`.
    std::function<void(const QString& folder, const QString& file)> obstruct;
};

class AutostartLoginItemFailure : public AutostartLoginItemTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    // Both the config folder and the autostart folder get their rights back, since any one case
    // may have locked either of them.
    void TearDown() override {
        // Search and write rights back, so that the temporary folder can be removed.
        auto all = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        QFile::setPermissions(QFileInfo(folder).absolutePath(), all);
        QFile::setPermissions(folder, all);
    }
};

TEST_P(AutostartLoginItemFailure, NamesTheFileAndTheReasonAndLeavesTheStatusAlone) {
    const FailureCase& c = GetParam();
    // Only cases that rely on permission bits are skipped. fileWhereTheFolderGoes still runs as
    // root.
    if (c.permissionsBite && ::geteuid() == 0)
        GTEST_SKIP() << "root is not stopped by permission bits";
    c.obstruct(folder, file);
    if (HasFatalFailure())
        return;
    // The status and contents are recorded after the obstacle is in place, so a failed register
    // must leave both exactly as they were.
    bool wasEnabled = item.isEnabled();
    QByteArray before = stored();

    auto registered = item.registerItem();
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error().toStdString(), q("Cannot write %1: %2").arg(file, q(c.reason)).toStdString());
    EXPECT_EQ(item.isEnabled(), wasEnabled);
    EXPECT_EQ(stored(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartLoginItemFailure,
    ::testing::Values(FailureCase{"fileWhereTheFolderGoes", "Not a directory", false,
                                  [](const QString& folder, const QString&) {
                                      ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).absolutePath()));
                                      // Opening for writing creates an empty regular file where
                                      // the autostart folder should be. It is closed when blocker
                                      // goes out of scope.
                                      QFile blocker(folder);
                                      ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
                                  }},
                      FailureCase{"readOnlyAutostartFolder", "Permission denied", true,
                                  [](const QString& folder, const QString&) {
                                      ASSERT_TRUE(QDir().mkpath(folder));
                                      // With read and search rights but no write right, no entry
                                      // or temporary file can be created in the folder.
                                      ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
                                  }},
                      FailureCase{"readOnlyConfigFolder", "Permission denied", true,
                                  [](const QString& folder, const QString&) {
                                      // The config folder is read-only, so the missing autostart
                                      // folder cannot be created inside it.
                                      QString config = QFileInfo(folder).absolutePath();
                                      ASSERT_TRUE(QDir().mkpath(config));
                                      ASSERT_TRUE(QFile::setPermissions(config, QFile::ReadOwner | QFile::ExeOwner));
                                  }},
                      FailureCase{"readOnlyFolderKeepsTheOldEntry", "Permission denied", true,
                                  [](const QString& folder, const QString& file) {
                                      ASSERT_TRUE(QDir().mkpath(folder));
                                      QFile entry(file);
                                      ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
                                      entry.write("[Desktop Entry]\nExec=/old/murmelo\n");
                                      entry.close();
                                      // The old entry exists before the folder is locked, so
                                      // stored() must still return it after the failed register.
                                      ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutostartLoginItemTest, UnregisterFailsWhenTheEntryCannotBeRemoved) {
    // A non-empty folder in the entry's place cannot be removed as a file.
    ASSERT_TRUE(QDir().mkpath(file + q("/inside")));
    auto unregistered = item.unregisterItem();
    ASSERT_FALSE(unregistered.ok());
    EXPECT_EQ(unregistered.error().toStdString(), q("Cannot remove %1: Is a directory").arg(file).toStdString());
}

using testsupport::ScopedVariable;

TEST(AutostartLoginItemDefault, StartsThisProgramFromTheUsersConfigFolder) {
    testsupport::TempDir dir;
    QString config = QString::fromStdString(dir.path().string());
    const QByteArray configPath = config.toLocal8Bit();
    // XDG_CONFIG_HOME points at the temporary folder, so the default item's file lands inside it.
    ScopedVariable xdg("XDG_CONFIG_HOME", configPath.constData());
    {
        // With the APPIMAGE ScopedVariable given nullptr, the entry must start the running
        // executable itself.
        ScopedVariable appImage("APPIMAGE", nullptr);
        AutostartLoginItem item;
        EXPECT_EQ(item.file(), config + q("/autostart/murmelo.desktop"));
        ASSERT_TRUE(item.registerItem().ok());
        QFile entry(item.file());
        ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
        EXPECT_EQ(entry.readAll(), autostartEntry({QCoreApplication::applicationFilePath()}));
    }
    ScopedVariable appImage("APPIMAGE", "/home/ann/Apps/Murmelo-x86_64.AppImage");
    AutostartLoginItem item;
    ASSERT_TRUE(item.registerItem().ok());
    QFile entry(item.file());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    // The newlines on both sides make this the whole Exec line. The AppImage path needs no
    // quoting, so it appears bare.
    EXPECT_TRUE(entry.readAll().contains("\nExec=/home/ann/Apps/Murmelo-x86_64.AppImage\n"));
}

} // namespace
} // namespace murmelo::linux_platform
