// The cloud road with the real programs over TLS: `murmelo --headless` holding its WebSocket to `murmelo-relay`
// (certificate from a throw-away CA, trusted through MURMELO_CA_FILE), and `murmelo-send` posting through the
// relay or reaching the receiver directly.

#include "ferry/cloud_client.h"
#include "ferry/http_transport.h"
#include "ferry/pairing.h"
#include "harbor/dictation.h"
#include "harbor/direct_codec.h"
#include "harbor/json.h"
#include "harbor/uuid.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "../../platform/linux/tests/x11/xvfb.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, which then
// fails to decode in the caller.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits on newlines with getline, so a trailing newline adds no empty last entry. For example,
// "a\nb\n" gives two lines, which is what the size checks on murmelo-send's --json output rely on.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

/// A `murmelo --headless` with a home of its own; what it printed (one line per activity event) in `events`.
struct Receiver {
    // The temporary directory serves as HOME, holds the XDG data and config folders, and is also
    // the runtime directory (see environment()), so two receivers share no files.
    testsupport::TempDir home;
    QProcess process;
    // Standard error is drained on every read, so it is appended here and counts always cover
    // everything printed since start.
    QByteArray events;

    // Kills a receiver that is still running, so a failed assertion leaves no headless process
    // behind.
    ~Receiver() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Polls until the text has appeared at least count times in total. Callers therefore pass
    // running totals, such as 2 for the second "Connected to the cloud".
    bool waitForEvent(const char* text, int count = 1, std::chrono::milliseconds timeout = 20s) {
        return QTest::qWaitFor([&] { return eventCount(text) >= count; }, static_cast<int>(timeout.count()));
    }
    // Counts substring occurrences, not whole lines: "Received from" also matches every "Received
    // from Watch\tCloud…" event.
    int eventCount(const char* text) {
        events += process.readAllStandardError();
        return static_cast<int>(events.count(text));
    }
};

// Each test gets a fresh CA, a private X server, a relay on loopback serving the CA-signed
// certificate, and one receiver that starts only when a test asks for it.
class MurmeloCloud : public ::testing::Test {
protected:
    testsupport::TestCA ca;
    testsupport::TempDir folder;
    x11test::Xvfb xvfb;
    QProcess relay;
    QByteArray relayOutput;
    // Learned from the relay's "listening on" line, since startRelay(0) lets the system choose the
    // port.
    quint16 relayPort = 0;
    Receiver first;

    // GTEST_SKIP here skips the test body when Xvfb is missing. The certificate and key are
    // written before the relay starts because it is pointed at those files.
    void SetUp() override {
        if (!x11test::Xvfb::installed())
            GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
        ASSERT_TRUE(xvfb.start()) << xvfb.error().toStdString();
        // The ofstream temporaries are flushed and closed at the end of each statement, before the
        // relay reads the files.
        std::ofstream(folder / "cert.pem") << ca.serverCertificatePEM();
        std::ofstream(folder / "key.pem") << ca.serverKeyPEM();
        startRelay(0);
    }

    void TearDown() override {
        if (relay.state() != QProcess::NotRunning) {
            relay.kill();
            relay.waitForFinished(5000);
        }
    }

    /// The relay on 127.0.0.1 at `port` (0: one the system picks), waiting for its listening line.
    void startRelay(quint16 port) {
        // Cleared so that after a restart the match finds the new run's line, not the previous
        // run's.
        relayOutput.clear();
        relay.start(QString::fromUtf8(MURMELO_RELAY),
                    {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--cert"),
                     QString::fromStdString((folder / "cert.pem").string()), QStringLiteral("--key"),
                     QString::fromStdString((folder / "key.pem").string()), QStringLiteral("--ack-wait"),
                     QStringLiteral("1000")});
        ASSERT_TRUE(relay.waitForStarted(10000));
        QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        QRegularExpressionMatch match;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // Output may arrive in pieces, so it is accumulated and the regex is matched
                // against everything so far.
                relayOutput += relay.readAllStandardError();
                match = listening.match(QString::fromUtf8(relayOutput));
                return match.hasMatch();
            },
            10000))
            << relayOutput.toStdString();
        // When a fixed port is passed, this reads back the same port.
        relayPort = static_cast<quint16>(match.captured(1).toUInt());
    }

    void stopRelay() {
        // QProcess::terminate sends SIGTERM on Unix, giving the relay an orderly shutdown that the
        // receiver sees as a lost connection.
        relay.terminate();
        ASSERT_TRUE(relay.waitForFinished(10000));
    }

    // Kept with its trailing slash, because the tests compare it byte for byte with the pairing's
    // cloudURL.
    QString relayURL() const { return QStringLiteral("https://127.0.0.1:%1/").arg(relayPort); }

    // Points every path the receiver uses into its own home, and points DISPLAY at the private X
    // server. WAYLAND_DISPLAY and QT_QPA_PLATFORM are removed so Qt picks X11 there. The relay
    // address and the test CA come from MURMELO_CLOUD_URL and MURMELO_CA_FILE.
    QProcessEnvironment environment(const Receiver& receiver) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const auto& home = receiver.home;
        env.insert(QStringLiteral("HOME"), QString::fromStdString(home.path().string()));
        env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((home / "data").string()));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((home / "config").string()));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(home.path().string()));
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(xvfb.display()));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("MURMELO_CLOUD_URL"), relayURL());
        env.insert(QStringLiteral("MURMELO_CA_FILE"), QString::fromStdString(ca.caFile().string()));
        return env;
    }

    struct Result {
        // Stays -1 only when no process ran. run() reports a crash as 128, so it cannot pass as
        // exit code 0.
        int exitCode = -1;
        std::string out;
        std::string err;
    };

    Result run(const Receiver& receiver, const char* program, const QStringList& arguments) {
        return run(environment(receiver), program, arguments);
    }

    /// The receiver's environment as a shell without MURMELO_CLOUD_URL has it.
    QProcessEnvironment withoutOverride(const Receiver& receiver) const {
        QProcessEnvironment env = environment(receiver);
        env.remove(QStringLiteral("MURMELO_CLOUD_URL"));
        return env;
    }

    // A process still running after 30 s fails the expectation, but whatever it printed is still
    // returned for the failure message.
    Result run(const QProcessEnvironment& env, const char* program, const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QString::fromUtf8(program), arguments);
        EXPECT_TRUE(process.waitForFinished(30000)) << program;
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : 128,
                process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
    }

    // Waits for the relay connection, so every test starting from here begins with the WebSocket
    // up.
    void startReceiver(Receiver& receiver) {
        receiver.process.setProcessEnvironment(environment(receiver));
        receiver.process.start(QString::fromUtf8(MURMELO), {QStringLiteral("--headless")});
        ASSERT_TRUE(receiver.process.waitForStarted(10000));
        ASSERT_TRUE(receiver.waitForEvent("Connected to the cloud"))
            << "the receiver did not connect to the relay: " << receiver.events.toStdString();
    }

    // Runs the export in the receiver's environment, so it reads that receiver's stored pairing.
    // This works whether or not the receiver is running.
    std::filesystem::path exportPairing(const Receiver& receiver) {
        auto file = receiver.home / "pairing.json";
        auto result = run(receiver, MURMELO,
                          {QStringLiteral("pairing"), QStringLiteral("export"), QString::fromStdString(file.string())});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return file;
    }

    ferry::Pairing pairing(const Receiver& receiver) {
        return harbor::decodeJSON<ferry::Pairing>(readFile(exportPairing(receiver))).value();
    }

    /// murmelo-send with the receiver's pairing, in `mode`; its --json lines.
    std::vector<std::string> send(const Receiver& receiver, const char* mode, const std::string& id,
                                  const std::string& text) {
        auto file = exportPairing(receiver);
        auto local = pairing(receiver).localURL; // http://NAME.local:8765
        std::string host = local.substr(7, local.rfind(':') - 7);
        // --resolve maps the pairing's host name on port 8765 to loopback, so localOnly reaches
        // the receiver here. --cacert trusts the test CA for the relay, and the fixed --id lets a
        // test send the same dictation twice.
        auto result =
            run(receiver, MURMELO_SEND,
                {QStringLiteral("--pairing"), QString::fromStdString(file.string()), QStringLiteral("--mode"),
                 QString::fromLatin1(mode), QStringLiteral("--cacert"), QString::fromStdString(ca.caFile().string()),
                 QStringLiteral("--resolve"), QString::fromStdString(host) + QStringLiteral(":8765:127.0.0.1"),
                 QStringLiteral("--json"), QStringLiteral("--id"), QString::fromStdString(id), QStringLiteral("--from"),
                 QStringLiteral("Watch"), QString::fromStdString(text)});
        // With --json the sender prints one line per step; the tests expect two and compare the
        // second, the result.
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        return lines(result.out);
    }

    /// The Watch's side of a request: what the relay holds for the pairing, claimed.
    std::optional<ferry::RemoteRequest> claimCurrentRequest(const Receiver& receiver) {
        // The transport trusts only the test CA, so it can reach the relay over TLS.
        ferry::HTTPTransport transport{ferry::HTTPTransport::Options{ca.caFile().string(), {}}};
        ferry::CloudClient watch(pairing(receiver), transport.function());
        auto current = watch.currentRequest();
        // A failed call and an empty relay both give nullopt.
        if (!current.ok() || !*current)
            return std::nullopt;
        auto claimed = watch.claim((*current)->id);
        EXPECT_TRUE(claimed.ok());
        // Returns the request as read before the claim, so its state is still "requested".
        return **current;
    }

    /// xdotool typing `keys` on the private X server.
    void pressKeys(const char* keys) {
        QProcess xdotool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(xvfb.display()));
        xdotool.setProcessEnvironment(env);
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(keys)});
        // Fails when xdotool is missing or exits non-zero, and shows its error output.
        ASSERT_TRUE(xdotool.waitForFinished(10000) && xdotool.exitCode() == 0)
            << "xdotool (package xdotool) failed: " << xdotool.readAllStandardError().toStdString();
    }

    static std::string delivered(const char* outcome, const char* route) {
        // Compared as a whole string with the sender's line, so key order and spacing must match
        // exactly.
        return std::string(R"({"result":"delivered","outcome":")") + outcome + R"(","route":")" + route + R"("})";
    }

    std::string clipboard() {
        QProcess xclip;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(xvfb.display()));
        xclip.setProcessEnvironment(env);
        // Reads the clipboard selection of the private X server. A failed xclip gives an empty
        // string, which then fails the comparison.
        xclip.start(QStringLiteral("xclip"),
                    {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
        xclip.waitForFinished(10000);
        return xclip.readAllStandardOutput().toStdString();
    }
};

TEST_F(MurmeloCloud, ADictationThroughTheRelayIsDeliveredAndAnswered) {
    startReceiver(first);
    std::string id = harbor::randomUUID();
    // cloudOnly sends through the relay only, so the copy proves the WebSocket delivery.
    auto output = send(first, "cloudOnly", id, "Pick up the parcel");
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[1], delivered("copied", "cloud"));
    EXPECT_EQ(clipboard(), "Pick up the parcel");
    ASSERT_TRUE(first.waitForEvent("Received from Watch"));
    EXPECT_EQ(first.eventCount("Received from Watch\tCloud \u00b7 Copied to computer"), 1)
        << first.events.toStdString();
    // The dictated text must not appear anywhere in the receiver's output.
    EXPECT_EQ(first.eventCount("Pick up the parcel"), 0) << "dictated text never enters an event";
}

// Each case sends one id by one road and then again by the other, in both orders. received is a
// running total because eventCount covers all output.
TEST_F(MurmeloCloud, TheSameDictationByBothRoadsTakesEffectOnce) {
    startReceiver(first);
    struct Case {
        const char* firstMode;
        const char* firstRoute;
        const char* secondMode;
        const char* secondRoute;
    } cases[] = {{"localOnly", "local", "cloudOnly", "cloud"}, {"cloudOnly", "cloud", "localOnly", "local"}};
    int received = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstMode);
        std::string id = harbor::randomUUID();
        std::string text = std::string("Sent ") + c.firstMode + " first";
        auto firstSend = send(first, c.firstMode, id, text);
        ASSERT_EQ(firstSend.size(), 2u);
        EXPECT_EQ(firstSend[1], delivered("copied", c.firstRoute));
        ASSERT_TRUE(first.waitForEvent("Received from Watch", ++received));
        EXPECT_EQ(clipboard(), text);

        // The repeat must get the outcome recorded for the first delivery, reported with the
        // second road's route.
        auto again = send(first, c.secondMode, id, text);
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(again[1], delivered("copied", c.secondRoute)) << "the recorded outcome, by the other road";
        // Gives a wrongful second delivery time to print its event before the count is checked.
        QTest::qWait(300);
        EXPECT_EQ(first.eventCount("Received from Watch"), received) << "no second effect";
    }
}

TEST_F(MurmeloCloud, AMessageSealedWithAnotherKeyIsIgnoredOnceAndNeverAcknowledged) {
    startReceiver(first);
    ferry::Pairing desk = pairing(first);
    harbor::Dictation dictation(harbor::randomUUID(), "Not for this desk", 0);
    dictation.createdAt = harbor::millisecondsSince1970(harbor::Clock::now());
    // Sealed with a freshly generated key, not the pairing's, so the receiver cannot open it.
    auto sealed = harbor::DirectCodec::seal(dictation, ferry::Pairing::generateKey(), false).value();
    ferry::HTTPTransport transport{ferry::HTTPTransport::Options{ca.caFile().string(), {}}};
    ferry::CloudClient client(desk, transport.function());
    auto posted = client.deliver(dictation.id, sealed, 10.0);
    ASSERT_TRUE(posted.ok());
    // Because the receiver never acknowledges the message, the sender gets queued back instead of
    // a receipt.
    EXPECT_EQ(posted->kind, ferry::CloudClient::SendResult::Kind::queued) << "no receipt came back";
    ASSERT_TRUE(first.waitForEvent("Ignored a cloud message"));
    EXPECT_EQ(first.eventCount("Ignored a cloud message\tCouldn't unlock it with this computer's pairing"), 1);
    auto receipt = client.receipt(dictation.id);
    ASSERT_TRUE(receipt.ok());
    EXPECT_FALSE(*receipt) << "never acknowledged";
    EXPECT_EQ(first.eventCount("Received from"), 0);
}

// The port is remembered so the relay comes back at the address the receiver keeps dialling.
TEST_F(MurmeloCloud, ARelayRestartIsReportedOnceAndReconnected) {
    startReceiver(first);
    quint16 port = relayPort;
    stopRelay();
    ASSERT_TRUE(first.waitForEvent("Cloud connection lost"));
    EXPECT_EQ(first.eventCount("Cloud connection lost\tRetrying automatically \u00b7 Reconnecting in 2 s"), 1)
        << first.events.toStdString();
    // Down for longer than the first wait: the failed attempts in between say nothing.
    QTest::qWait(3000);
    // The relay stays down for 3 s, longer than the announced 2 s, so at least one retry fails in
    // between without a new event.
    startRelay(port);
    // The second "Connected to the cloud" in total marks the reconnect.
    ASSERT_TRUE(first.waitForEvent("Connected to the cloud", 2, 30s)) << first.events.toStdString();
    EXPECT_EQ(first.eventCount("Cloud connection lost"), 1);

    auto output = send(first, "cloudOnly", harbor::randomUUID(), "After the restart");
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[1], delivered("copied", "cloud"));
}

TEST_F(MurmeloCloud, ASecondReceiverWithTheSamePairingTakesOver) {
    startReceiver(first);
    // The second receiver has a home of its own holding the same stored pairing.
    Receiver second;
    // Copies the first receiver's secure store into the second home and makes every directory on
    // the way owner-only. The key check then confirms both homes hold one pairing.
    auto storeFrom = first.home / "data" / "murmelo" / "secure-store";
    auto storeTo = second.home / "data" / "murmelo" / "secure-store";
    std::filesystem::create_directories(storeTo.parent_path());
    std::filesystem::copy(storeFrom, storeTo);
    std::filesystem::permissions(second.home / "data", std::filesystem::perms::owner_all);
    std::filesystem::permissions(second.home / "data" / "murmelo", std::filesystem::perms::owner_all);
    std::filesystem::permissions(storeTo, std::filesystem::perms::owner_all);
    ASSERT_EQ(pairing(second).key, pairing(first).key);

    startReceiver(second);
    // The older receiver reports the takeover once. Afterwards it receives nothing, does not
    // reconnect (one "Connected" in total) and reports no lost connection.
    ASSERT_TRUE(first.waitForEvent("Cloud connection taken over"));
    EXPECT_EQ(
        first.eventCount("Cloud connection taken over\tAnother computer is using this pairing. Reset pairing on one "
                         "of them."),
        1);
    auto output = send(second, "cloudOnly", harbor::randomUUID(), "To the newer one");
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[1], delivered("copied", "cloud"));
    EXPECT_TRUE(second.waitForEvent("Received from Watch\tCloud"));
    EXPECT_EQ(first.eventCount("Received from"), 0);
    EXPECT_EQ(first.eventCount("Connected to the cloud"), 1) << "the one taken over does not come back by itself";
    EXPECT_EQ(first.eventCount("Cloud connection lost"), 0);
}

TEST_F(MurmeloCloud, TheSendersHistoryFollowsAQueuedDictationUntilTheDesktopTakesIt) {
    // Paired, but the receiver is not running: the relay keeps the dictation.
    auto file = exportPairing(first);
    auto local = pairing(first).localURL;
    std::string host = local.substr(7, local.rfind(':') - 7);
    // Adds the pairing, CA and name mapping to each call; the subcommand and options follow.
    auto sender = [&](QStringList arguments) {
        QStringList all{QStringLiteral("--pairing"), QString::fromStdString(file.string()),
                        QStringLiteral("--cacert"),  QString::fromStdString(ca.caFile().string()),
                        QStringLiteral("--resolve"), QString::fromStdString(host) + QStringLiteral(":8765:127.0.0.1")};
        return run(first, MURMELO_SEND, all + arguments);
    };
    auto queued = sender({QStringLiteral("--mode"), QStringLiteral("cloudOnly"), QStringLiteral("--json"),
                          QStringLiteral("--timing"), QStringLiteral("Written while away")});
    ASSERT_EQ(queued.exitCode, 0) << queued.out << queued.err;
    EXPECT_NE(queued.out.find(R"({"result":"queued","route":"cloud","seconds":)"), std::string::npos) << queued.out;
    auto waiting = sender({QStringLiteral("pending")});
    // "pending" exits with 3 while the dictation is still waiting.
    EXPECT_EQ(waiting.exitCode, 3) << waiting.out << waiting.err;

    // The desktop comes online, takes the kept dictation and answers it; the receipt waits at the relay.
    startReceiver(first);
    ASSERT_TRUE(first.waitForEvent("Received from")) << first.events.toStdString();
    Result followed;
    // Polls "pending" until it stops answering 3, since the receipt reaches the relay some time
    // after the receiver takes the dictation.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            followed = sender({QStringLiteral("pending")});
            return followed.exitCode != 3;
        },
        20000));
    EXPECT_EQ(followed.exitCode, 0) << followed.out << followed.err;
    EXPECT_NE(followed.out.find("Delivered: Copied to computer  Written while away"), std::string::npos)
        << followed.out;

    auto direct = sender({QStringLiteral("--mode"), QStringLiteral("localOnly"), QStringLiteral("Said at the desk")});
    ASSERT_EQ(direct.exitCode, 0) << direct.out << direct.err;
    auto history = sender({QStringLiteral("--json"), QStringLiteral("history")});
    ASSERT_EQ(history.exitCode, 0) << history.err;
    auto entries = harbor::json::parse(history.out);
    // History lists the newest first: the local send comes before the queued one, which no longer
    // waits.
    ASSERT_TRUE(entries.ok() && entries->size() == 2u) << history.out;
    EXPECT_EQ((*entries)[0]["text"], "Said at the desk");
    EXPECT_EQ((*entries)[0]["outcome"], "copied");
    EXPECT_EQ((*entries)[1]["text"], "Written while away");
    EXPECT_EQ((*entries)[1]["outcome"], "copied");
    EXPECT_EQ((*entries)[1]["waiting"], false);
}

TEST_F(MurmeloCloud, ARelaySetFromTheTerminalIsTakenUpByTheRunningReceiver) {
    // No relay anywhere: the receiver listens on the local network and dials nothing.
    first.process.setProcessEnvironment(withoutOverride(first));
    first.process.start(QString::fromUtf8(MURMELO), {QStringLiteral("--headless")});
    ASSERT_TRUE(first.process.waitForStarted(10000));
    // That nothing is dialled without a relay is the engine's tests' to show: their cloud link records every call.
    ASSERT_TRUE(first.waitForEvent("Listening on local Wi\u2011Fi")) << first.events.toStdString();

    // The relay address is stored from a separate shell. The running receiver confirms it uses the
    // new address, connects, and reports the change once.
    auto set = run(withoutOverride(first), MURMELO, {QStringLiteral("relay"), relayURL()});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_NE(set.out.find("The running Murmelo now uses " + relayURL().toStdString() + "."), std::string::npos)
        << set.out;
    ASSERT_TRUE(first.waitForEvent("Connected to the cloud")) << first.events.toStdString();
    EXPECT_EQ(first.eventCount("Relay address changed"), 1);

    // What any shell exports is what the receiver uses, and the cloud road works with it.
    auto file = first.home / "exported.json";
    auto exported = run(withoutOverride(first), MURMELO,
                        {QStringLiteral("pairing"), QStringLiteral("export"), QString::fromStdString(file.string())});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    // The pairing exported from a shell without the override carries the relay just set.
    EXPECT_EQ(harbor::decodeJSON<ferry::Pairing>(readFile(file)).value().cloudURL, relayURL().toStdString());
    auto output = send(first, "cloudOnly", harbor::randomUUID(), "Through the relay just set");
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[1], delivered("copied", "cloud"));

    // Cleared: the receiver lets go of the relay.
    auto cleared = run(withoutOverride(first), MURMELO, {QStringLiteral("relay"), QStringLiteral("--clear")});
    ASSERT_EQ(cleared.exitCode, 0) << cleared.err;
    EXPECT_NE(cleared.out.find("The running Murmelo uses no relay now."), std::string::npos) << cleared.out;
    EXPECT_TRUE(first.waitForEvent("Relay address removed")) << first.events.toStdString();
}

TEST_F(MurmeloCloud, AnotherShellExportsThePairingTheRunningReceiverShows) {
    startReceiver(first); // with MURMELO_CLOUD_URL
    // A shell without the override stores another address: the running receiver keeps its own for the run.
    auto set =
        run(withoutOverride(first), MURMELO, {QStringLiteral("relay"), QStringLiteral("https://relay.example.com/")});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_NE(set.out.find("The running Murmelo keeps " + relayURL().toStdString()), std::string::npos) << set.out;
    auto file = first.home / "exported.json";
    auto exported = run(withoutOverride(first), MURMELO,
                        {QStringLiteral("pairing"), QStringLiteral("export"), QString::fromStdString(file.string())});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_EQ(harbor::decodeJSON<ferry::Pairing>(readFile(file)).value().cloudURL, relayURL().toStdString());
}

TEST_F(MurmeloCloud, AskingTheWatchByLinkShortcutAndLocalAPI) {
    startReceiver(first);
    // No "Shortcut" event means no warning: nothing else holds the key combination on this
    // display.
    EXPECT_EQ(first.eventCount("Shortcut"), 0) << "the shortcut is free on this display";

    // A link opened while Murmelo runs goes to the running one, which answers with the request's status.
    auto opened = run(first, MURMELO, {QStringLiteral("voxrelay://request")});
    EXPECT_EQ(opened.exitCode, 0) << opened.err;
    EXPECT_EQ(opened.out, "Asking your device\u2026\n");
    ASSERT_TRUE(first.waitForEvent("request\tOpen Murmelo on your device \u00b7 30 s")) << first.events.toStdString();
    EXPECT_EQ(first.eventCount("Asked device to start dictation"), 1);

    // The Watch finds the request at the relay and takes it.
    auto claimed = claimCurrentRequest(first);
    ASSERT_TRUE(claimed) << "the relay holds no request for the Watch";
    EXPECT_EQ(claimed->state, "requested");
    // The receiver sees the claim and shows it as accepted.
    ASSERT_TRUE(first.waitForEvent("request\tAccepted \u00b7 finish dictating on your device"))
        << first.events.toStdString();

    // Control+Alt+Super+D anywhere on the desktop asks again.
    pressKeys("ctrl+alt+super+d");
    ASSERT_TRUE(first.waitForEvent("Asked device to start dictation", 2)) << first.events.toStdString();
    ASSERT_TRUE(first.waitForEvent("request\tOpen Murmelo on your device \u00b7 30 s", 2));

    // And so does a script through the local API.
    auto dictated = run(first, MURMELO, {QStringLiteral("dictate")});
    EXPECT_EQ(dictated.exitCode, 0) << dictated.err;
    EXPECT_EQ(dictated.out, "Asking your device\u2026\n");
    EXPECT_TRUE(first.waitForEvent("Asked device to start dictation", 3));
    EXPECT_EQ(first.eventCount("Request to device failed"), 0) << first.events.toStdString();
}

TEST_F(MurmeloCloud, ALinkWithNoMurmeloRunningStartsOneThatAsksOnceConnected) {
    // Another application holds the shortcut before Murmelo starts.
    Display* other = XOpenDisplay(xvfb.display().constData());
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_d), ControlMask | Mod1Mask | Mod4Mask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    first.process.setProcessEnvironment(environment(first));
    // With no instance running, the link starts the receiver itself. It asks only after
    // connecting, so no "Needs the cloud connection" event appears.
    first.process.start(QString::fromUtf8(MURMELO), {QStringLiteral("voxrelay://request")});
    ASSERT_TRUE(first.process.waitForStarted(10000));
    ASSERT_TRUE(first.waitForEvent("Connected to the cloud")) << first.events.toStdString();
    ASSERT_TRUE(first.waitForEvent("request\tOpen Murmelo on your device \u00b7 30 s")) << first.events.toStdString();
    EXPECT_EQ(first.eventCount("Asked device to start dictation"), 1);
    EXPECT_EQ(first.eventCount("Needs the cloud connection"), 0) << "the request waited for the connection";
    EXPECT_EQ(first.eventCount("warning\tShortcut Ctrl+Alt+Super+D is used by another app"), 1)
        << first.events.toStdString();
    pressKeys("ctrl+alt+super+d");
    QTest::qWait(500);
    // The key press goes to the client holding the grab, so the count stays at one. Closing the
    // display afterwards releases the grab.
    EXPECT_EQ(first.eventCount("Asked device to start dictation"), 1) << "the press went to the application holding it";
    XCloseDisplay(other);

    // The one it started is now the running instance: the next link goes to it.
    auto again = run(first, MURMELO, {QStringLiteral("voxrelay://request")});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "Asking your device\u2026\n");
    EXPECT_TRUE(first.waitForEvent("Asked device to start dictation", 2));
    EXPECT_EQ(first.process.state(), QProcess::Running);
}

} // namespace
