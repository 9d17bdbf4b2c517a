// The real programs on loopback, as a newcomer runs them: `murmelo --headless` on a private X server with its
// own home, and `murmelo-send` reaching it at http://<host>.local:8765 through a resolve override.

#include "ferry/pairing.h"
#include "harbor/json.h"
#include "testsupport/flood_scale.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../platform/linux/tests/private_bus.h"
#include "../../platform/linux/tests/x11/clipboard_manager.h"
#include "../../platform/linux/tests/x11/test_client.h"
#include "../../platform/linux/tests/x11/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;

// Reads the whole file as raw bytes. A file that cannot be opened leaves the stream failed, so the
// iterator range is empty and the result is an empty string rather than an error.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test gets a fresh home folder and its own Xvfb display. `receiver` is the one long-running
// program a test may keep alive. `events` grows with everything it writes to standard error, so
// text printed before a wait still counts until a test clears it.
class MurmeloProgram : public ::testing::Test {
protected:
    testsupport::TempDir home;
    x11test::Xvfb xvfb;
    QProcess receiver;
    // Only appended to, by waitForEvent, eventCount and direct reads. Tests that restart the
    // receiver call events.clear() first, so that lines from the earlier run cannot satisfy the
    // next wait.
    QByteArray events;  // what the receiver printed on standard error
    QString busAddress; // the message bus the receiver is to use as its system and session bus, when set

    // Without Xvfb the whole test is skipped rather than failed. The display is started before any
    // test body, because environment() hands its name to every spawned program.
    void SetUp() override {
        if (!x11test::Xvfb::installed())
            GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
        ASSERT_TRUE(xvfb.start()) << xvfb.error().toStdString();
    }

    // A test that fails an ASSERT returns early with the receiver still running; killing it here
    // keeps it from holding port 8765 into the next test.
    void TearDown() override {
        if (receiver.state() != QProcess::NotRunning) {
            receiver.kill();
            receiver.waitForFinished(5000);
        }
    }

    // Every spawned program sees the same private home: HOME and XDG_RUNTIME_DIR are the temp
    // folder, and data and config sit under it, so the tests can look for files at home/"data" and
    // home/"config". The Wayland and platform variables are dropped so that Qt can only use the
    // Xvfb display named in DISPLAY. The cloud URL variable is dropped so that a value in the
    // developer's shell cannot reach the programs.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QString::fromStdString(home.path().string()));
        env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((home / "data").string()));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((home / "config").string()));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(home.path().string()));
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(xvfb.display()));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("MURMELO_CLOUD_URL"));
        // Only the sleep test sets busAddress. It then stands in for both the system bus and the
        // session bus.
        if (!busAddress.isEmpty()) {
            env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress);
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        }
        return env;
    }

    // Runs a program to its end in this test's home and display.
    testsupport::ProcessResult run(const char* program, const QStringList& arguments) {
        // A fresh QProcess per call, so output from one command never mixes with the next.
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QString::fromUtf8(program), arguments);
        // EXPECT rather than ASSERT, so that a program still running after 30 s is reported and
        // the caller still gets a result to inspect.
        EXPECT_TRUE(process.waitForFinished(30000)) << program;
        testsupport::ProcessResult result;
        // After a crash or a kill, exitCode() carries no meaning. 128 keeps such a run from
        // looking like success (0) or like the 1 and 2 the tests check for.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : 128;
        // Both streams are read only after the program ended; QProcess keeps what the program
        // wrote until then.
        result.out = process.readAllStandardOutput().toStdString();
        result.err = process.readAllStandardError().toStdString();
        return result;
    }

    // For tests that count the receiver's descriptors: with the cloud on and a relay set, its connection attempts
    // (name lookups and sockets) come and go on their own. These homes set no relay; this keeps it quiet if one did.
    void turnCloudOff() {
        // The same folder and mode bits (0700 folder, 0600 file) that
        // TheSettingsArePrivateAndNeverSilentlyReplaced expects the program to keep.
        const auto folder = home / "config" / "Murmelo";
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        // The temporary ofstream is flushed and closed at the end of this statement, before the
        // permissions are narrowed on the next line.
        std::ofstream(folder / "Murmelo.ini") << "[General]\ncloudEnabled=false\n";
        std::filesystem::permissions(folder / "Murmelo.ini",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    // Starts the long-running headless receiver and blocks until it reports listening, or fails
    // after 20 s. A failed ASSERT here returns only from this helper; the calling test goes on.
    void startReceiver() {
        receiver.setProcessEnvironment(environment());
        receiver.start(QString::fromUtf8(MURMELO), {QStringLiteral("--headless")});
        ASSERT_TRUE(receiver.waitForStarted(10000));
        // The U+2011 non-breaking hyphen must match the receiver's output byte for byte, so a
        // plain hyphen here would never match.
        ASSERT_TRUE(waitForEvent("Listening on local Wi\u2011Fi", 20s))
            << "the receiver did not start listening on port 8765: " << events.toStdString();
    }

    // Polls the receiver's standard error while Qt's event loop keeps running, and appends
    // whatever arrived to `events`. A match anywhere in the accumulated text counts, including
    // lines read by earlier calls.
    bool waitForEvent(const char* text, std::chrono::milliseconds timeout = 10s) {
        return QTest::qWaitFor(
            [&] {
                events += receiver.readAllStandardError();
                return events.contains(text);
            },
            static_cast<int>(timeout.count()));
    }

    // Drains without waiting and counts every occurrence since `events` was last cleared. A count
    // taken right after an action may therefore miss lines that have not been written yet.
    int eventCount(const char* text) {
        events += receiver.readAllStandardError();
        return static_cast<int>(events.count(text));
    }

    // Always writes home/pairing.json, overwriting the file each time. Tests call it again to read
    // back the pairing as it is stored now.
    std::filesystem::path exportPairing() {
        auto file = home / "pairing.json";
        auto result =
            run(MURMELO, {QStringLiteral("pairing"), QStringLiteral("export"), QString::fromStdString(file.string())});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return file;
    }

    std::string localHost(const std::filesystem::path& pairingFile) {
        auto pairing = harbor::decodeJSON<ferry::Pairing>(readFile(pairingFile));
        EXPECT_TRUE(pairing.ok());
        auto url = pairing->localURL; // http://NAME.local:8765
        return url.substr(7, url.rfind(':') - 7);
    }

    testsupport::ProcessResult send(const std::filesystem::path& pairingFile, QStringList arguments) {
        QStringList all = {QStringLiteral("--pairing"),
                           QString::fromStdString(pairingFile.string()),
                           QStringLiteral("--mode"),
                           QStringLiteral("localOnly"),
                           QStringLiteral("--resolve"),
                           QString::fromStdString(localHost(pairingFile)) + QStringLiteral(":8765:127.0.0.1")};
        all += arguments;
        return run(MURMELO_SEND, all);
    }

    // Talks to port 8765 without murmelo-send, to send requests no client would. It collects the
    // reply until the receiver closes the connection. It returns empty when no connection is made
    // within 5 s, and whatever arrived when 10 s pass first.
    QByteArray rawExchange(const QByteArray& bytes) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, 8765);
        if (!socket.waitForConnected(5000))
            return {};
        socket.write(bytes);
        QByteArray reply;
        (void)QTest::qWaitFor(
            [&] {
                // readAll is called only while the socket is still open; once it is unconnected,
                // the loop ends with what was gathered.
                if (socket.isOpen())
                    reply += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            10000);
        return reply;
    }

    // Reads the CLIPBOARD selection the way another X client would. When nobody owns it, or xclip
    // cannot be started, the result is an empty string.
    std::string clipboard() {
        QProcess xclip;
        xclip.setProcessEnvironment(environment());
        xclip.start(QStringLiteral("xclip"),
                    {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
        xclip.waitForFinished(10000);
        return xclip.readAllStandardOutput().toStdString();
    }
};

// Export writes a valid private pairing and keeps its key across exports. `pairing qr` draws a
// large block-character code. Usage errors exit with 2 and say why, and --help lists the commands.
TEST_F(MurmeloProgram, PairingCommands) {
    auto file = exportPairing();
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // Only the permission bits count: owner read and write, nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    auto pairing = harbor::decodeJSON<ferry::Pairing>(readFile(file));
    ASSERT_TRUE(pairing.ok()) << readFile(file);
    EXPECT_TRUE(pairing->isValid()) << pairing->firstProblem().value_or("");
    // A second export must not make a new key; only `pairing reset` may change it.
    auto again = exportPairing();
    EXPECT_EQ(harbor::decodeJSON<ferry::Pairing>(readFile(again))->key, pairing->key) << "the key is kept";

    // The QR code is drawn with U+2588 full blocks, and a real code needs well over 20 rows.
    auto qr = run(MURMELO, {QStringLiteral("pairing"), QStringLiteral("qr")});
    EXPECT_EQ(qr.exitCode, 0) << qr.err;
    EXPECT_NE(qr.out.find("\u2588"), std::string::npos);
    EXPECT_GT(std::count(qr.out.begin(), qr.out.end(), '\n'), 20);

    // Each malformed call must exit with 2 and print its message on standard error.
    struct Case {
        QStringList arguments;
        const char* message;
    } cases[] = {
        {{QStringLiteral("pairing")}, "pairing export FILE"},
        {{QStringLiteral("pairing"), QStringLiteral("export")}, "pairing export FILE"},
        {{QStringLiteral("--colour")}, "unknown argument"},
    };
    for (const auto& c : cases) {
        auto result = run(MURMELO, c.arguments);
        EXPECT_EQ(result.exitCode, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    auto help = run(MURMELO, {QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("murmelo pairing export FILE"), std::string::npos);
    // The option is still parsed but must be absent from the help text.
    EXPECT_EQ(help.out.find("--seed-cloudkit-schema"), std::string::npos) << "still accepted, no longer advertised";
}

// A file name is bytes: one that is not valid in the locale's encoding is still written exactly there.
TEST_F(MurmeloProgram, ExportsToTheExactFileName) {
    // The file name must reach the filesystem as these exact bytes.
    const std::string name = "pairing-\xe9t\xe9.json"; // Latin-1 bytes, not UTF-8
    QProcess process;
    QProcessEnvironment env = environment();
    // Under the C locale these bytes are not valid text, so any conversion of the argument would
    // alter them.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(env);
    // QProcess would re-encode a name with such bytes; the shell's printf makes them from octal escapes.
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"),
                   QStringLiteral("exec \"$0\" pairing export \"$1/$(printf 'pairing-\\351t\\351.json')\""),
                   QString::fromUtf8(MURMELO), QString::fromStdString(home.path().string())});
    // The shell makes the name from octal escapes, and exec hands it to the program as its
    // argument without passing it through QProcess.
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_TRUE(std::filesystem::is_regular_file(home / name)) << "written under the exact bytes";
    EXPECT_TRUE(harbor::decodeJSON<ferry::Pairing>(readFile(home / name)).ok());
}

TEST_F(MurmeloProgram, TheRelayIsShownSetAndClearedFromTheTerminal) {
    // Exports again on each call, so it shows the relay the pairing carries at that moment.
    auto exportedRelay = [&] { return harbor::decodeJSON<ferry::Pairing>(readFile(exportPairing())).value().cloudURL; };
    auto shown = run(MURMELO, {QStringLiteral("relay")});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    // rfind with a start position of 0 only matches at the very start, so this checks that the
    // output begins with "not set: ".
    EXPECT_EQ(shown.out.rfind("not set: ", 0), 0u) << shown.out;
    EXPECT_EQ(exportedRelay(), "https://relay.murmelo.invalid/") << "a placeholder that never resolves";

    // Refused with the usage exit code 2, before anything is written.
    auto refused = run(MURMELO, {QStringLiteral("relay"), QStringLiteral("http://relay.example.com/")});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("the relay address is not an https:// address"), std::string::npos) << refused.err;
    EXPECT_EQ(run(MURMELO, {QStringLiteral("relay")}).out.rfind("not set: ", 0), 0u) << "nothing was stored";

    auto stored = run(MURMELO, {QStringLiteral("relay"), QStringLiteral("https://relay.example.com/")});
    EXPECT_EQ(stored.exitCode, 0) << stored.err;
    EXPECT_NE(stored.out.find("Murmelo takes it up when it next starts."), std::string::npos) << stored.out;
    // The exact line, including where the value came from.
    EXPECT_EQ(run(MURMELO, {QStringLiteral("relay")}).out, "https://relay.example.com/ (from the settings)\n");
    EXPECT_EQ(exportedRelay(), "https://relay.example.com/");

    // After --clear, both the report and the exported pairing are back to their state before any
    // relay was stored.
    auto cleared = run(MURMELO, {QStringLiteral("relay"), QStringLiteral("--clear")});
    EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
    EXPECT_EQ(run(MURMELO, {QStringLiteral("relay")}).out.rfind("not set: ", 0), 0u);
    EXPECT_EQ(exportedRelay(), "https://relay.murmelo.invalid/");

    auto help = run(MURMELO, {QStringLiteral("relay"), QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("murmelo relay [URL | --clear]"), std::string::npos) << help.out;
}

// The window of a running Murmelo named exactly "Murmelo" on the test's display, found with xdotool.
static QStringList murmeloWindows(const QByteArray& display) {
    QProcess search;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    search.setProcessEnvironment(env);
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--name"), QStringLiteral("^Murmelo$")});
    search.waitForFinished(10000);
    return QString::fromUtf8(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Started with no arguments, the program shows its window and listens. A second launch exits 0
// silently and leaves exactly one window. Without a display, the program says so and listens as it
// does with --headless.
TEST_F(MurmeloProgram, WithoutArgumentsItOpensTheWindowAndASecondLaunchShowsTheSameOne) {
    // Keeps the program from trying to reach a relay while it runs with its window.
    turnCloudOff();
    receiver.setProcessEnvironment(environment());
    // No --headless: this launch opens the window and still serves the network.
    receiver.start(QString::fromUtf8(MURMELO), QStringList());
    ASSERT_TRUE(receiver.waitForStarted(10000));
    ASSERT_TRUE(waitForEvent("Listening on local Wi\u2011Fi", 20s)) << events.toStdString();
    // Polls, because the window may be mapped a moment after the listening line.
    ASSERT_TRUE(QTest::qWaitFor([&] { return murmeloWindows(xvfb.display()).size() == 1; }, 10000))
        << "the main window is shown";

    // The second launch must end on its own with code 0 and nothing on standard error, while the
    // first keeps running.
    auto again = run(MURMELO, {});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(again.err.empty()) << again.err;
    EXPECT_EQ(murmeloWindows(xvfb.display()).size(), 1) << "still the one window";
    EXPECT_EQ(receiver.state(), QProcess::Running);

    // Without a display it says so and runs as --headless does.
    receiver.kill();
    receiver.waitForFinished(5000);
    // A separate process with DISPLAY removed; the killed receiver is no longer holding the port.
    QProcess headless;
    QProcessEnvironment env = environment();
    env.remove(QStringLiteral("DISPLAY"));
    headless.setProcessEnvironment(env);
    headless.start(QString::fromUtf8(MURMELO), QStringList());
    QByteArray err;
    // Waits for the listening line, gathering standard error locally, since `events` belongs to
    // `receiver`.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            err += headless.readAllStandardError();
            return err.contains("Listening on local Wi\u2011Fi");
        },
        20000))
        << err.toStdString();
    // startsWith: the missing-display notice must be the very first thing written.
    EXPECT_TRUE(err.startsWith("murmelo: there is no display to show the window on")) << err.toStdString();
    // SIGTERM, so that it stops as it would when asked.
    headless.terminate();
    EXPECT_TRUE(headless.waitForFinished(10000));
}

// With HOME pointing at a folder that does not exist and no XDG overrides, both the receiver and
// an ordinary command exit with 1 and name the folder. They create nothing, neither in the working
// folder nor at the missing home path.
TEST_F(MurmeloProgram, RefusesToStartWithoutAHomeFolder) {
    auto work = home / "work";
    std::filesystem::create_directories(work);
    for (const QStringList& arguments :
         {QStringList{QStringLiteral("--headless")}, QStringList{QStringLiteral("pairing"), QStringLiteral("qr")}}) {
        QProcess process;
        QProcessEnvironment env = environment();
        // With the XDG folders gone, the program can only derive its paths from HOME.
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        env.insert(QStringLiteral("HOME"), QString::fromStdString((home / "gone").string()));
        process.setProcessEnvironment(env);
        // An empty working folder catches any fallback to relative paths.
        process.setWorkingDirectory(QString::fromStdString(work.string()));
        process.start(QString::fromUtf8(MURMELO), arguments);
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 1) << arguments.join(u' ').toStdString();
        std::string err = process.readAllStandardError().toStdString();
        EXPECT_NE(err.find("the home folder " + (home / "gone").string() + " does not exist"), std::string::npos)
            << err;
        EXPECT_TRUE(std::filesystem::is_empty(work)) << "nothing made in the working folder";
        EXPECT_FALSE(std::filesystem::exists(home / "gone")) << "nor the home folder made up";
    }
}

// While a receiver runs, `pairing reset` exits 1, names the receiver's process id and changes
// nothing, and a second --headless receiver is refused. Once the receiver stops, reset gives a new
// key but keeps the local URL.
TEST_F(MurmeloProgram, ResetsThePairingOnlyWhileNoReceiverRuns) {
    auto before = harbor::decodeJSON<ferry::Pairing>(readFile(exportPairing())).value();
    startReceiver();
    auto refused = run(MURMELO, {QStringLiteral("pairing"), QStringLiteral("reset")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("a receiver is running (process " + std::to_string(receiver.processId()) + ")"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(harbor::decodeJSON<ferry::Pairing>(readFile(exportPairing()))->key, before.key) << "nothing changed";
    // Nor does a second receiver run beside the first, which a reset could not tell about.
    auto second = run(MURMELO, {QStringLiteral("--headless")});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("a receiver is already running"), std::string::npos) << second.err;
    // The receiver has to be fully gone before the reset, or the reset would be refused again.
    receiver.terminate();
    ASSERT_TRUE(receiver.waitForFinished(10000));

    auto reset = run(MURMELO, {QStringLiteral("pairing"), QStringLiteral("reset")});
    EXPECT_EQ(reset.exitCode, 0) << reset.err;
    EXPECT_NE(reset.out.find("Pairing reset"), std::string::npos) << reset.out;
    auto after = harbor::decodeJSON<ferry::Pairing>(readFile(exportPairing())).value();
    // A new key, but the same host in the local URL, so devices still find the computer.
    EXPECT_NE(after.key, before.key);
    EXPECT_EQ(after.localURL, before.localURL);
}

// A pairing stored with a key of the wrong length would reject every device; it is refused, by name, and the
// reset mends it.
TEST_F(MurmeloProgram, AStoredKeyOfTheWrongLengthIsRefused) {
    // Truncates the key to 31 bytes and writes it over the stored file in the secure store.
    // Export, then startup, must both refuse and say what is wrong; after a reset, export yields a
    // valid pairing again.
    auto pairing = harbor::decodeJSON<ferry::Pairing>(readFile(exportPairing())).value();
    pairing.key.resize(31);
    std::filesystem::path stored;
    // The stored pairing is the entry whose name starts with "x-". If there are several, the last
    // one the iteration meets is kept.
    for (const auto& entry : std::filesystem::directory_iterator(home / "data" / "murmelo" / "secure-store"))
        if (entry.path().filename().string().rfind("x-", 0) == 0)
            stored = entry.path();
    ASSERT_FALSE(stored.empty());
    // trunc replaces the stored contents entirely with the edited pairing.
    std::ofstream(stored, std::ios::trunc) << *harbor::encodeJSON(pairing);

    auto export_ = run(MURMELO, {QStringLiteral("pairing"), QStringLiteral("export"),
                                 QString::fromStdString((home / "bad.json").string())});
    // Exit 1, not 2: the arguments were fine, the stored state was not.
    EXPECT_EQ(export_.exitCode, 1);
    EXPECT_NE(export_.err.find(stored.string()), std::string::npos) << export_.err;
    EXPECT_NE(export_.err.find("31 bytes instead of 32"), std::string::npos) << export_.err;
    EXPECT_FALSE(std::filesystem::exists(home / "bad.json")) << "never exported";

    // Started directly rather than through startReceiver, because this run is expected never to
    // reach the listening line.
    receiver.setProcessEnvironment(environment());
    receiver.start(QString::fromUtf8(MURMELO), {QStringLiteral("--headless")});
    ASSERT_TRUE(waitForEvent("Startup failed"));
    EXPECT_TRUE(waitForEvent("31 bytes instead of 32"));
    // No listening line at all: startup stopped before the network was opened.
    EXPECT_EQ(eventCount("Listening on local"), 0);
    receiver.terminate();
    receiver.waitForFinished(10000);

    // reset replaces the damaged pairing, even though it could not be read.
    EXPECT_EQ(run(MURMELO, {QStringLiteral("pairing"), QStringLiteral("reset")}).exitCode, 0);
    auto mended = harbor::decodeJSON<ferry::Pairing>(readFile(exportPairing()));
    ASSERT_TRUE(mended.ok());
    EXPECT_TRUE(mended->isValid());
}

// Uses lstat, so a symbolic link is examined itself rather than its target. The mask 07777 keeps
// the setuid, setgid and sticky bits, so any of them set would make a comparison with 0700 or 0600
// fail.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The settings folder and file are made private even under umask 000, and existing open modes are
// tightened. An unparsable file is renamed aside and the rename logged. A symbolic link in the
// file's place is moved aside without its target ever being written.
TEST_F(MurmeloProgram, TheSettingsArePrivateAndNeverSilentlyReplaced) {
    const auto folder = home / "config" / "Murmelo";
    const auto file = folder / "Murmelo.ini";
    {
        // Under umask 000 everything made would be open to all.
        QProcess process;
        process.setProcessEnvironment(environment());
        // exec replaces the shell, so the program runs with the umask this shell just set.
        process.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), QStringLiteral("umask 000; exec \"$0\" pairing export \"$1\""),
                       QString::fromUtf8(MURMELO), QString::fromStdString((home / "p.json").string())});
        ASSERT_TRUE(process.waitForFinished(30000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(file), 0600u);
        // The settings file also holds the activity log, which is how the test knows it was
        // written in this run.
        EXPECT_NE(readFile(file).find("activityLog.v3"), std::string::npos) << "the events were written there";
    }

    // An older file open to others is tightened.
    ::chmod(folder.c_str(), 0755);
    ::chmod(file.c_str(), 0644);
    // An ordinary command is enough to tighten the modes.
    EXPECT_EQ(run(MURMELO, {QStringLiteral("pairing"), QStringLiteral("qr")}).exitCode, 0);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);

    // Collects every entry whose name starts with the kept-aside prefix. Its suffix is not
    // predictable, so only the prefix is matched.
    auto keptAside = [&] {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().rfind("Murmelo.ini.unreadable-", 0) == 0)
                found.push_back(entry.path());
        return found;
    };
    // A file that cannot be parsed is kept, renamed, and the log says where.
    const std::string damaged = "\x01\x02 not settings \xff\xfe";
    // Binary mode writes these bytes exactly as they are.
    std::ofstream(file, std::ios::trunc | std::ios::binary) << damaged;
    startReceiver();
    ASSERT_TRUE(waitForEvent("Settings file kept aside"));
    auto aside = keptAside();
    // Exactly one copy, holding the damaged bytes unchanged, and the log names it.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), damaged);
    EXPECT_TRUE(events.contains(QByteArray::fromStdString(aside[0].filename().string())));
    receiver.terminate();
    receiver.waitForFinished(10000);
    // The fresh file that replaced the damaged one is private and already records the event.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_NE(readFile(file).find("Settings file kept aside"), std::string::npos);

    // A link is never written through: the link is moved aside and its target left alone.
    std::filesystem::remove_all(aside[0]);
    // Holds valid settings, so any write through the link would show as a change here.
    const auto target = home / "elsewhere.ini";
    std::ofstream(target) << "[General]\ncloudEnabled=false\n";
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
    auto qr = run(MURMELO, {QStringLiteral("pairing"), QStringLiteral("qr")});
    EXPECT_EQ(qr.exitCode, 0) << qr.err;
    // Byte for byte what was written above.
    EXPECT_EQ(readFile(target), "[General]\ncloudEnabled=false\n");
    // A regular file now stands where the link was, and the link itself is the one entry kept
    // aside.
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    ASSERT_EQ(keptAside().size(), 1u);
    EXPECT_TRUE(std::filesystem::is_symlink(keptAside()[0]));
}

// A device name is outside data: whatever it holds, each event stays one line of four fields.
TEST_F(MurmeloProgram, OutsideTextCannotForgeOutputLines) {
    // The device name carries a newline, tabs shaped like an event line, and an ESC sequence.
    // After the dictation, the log may hold no ESC byte, every event line must have exactly four
    // tab-separated fields, none may start with the forged timestamp, and the name must appear in
    // escaped form.
    startReceiver();
    auto pairingFile = exportPairing();
    const QString from = QStringLiteral("Watch\n2026-01-01T00:00:00Z\tsuccess\tForged\tevent\x1b[2J");
    auto sent = send(pairingFile, {QStringLiteral("--from"), from, QStringLiteral("Hello")});
    ASSERT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    ASSERT_TRUE(waitForEvent("Received from"));
    receiver.terminate();
    receiver.waitForFinished(10000);
    // Picks up whatever was written between the last wait and the exit.
    events += receiver.readAllStandardError();
    // Every line that looks like an event (the program's other lines and a sanitizer's report do not) has four
    // fields, and none is the forged one.
    const QRegularExpression eventLine(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT"));
    int eventLines = 0;
    for (const QByteArray& line : events.split('\n')) {
        EXPECT_FALSE(line.contains('\x1b')) << line.toStdString();
        if (!eventLine.match(QString::fromUtf8(line)).hasMatch())
            continue;
        ++eventLines;
        // Three tabs, so four fields.
        EXPECT_EQ(line.count('\t'), 3) << line.toStdString();
        EXPECT_FALSE(line.startsWith("2026-01-01T00:00:00Z")) << "a forged line";
    }
    EXPECT_GE(eventLines, 4);
    // Newline, tab and ESC appear as the visible escapes \n, \t and \x1B, so the whole name stays
    // inside one field.
    EXPECT_TRUE(events.contains("Received from Watch\\n2026-01-01T00:00:00Z\\tsuccess\\tForged\\tevent\\x1B[2J"))
        << events.toStdString();
}

// A dictation is copied to the clipboard. A repeat with the same id returns the recorded outcome
// without touching the clipboard. A wrong key gets 401 and one logged warning. Malformed and
// oversized raw requests get 400 and 413 without being logged. The dictated text never reaches the
// log.
TEST_F(MurmeloProgram, DirectRoadEndToEnd) {
    startReceiver();
    auto pairingFile = exportPairing();
    // One fixed id for both sends, so the second one is a repeat of the first.
    const QString id = QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");

    auto first =
        send(pairingFile, {QStringLiteral("--json"), QStringLiteral("--id"), id, QStringLiteral("Hello desk")});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err << events.toStdString();
    EXPECT_NE(first.out.find(R"({"result":"delivered","outcome":"copied","route":"local"})"), std::string::npos)
        << first.out;
    EXPECT_EQ(clipboard(), "Hello desk");

    // The same dictation again: the recorded outcome, no second effect.
    auto second =
        send(pairingFile, {QStringLiteral("--json"), QStringLiteral("--id"), id, QStringLiteral("Something else")});
    // The recorded outcome is returned for the repeat, and the new text is never applied.
    EXPECT_NE(second.out.find(R"("outcome":"copied")"), std::string::npos) << second.out;
    EXPECT_EQ(clipboard(), "Hello desk");
    EXPECT_TRUE(waitForEvent("Received from"));

    auto ping = send(pairingFile, {QStringLiteral("ping"), QStringLiteral("local")});
    EXPECT_EQ(ping.exitCode, 0) << ping.out << ping.err;

    // A device holding another key: 401, and one warning.
    auto other = harbor::decodeJSON<ferry::Pairing>(readFile(pairingFile)).value();
    other.key = ferry::Pairing::generateKey();
    auto otherFile = home / "other.json";
    std::ofstream(otherFile) << *harbor::encodeJSON(other);
    auto rejected = send(otherFile, {QStringLiteral("--json"), QStringLiteral("Not for you")});
    // Exit 1, with the HTTP status shown in the output.
    EXPECT_EQ(rejected.exitCode, 1) << rejected.out;
    EXPECT_NE(rejected.out.find("Computer answered 401"), std::string::npos) << rejected.out;
    EXPECT_TRUE(waitForEvent("Rejected a local request"));
    // Exactly one warning for the one rejected request.
    EXPECT_EQ(eventCount("Rejected a local request"), 1);

    EXPECT_TRUE(rawExchange("GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 400 Error\r\n"));
    // The header declares 200000 bytes and 140000 follow. The receiver must answer 413 without the
    // client having sent the whole body.
    QByteArray oversized = "POST /v2/dictate HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + QByteArray(140000, 'a');
    EXPECT_TRUE(rawExchange(oversized).startsWith("HTTP/1.1 413 Error\r\n"));
    EXPECT_EQ(eventCount("Rejected a local request"), 1) << "garbage and oversized requests are not logged";
    // Every event before the rejection has been read by now: the repeat added none.
    EXPECT_EQ(eventCount("Received from"), 1);
    EXPECT_EQ(clipboard(), "Hello desk");

    receiver.terminate();
    ASSERT_TRUE(receiver.waitForFinished(10000));
    // A normal exit with code 0 after SIGTERM, followed by the "stopped" line.
    EXPECT_EQ(receiver.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(receiver.exitCode(), 0);
    events += receiver.readAllStandardError();
    EXPECT_TRUE(events.contains("murmelo: stopped"));
    EXPECT_FALSE(events.contains("Hello desk")) << "dictated text never reaches the log";
}

// The local API of a running receiver through the command line: the token, the notes a dictation made, a
// deletion, and what happens once the receiver is gone.
TEST_F(MurmeloProgram, LocalAPICommandsEndToEnd) {
    auto token = run(MURMELO, {QStringLiteral("token")});
    ASSERT_EQ(token.exitCode, 0) << token.err;
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9a-f]{64}\n$")).match(QString::fromStdString(token.out)).hasMatch())
        << token.out;
    // A second call prints the same token; it was made once and stored.
    EXPECT_EQ(run(MURMELO, {QStringLiteral("token")}).out, token.out) << "made once";

    // With no receiver running, notes exits 1 and says so.
    auto stopped = run(MURMELO, {QStringLiteral("notes")});
    EXPECT_EQ(stopped.exitCode, 1);
    EXPECT_NE(stopped.err.find("no receiver is running"), std::string::npos) << stopped.err;

    startReceiver();
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, 8766);
            return probe.waitForConnected(1000);
        },
        10000))
        << "nothing listens on 127.0.0.1:8766: " << events.toStdString();
    auto pairingFile = exportPairing();
    const QString id = QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    auto sent = send(pairingFile, {QStringLiteral("--id"), id, QStringLiteral("Hello from the watch")});
    ASSERT_EQ(sent.exitCode, 0) << sent.out << sent.err;

    auto listed = run(MURMELO, {QStringLiteral("notes"), QStringLiteral("--json")});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // The id comes back in upper case, although it was sent in lower case.
    EXPECT_NE(listed.out.find(R"("id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301")"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(R"("text":"Hello from the watch")"), std::string::npos) << listed.out;
    // "FROM THE" matches "Hello from the watch": search ignores case. The human listing is one
    // line per note, and there is one note.
    auto human = run(MURMELO, {QStringLiteral("notes"), QStringLiteral("list"), QStringLiteral("--search"),
                               QStringLiteral("FROM THE")});
    ASSERT_EQ(human.exitCode, 0) << human.err;
    EXPECT_NE(human.out.find("Hello from the watch\n"), std::string::npos) << human.out;
    EXPECT_EQ(std::count(human.out.begin(), human.out.end(), '\n'), 1) << human.out;
    auto none = run(MURMELO, {QStringLiteral("notes"), QStringLiteral("--search"), QStringLiteral("absent")});
    EXPECT_EQ(none.out, "No notes.\n");
    auto latest = run(MURMELO, {QStringLiteral("notes"), QStringLiteral("latest"), QStringLiteral("--json")});
    EXPECT_NE(latest.out.find(R"("note":{)"), std::string::npos) << latest.out;

    // No relay is set here: the receiver says what asking needs, and asks nothing.
    auto dictate = run(MURMELO, {QStringLiteral("dictate")});
    EXPECT_EQ(dictate.exitCode, 0) << dictate.err;
    EXPECT_EQ(dictate.out, "Needs a relay \u00b7 add it in Settings\n");

    // A malformed id is a usage error (2); a well-formed id with no note is exit 1.
    auto bad = run(MURMELO, {QStringLiteral("notes"), QStringLiteral("delete"), QStringLiteral("nonsense")});
    EXPECT_EQ(bad.exitCode, 2) << bad.err;
    auto deleted = run(MURMELO, {QStringLiteral("notes"), QStringLiteral("delete"), id});
    EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "Deleted 3F2504E0-4F89-11D3-9A0C-0305E82C3301\n");
    // The JSON listing is empty after the delete.
    EXPECT_EQ(run(MURMELO, {QStringLiteral("notes"), QStringLiteral("--json")}).out, "{\"notes\":[]}\n");
    auto unknown = run(MURMELO, {QStringLiteral("notes"), QStringLiteral("delete"),
                                 QStringLiteral("00000000-0000-0000-0000-000000000001")});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.err.find("no note with the id"), std::string::npos) << unknown.err;

    receiver.terminate();
    ASSERT_TRUE(receiver.waitForFinished(10000));
    events += receiver.readAllStandardError();
    // The first 64 characters are the token without its trailing newline.
    EXPECT_FALSE(events.contains(token.out.substr(0, 64).c_str())) << "the token never reaches the log";
    // Once the receiver is gone, `notes latest` fails again with exit 1.
    EXPECT_EQ(run(MURMELO, {QStringLiteral("notes"), QStringLiteral("latest")}).exitCode, 1);
}

// An older version's layout (the journal in VoxRelay, the notes in Murmelo) moves into the one folder before the
// receiver opens either: the notes are there, and a dictation it already delivered is not delivered again.
TEST_F(MurmeloProgram, TheOlderLayoutMovesInWithEveryNoteAndDelivery) {
    // Keeps the cloud out of both receiver runs.
    turnCloudOff();
    startReceiver();
    auto pairingFile = exportPairing();
    const QString id = QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    auto first = send(pairingFile, {QStringLiteral("--id"), id, QStringLiteral("Hello desk")});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    receiver.terminate();
    ASSERT_TRUE(receiver.waitForFinished(10000));
    const auto data = home / "data";
    // Both files must exist in the new layout before the test moves them.
    ASSERT_TRUE(std::filesystem::is_regular_file(data / "murmelo" / "notes" / "Notes.store"));
    ASSERT_TRUE(std::filesystem::is_regular_file(data / "murmelo" / "delivery-journal.json"));

    // The notes folder goes back to its older place, together with a lock file written as if by an
    // earlier run.
    std::filesystem::rename(data / "murmelo" / "notes", data / "Murmelo");
    std::ofstream(data / "Murmelo" / "receiver.lock") << "1\n";
    std::filesystem::create_directories(data / "VoxRelay");
    std::filesystem::rename(data / "murmelo" / "delivery-journal.json", data / "VoxRelay" / "delivery-journal.json");
    // Cleared so that the next wait only sees this run's lines.
    events.clear();
    startReceiver();
    EXPECT_TRUE(waitForEvent("Moved your data")) << events.toStdString();
    EXPECT_TRUE(events.contains(
        ("the notes from " + (data / "Murmelo").string() + " to " + (data / "murmelo" / "notes").string()).c_str()))
        << events.toStdString();
    // Both older folders are gone after the move, not merely emptied.
    EXPECT_FALSE(std::filesystem::exists(data / "Murmelo"));
    EXPECT_FALSE(std::filesystem::exists(data / "VoxRelay"));

    auto again = send(pairingFile, {QStringLiteral("--id"), id, QStringLiteral("Something else")});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    // The journal from before the move still knows the id, so the repeat has no effect on the
    // clipboard.
    EXPECT_NE(clipboard(), "Something else") << "the journal came along: no second effect";
    auto listed = run(MURMELO, {QStringLiteral("notes"), QStringLiteral("--json")});
    EXPECT_NE(listed.out.find(R"("text":"Hello desk")"), std::string::npos) << listed.out << listed.err;
}

// The receiver serves the clipboard itself; when it quits, a running clipboard manager takes the last dictation
// over, so that it can still be pasted.
TEST_F(MurmeloProgram, TheClipboardOutlivesTheProgram) {
    struct Case {
        const char* name;
        bool manager;
        bool interrupt; // SIGINT rather than SIGTERM
    } cases[] = {{"a manager, SIGTERM", true, false}, {"a manager, SIGINT", true, true}, {"no manager", false, false}};
    for (const auto& c : cases) {
        // Made anew for each case that wants one, and destroyed at the end of the iteration.
        std::unique_ptr<x11test::ClipboardManager> manager;
        if (c.manager) {
            manager = std::make_unique<x11test::ClipboardManager>(xvfb.display(),
                                                                  x11test::ClipboardManager::Behaviour::saves);
            ASSERT_TRUE(manager->ok()) << c.name;
        }
        events.clear();
        startReceiver();
        auto pairingFile = exportPairing();
        // The case name is part of the text, so a clipboard left by the previous case can never
        // match.
        const QString text = QStringLiteral("Kept after quitting \u00b7 ") + QString::fromUtf8(c.name);
        auto sent = send(pairingFile, {text});
        ASSERT_EQ(sent.exitCode, 0) << c.name << sent.out << sent.err;
        ASSERT_EQ(clipboard(), text.toStdString()) << c.name;

        ::kill(static_cast<pid_t>(receiver.processId()), c.interrupt ? SIGINT : SIGTERM);
        // The receiver must exit 0 under either signal.
        ASSERT_TRUE(receiver.waitForFinished(10000)) << c.name;
        EXPECT_EQ(receiver.exitCode(), 0) << c.name;
        events += receiver.readAllStandardError();
        EXPECT_FALSE(events.contains("did not take the clipboard")) << c.name << events.toStdString();
        if (c.manager) {
            // One save request per quit: the manager was asked exactly once.
            EXPECT_EQ(manager->saveRequests(), 1) << c.name;
            EXPECT_EQ(clipboard(), text.toStdString()) << c.name << ": pasteable from the manager";
        } else {
            EXPECT_EQ(clipboard(), "") << c.name << ": gone with the program";
        }
        // Removed so that the next case's export writes the file afresh.
        std::filesystem::remove(pairingFile);
    }
}

// The test owns org.freedesktop.login1 on a private bus given to the receiver as its system bus. A
// PrepareForSleep(true) signal pauses the receiver: sends and pings get 503 and nothing reaches
// the clipboard. PrepareForSleep(false) resumes it, and a ping then succeeds.
TEST_F(MurmeloProgram, AnswersBusyWhileTheMachineSleeps) {
    // A private message bus plays the system bus, and this test plays the login manager on it.
    if (!murmelo::testbus::PrivateBus::installed())
        GTEST_SKIP() << "dbus-daemon is not installed (package dbus-daemon)";
    murmelo::testbus::PrivateBus bus;
    ASSERT_TRUE(bus.start()) << bus.error().toStdString();
    const QString address = bus.address();
    {
        // A named connection, so that it can be dropped by name once `login` has gone out of
        // scope.
        QDBusConnection login = QDBusConnection::connectToBus(address, QStringLiteral("fake-logind"));
        ASSERT_TRUE(login.isConnected());
        ASSERT_TRUE(login.registerService(QStringLiteral("org.freedesktop.login1")));
        // Sends the Manager's PrepareForSleep signal with the given flag. The ASSERT inside
        // returns only from this lambda.
        auto prepareForSleep = [&](bool sleeping) {
            QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                             QStringLiteral("org.freedesktop.login1.Manager"),
                                                             QStringLiteral("PrepareForSleep"));
            signal << sleeping;
            ASSERT_TRUE(login.send(signal));
        };

        // Must be set before startReceiver, because environment() reads it when the receiver is
        // started.
        busAddress = address;
        startReceiver();
        auto pairingFile = exportPairing();
        prepareForSleep(true);
        ASSERT_TRUE(waitForEvent("Paused while the computer sleeps")) << events.toStdString();

        auto asleep = send(pairingFile, {QStringLiteral("--json"), QStringLiteral("Not now")});
        EXPECT_EQ(asleep.exitCode, 1) << asleep.out;
        EXPECT_NE(asleep.out.find("Computer answered 503"), std::string::npos) << asleep.out;
        auto ping = send(pairingFile, {QStringLiteral("ping"), QStringLiteral("local")});
        EXPECT_EQ(ping.exitCode, 1);
        // A ping gets the exact status line and exit 1.
        EXPECT_EQ(ping.out, "Computer answered 503\n");
        EXPECT_NE(clipboard(), "Not now");

        prepareForSleep(false);
        ASSERT_TRUE(waitForEvent("Resumed after sleep"));
        // After the resume signal, a ping succeeds again.
        EXPECT_EQ(send(pairingFile, {QStringLiteral("ping"), QStringLiteral("local")}).exitCode, 0);
        receiver.terminate();
        receiver.waitForFinished(10000);
    }
    // The connection is dropped only after `login` went out of scope, and before the bus daemon
    // stops.
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
    bus.stop();
}

// Resident memory in KiB, from the kernel's view of the process; -1 when unreadable.
long residentKiB(qint64 pid) {
    // Reads the VmRSS line of /proc/PID/status. stol skips the spaces after "VmRSS:" and stops at
    // " kB", so "VmRSS:     12345 kB" gives 12345. A process that is gone, or a missing line,
    // gives -1.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Counts the entries of /proc/PID/fd. When that folder cannot be opened, for example because the
// process has exited, the result is -1.
int openDescriptors(qint64 pid) {
    std::error_code error;
    auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
    return error ? -1 : static_cast<int>(std::distance(entries, std::filesystem::directory_iterator()));
}

// Measures a stable descriptor count, then opens a burst of silent connections from 64 addresses.
// The receiver must stay within 20 descriptors of the baseline, return to it, and grow by less
// than 8 MiB. Sixteen silent peers from four addresses must each be held about ten seconds while a
// seventeenth is turned away. Afterwards a ping must still succeed.
TEST_F(MurmeloProgram, ABurstOfConnectionsStaysWithinTheLimits) {
    turnCloudOff();
    startReceiver();
    const qint64 pid = receiver.processId();
    // Started, the receiver still opens what it opens lazily: the baseline is its count once that holds still.
    int baseline = openDescriptors(pid);
    QElapsedTimer unchanged;
    unchanged.start();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (int now = openDescriptors(pid); now != baseline) {
                baseline = now;
                unchanged.restart();
            }
            return unchanged.elapsed() >= 500;
        },
        15000));
    // A positive baseline means the process was readable; -1 would make every later comparison
    // meaningless.
    ASSERT_GT(baseline, 0);
    const long memoryBefore = residentKiB(pid);

    // floodScale multiplies the burst size, so with a scale of 1 there are 1000 attempts.
    const int burst = 1000 * testsupport::floodScale();
    // Raises this process's soft descriptor limit to at least the burst plus 3096, but never above
    // the hard limit. With a burst of 1000, that asks for 4096.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur =
        std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(burst) + 3096));
    ::setrlimit(RLIMIT_NOFILE, &limit);

    // A thousand connection attempts at once (by default), none of which ever sends a byte.
    std::vector<int> peers;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8765);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QElapsedTimer sinceBurst;
    sinceBurst.start();
    // Non-blocking sockets, so each connect returns at once and the whole burst is in flight
    // together.
    for (int i = 0; i < burst; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << "descriptor " << i;
        // From many addresses: one address alone may hold only four places.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 16 + static_cast<uint32_t>(i % 64));
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        peers.push_back(fd);
    }
    // Samples the receiver's descriptor count every 20 ms until 3 s after the burst began, keeping
    // the highest value.
    int most = 0;
    while (sinceBurst.elapsed() < 3000) {
        most = std::max(most, openDescriptors(pid));
        QTest::qWait(20);
    }
    // Sixteen admitted connections, and at most a handful being turned away at any moment.
    EXPECT_LE(most, baseline + 16 + 4) << "baseline " << baseline;

    // Closing every peer leaves the receiver with queued connections whose other end is gone.
    for (int fd : peers)
        ::close(fd);
    // Back to the baseline, and staying there: connections of the burst still queued in the kernel are
    // accepted, find their peer gone and are closed, which must be over before the next part counts places.
    QElapsedTimer atBaseline;
    // The count must stay at or below the baseline for 1.5 s without a break. Any rise invalidates
    // the timer and starts the hold over.
    bool settled = QTest::qWaitFor(
        [&] {
            if (openDescriptors(pid) > baseline) {
                atBaseline.invalidate();
                return false;
            }
            if (!atBaseline.isValid())
                atBaseline.start();
            return atBaseline.elapsed() >= 1500;
        },
        15000);
    EXPECT_TRUE(settled) << openDescriptors(pid) << " descriptors, " << baseline << " before the burst";
    // A thousand connections come and go without leaving their buffers behind (a leak of even a few KiB each
    // would show).
    const long memoryAfter = residentKiB(pid);
    std::printf("[ flood    ] resident memory %ld KiB before the burst, %ld KiB after\n", memoryBefore, memoryAfter);
#ifndef __SANITIZE_ADDRESS__ // the sanitizer holds freed memory back on purpose, so its figure means nothing here
    EXPECT_LT(memoryAfter - memoryBefore, 8 * 1024);
#endif

    // Sixteen silent peers (four from each of four addresses, the most one address may hold) are held for ten
    // seconds after admission, not less and not much more; a seventeenth is turned away at once.
    auto connected = [&](int from) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(from));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    // A non-blocking peek. EAGAIN means the connection is still open with nothing to read. End of
    // file, any other error, or a byte of data all count as not open.
    auto isOpen = [](int fd) {
        char byte;
        ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    };
    std::vector<int> silent;
    for (int i = 0; i < 16; ++i)
        silent.push_back(connected(i / 4));
    QElapsedTimer sinceAdmission;
    sinceAdmission.start();
    // A pause so that the receiver can admit all sixteen before the seventeenth arrives.
    QTest::qWait(300);
    // A fifth address, so that the per-address limit cannot be what turns it away.
    int seventeenth = connected(4);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !isOpen(seventeenth); }, 2000)) << "the seventeenth was held";
    ::close(seventeenth);
    auto openCount = [&] { return std::count_if(silent.begin(), silent.end(), isOpen); };
    // Waits until 9 s after admission; all sixteen must still be open at that point.
    QTest::qWait(static_cast<int>(std::max<qint64>(0, 9000 - sinceAdmission.elapsed())));
    EXPECT_EQ(openCount(), 16) << "closed before the deadline";
    // By about 12 s after admission, every one of them must have been closed by the receiver.
    EXPECT_TRUE(QTest::qWaitFor([&] { return openCount() == 0; }, 3000))
        << openCount() << " still open " << sinceAdmission.elapsed() << " ms after admission";
    for (int fd : silent)
        ::close(fd);

    // And it still serves.
    auto pairingFile = exportPairing();
    EXPECT_EQ(send(pairingFile, {QStringLiteral("ping"), QStringLiteral("local")}).exitCode, 0);
}

// With pasting enabled in the settings, the test's own window is made active and given focus, with
// this host's name and this test's pid. A dictation must report pasteRequested and send Control+V
// to that window, logged with the window's class name. The CLIPBOARD selection must then convert
// to the dictated text.
TEST_F(MurmeloProgram, PastesIntoTheFocusedWindow) {
    std::filesystem::create_directories(home / "config" / "Murmelo");
    // The settings file is written before the receiver starts, so it is read at startup.
    std::ofstream(home / "config" / "Murmelo" / "Murmelo.ini") << "[General]\npasteIntoActiveApp=true\n";
    startReceiver();
    auto pairingFile = exportPairing();

    // A window in front that says whose it is, with the keyboard focus, as a window manager would arrange.
    x11test::TestClient editor(xvfb.display());
    ASSERT_TRUE(editor.ok());
    Window window = editor.createWindow();
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The machine name and pid mark the window as belonging to a process on this computer.
    editor.setTextProperty(window, "WM_CLIENT_MACHINE", "STRING", QByteArray(host));
    editor.setCardinal(window, "_NET_WM_PID", static_cast<unsigned long>(::getpid()));
    // The class name "Editor" is the one the log line below must name.
    XClassHint hint{const_cast<char*>("editor"), const_cast<char*>("Editor")};
    XSetClassHint(editor.display(), window, &hint);
    // Sets both the active window hint and the real input focus, as a window manager would, and
    // syncs so the X server has them before the dictation is sent.
    editor.setActiveWindow(window);
    XSetInputFocus(editor.display(), window, RevertToParent, CurrentTime);
    XSync(editor.display(), False);

    auto sent = send(pairingFile, {QStringLiteral("--json"), QStringLiteral("Pasted words")});
    EXPECT_NE(sent.out.find(R"("outcome":"pasteRequested")"), std::string::npos) << sent.out << events.toStdString();

    // The paste chord arrives...
    KeyCode v = XKeysymToKeycode(editor.display(), XK_v);
    bool pasted = editor.waitForEvent([&](const XEvent& event) {
        return event.type == KeyPress && event.xkey.window == window && event.xkey.keycode == v &&
               (event.xkey.state & ControlMask);
    });
    EXPECT_TRUE(pasted) << "no Control+V reached the focused window";
    EXPECT_TRUE(waitForEvent("Pasted into Editor"));

    // ...and the clipboard it pastes from holds the dictation, served by the receiver.
    Atom clipboardAtom = XInternAtom(editor.display(), "CLIPBOARD", False);
    Atom utf8 = XInternAtom(editor.display(), "UTF8_STRING", False);
    Atom target = XInternAtom(editor.display(), "MURMELO_TEST_PASTE", False);
    XConvertSelection(editor.display(), clipboardAtom, utf8, target, window, CurrentTime);
    bool converted = false;
    QElapsedTimer timer;
    timer.start();
    // Waits in 1 s slices for up to 10 s in total.
    while (!converted && timer.elapsed() < 10000) {
        // The receiver answers from its own event loop, which runs in its own process.
        converted = editor.waitForEvent(
            [&](const XEvent& event) { return event.type == SelectionNotify && event.xselection.property == target; },
            1s);
    }
    ASSERT_TRUE(converted) << "nobody served the clipboard";
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads up to 1024 32-bit units (4096 bytes) and deletes the property. For 8-bit data, `items`
    // is the byte count, so it gives the string's length.
    XGetWindowProperty(editor.display(), window, target, 0, 1024, True, AnyPropertyType, &type, &format, &items, &after,
                       &data);
    std::string text = data ? std::string(reinterpret_cast<char*>(data), items) : std::string();
    if (data)
        XFree(data);
    EXPECT_EQ(text, "Pasted words");
}

} // namespace
