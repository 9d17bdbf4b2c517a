#include "platform/linux/linux_host_names.h"

#include "private_bus.h"

#include "text_literal.h"

#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>

namespace murmelo::linux_platform {
namespace {

using namespace std::chrono_literals;

using test_text::q;

/// Readable in a failure message.
std::string text(const std::optional<QString>& name) {
    // Turns nullopt into a marker string, so that EXPECT_EQ can compare against a plain C string.
    return name ? name->toStdString() : "(no name)";
}

/// What the stand-in says to one question; nothing means it never answers.
using Answer = std::optional<QVariant>;

// In the cases below, only registering and running count as announcing. Collision, failure and 0
// do not.
constexpr qint32 avahiRegistering = 1, avahiRunning = 2, avahiCollision = 3, avahiFailure = 4;

/// Avahi's server object at "/", answering GetHostName and GetState as the test says. It lives on a thread of its
/// own: the receiver's calls block the main thread until answered.
class StandInAvahi : public QDBusVirtualObject {
public:
    // Guarded because the test thread changes the answers while handleMessage reads them on
    // avahiThread.
    void answer(Answer hostName, Answer state) {
        QMutexLocker lock(&mutex_);
        hostName_ = std::move(hostName);
        state_ = std::move(state);
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.path() != q("/") || message.interface() != q("org.freedesktop.Avahi.Server"))
            return false;
        QMutexLocker lock(&mutex_);
        Answer answer;
        if (message.member() == q("GetHostName"))
            answer = hostName_;
        else if (message.member() == q("GetState"))
            answer = state_;
        else
            return false;
        // Unanswered, the call ends only at the caller's timeout.
        if (answer)
            connection.send(message.createReply(*answer));
        // true even when no reply is sent, so the call is still treated as handled and runs to the
        // caller's timeout.
        return true;
    }

private:
    QMutex mutex_;
    Answer hostName_;
    Answer state_;
};

/// A private message bus standing in for the system bus, with Avahi on it when the test starts one. The host name
/// of the system is "desk.lab.example", so its first label is "desk".
class AvahiHostNamesTest : public ::testing::Test {
protected:
    // The avahiThread must be stopped in TearDown before avahi is destroyed. quit and wait return
    // at once on a thread that never started, as happens when SetUp skips.
    testbus::PrivateBus bus;
    QString address;
    QStringList connectionNames;
    QThread avahiThread;
    std::unique_ptr<StandInAvahi> avahi;

    void SetUp() override {
        if (!testbus::PrivateBus::installed())
            GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
        ASSERT_TRUE(bus.start()) << bus.error().toStdString();
        address = bus.address();
        avahiThread.start();
    }

    void TearDown() override {
        // By TearDown, the test body's LinuxHostNames and QDBusConnection objects are gone, so the
        // named connections can be closed.
        for (const QString& connection : connectionNames)
            QDBusConnection::disconnectFromBus(connection);
        avahiThread.quit();
        avahiThread.wait();
        avahi.reset(); // its thread has ended, so nothing else touches it
        bus.stop();
    }

    QDBusConnection connect(const char* role) {
        QString connectionName = q("avahi-test-") + q(role);
        connectionNames.append(connectionName);
        QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName);
        EXPECT_TRUE(bus.isConnected()) << role << ": " << bus.lastError().message().toStdString();
        return bus;
    }

    /// Puts Avahi on the bus, answering as given.
    void runAvahi(Answer hostName, Answer state) {
        avahi = std::make_unique<StandInAvahi>();
        avahi->answer(std::move(hostName), std::move(state));
        // Moved before it is registered, so that its messages are handled away from the main
        // thread.
        avahi->moveToThread(&avahiThread);
        QDBusConnection bus = connect("avahi");
        ASSERT_TRUE(bus.registerVirtualObject(q("/"), avahi.get()));
        // Takes the well-known name LinuxHostNames asks for. The other test shows that only this
        // exact name counts.
        ASSERT_TRUE(bus.registerService(q("org.freedesktop.Avahi")));
    }

    LinuxHostNames names() {
        // The machine-info path does not exist and so plays no part. The system's name gives
        // "desk" as the fallback.
        return LinuxHostNames(
            q("/nonexistent/machine-info"), [] { return QByteArray("desk.lab.example"); }, connect("receiver"));
    }
};

struct AnswerCase {
    const char* name;
    Answer hostName;
    Answer state;
    const char* localHostName;
    bool announced;
};

class AvahiAnswers : public AvahiHostNamesTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AvahiAnswers, GiveTheAnnouncedNameOnlyWhenUsable) {
    const AnswerCase& c = GetParam();
    runAvahi(c.hostName, c.state);
    LinuxHostNames hostNames = names();
    EXPECT_EQ(text(hostNames.localHostName()), c.localHostName);
    EXPECT_EQ(hostNames.localNameAnnounced(), c.announced);
}

// A name that is empty or contains a dot or space is not a usable label, and neither is a
// non-string name. Such a name falls back to "desk" and counts as not announced, even while the
// state is running. A state of the wrong type keeps the name but denies announcing.
INSTANTIATE_TEST_SUITE_P(Cases, AvahiAnswers,
                         ::testing::Values(
                             // Avahi renamed the computer after another on the network claimed its name first.
                             AnswerCase{"renamedAfterConflict", q("desk-2"), avahiRunning, "desk-2", true},
                             AnswerCase{"probingTheName", q("desk-2"), avahiRegistering, "desk-2", true},
                             AnswerCase{"collisionUnresolved", q("desk"), avahiCollision, "desk", false},
                             AnswerCase{"failed", q("desk-2"), avahiFailure, "desk-2", false},
                             AnswerCase{"notStarted", q("desk-2"), 0, "desk-2", false},
                             AnswerCase{"utf8Name", q("jürgens-mäc"), avahiRunning, "jürgens-mäc", true},
                             // An answer that is no usable label: the system's name, which Avahi does not announce.
                             AnswerCase{"emptyName", q(""), avahiRunning, "desk", false},
                             AnswerCase{"nameWithADot", q("desk-2.local"), avahiRunning, "desk", false},
                             AnswerCase{"nameWithASpace", q("desk 2"), avahiRunning, "desk", false},
                             AnswerCase{"nameOfTheWrongType", QVariant(42), avahiRunning, "desk", false},
                             AnswerCase{"stateOfTheWrongType", q("desk-2"), q("running"), "desk-2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AvahiHostNamesTest, ANameAvahiChangesLaterIsSeen) {
    runAvahi(q("desk"), avahiRunning);
    LinuxHostNames hostNames = names();
    EXPECT_EQ(text(hostNames.localHostName()), "desk");
    // The answer changes after the first question. The second result shows the name is asked for
    // again rather than cached.
    avahi->answer(q("desk-3"), avahiRunning);
    EXPECT_EQ(text(hostNames.localHostName()), "desk-3");
    EXPECT_TRUE(hostNames.localNameAnnounced());
}

TEST_F(AvahiHostNamesTest, WithoutAvahiTheNameIsTheSystemsAndNotAnnounced) {
    // Another service on the bus must not be taken for Avahi.
    QDBusConnection other = connect("other");
    // A name that only starts like Avahi's must not be mistaken for it.
    ASSERT_TRUE(other.registerService(q("org.freedesktop.Avahi.Impostor")));
    LinuxHostNames hostNames = names();
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(text(hostNames.localHostName()), "desk");
    EXPECT_FALSE(hostNames.localNameAnnounced());
    // Timed to show that an unowned name fails at once rather than after avahiTimeout.
    EXPECT_LT(timer.elapsed(), LinuxHostNames::avahiTimeout.count()) << "the bus says at once that nobody is there";
}

TEST(AvahiHostNamesWithoutBus, TheNameIsTheSystemsAndNotAnnounced) {
    LinuxHostNames hostNames(
        q("/nonexistent/machine-info"), [] { return QByteArray("desk.lab.example"); }, QDBusConnection(q("no-bus")));
    EXPECT_EQ(text(hostNames.localHostName()), "desk");
    EXPECT_FALSE(hostNames.localNameAnnounced());
}

/// Runs `call` and returns how long it took.
template <class Call> std::chrono::milliseconds timed(Call&& call) {
    QElapsedTimer timer;
    timer.start();
    call();
    return std::chrono::milliseconds(timer.elapsed());
}

TEST_F(AvahiHostNamesTest, AnAvahiThatNeverAnswersCostsOneTimeoutPerQuestion) {
    constexpr auto timeout = LinuxHostNames::avahiTimeout;
    constexpr auto slack = 500ms;
    ASSERT_LE(timeout, 1s) << "start-up must not wait long for a stuck responder";
    runAvahi(std::nullopt, avahiRunning);
    LinuxHostNames hostNames = names();

    std::optional<QString> name;
    auto elapsed = timed([&] { name = hostNames.localHostName(); });
    EXPECT_EQ(text(name), "desk");
    // The lower bound allows 50 ms of timer granularity. The upper bound is avahiTimeout plus 500
    // ms of slack.
    EXPECT_TRUE(elapsed >= timeout - 50ms && elapsed < timeout + slack)
        << "took " << elapsed.count() << " ms for a timeout of " << timeout.count() << " ms";

    bool announced = true;
    // localNameAnnounced waits out a full timeout too, even with the state answering running, so
    // the silent name question also decides announcing.
    elapsed = timed([&] { announced = hostNames.localNameAnnounced(); });
    EXPECT_FALSE(announced);
    EXPECT_TRUE(elapsed >= timeout - 50ms && elapsed < timeout + slack)
        << "took " << elapsed.count() << " ms for a timeout of " << timeout.count() << " ms";
}

TEST_F(AvahiHostNamesTest, AnAvahiStuckOnItsStateDoesNotCountAsAnnouncing) {
    constexpr auto timeout = LinuxHostNames::avahiTimeout;
    runAvahi(q("desk-2"), std::nullopt);
    LinuxHostNames hostNames = names();
    EXPECT_EQ(text(hostNames.localHostName()), "desk-2");
    bool announced = true;
    auto elapsed = timed([&] { announced = hostNames.localNameAnnounced(); });
    EXPECT_FALSE(announced);
    // The state question alone times out here, so only an upper bound is checked.
    EXPECT_LT(elapsed, timeout + 500ms) << "took " << elapsed.count() << " ms";
}

} // namespace
} // namespace murmelo::linux_platform
