// The one-instance channel: which links ask the Watch, the hand-over to a running instance, and the limits that
// keep a stuck or hostile peer from blocking the next launch.

#include "app/instance_channel.h"

#include "testsupport/temp_dir.h"

#include <QLocalSocket>
#include <QTest>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace murmelo {
namespace {

TEST(InstanceChannel, OnlyVoxrelayRequestAsksTheWatch) {
    struct Case {
        const char* url;
        bool asks;
    } cases[] = {
        {"voxrelay://request", true},     {"VOXRELAY://REQUEST", true}, {"voxrelay://request/", true},
        {"voxrelay://request?x=1", true}, {"voxrelay://other", false},  {"voxrelay:request", false},
        {"https://request", false},       {"voxrelay://", false},       {"", false},
        {"voxrelay://re quest", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isAskWatchURL(QString::fromUtf8(c.url)), c.asks) << c.url;
}

class InstanceChannelTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    QString path = QString::fromStdString((dir / "murmelo.instance").string());
    QStringList handled;

    std::unique_ptr<InstanceServer> listening(int deadlineMs = 5000) {
        auto server = std::make_unique<InstanceServer>(
            path,
            [this](const QString& line) {
                handled.append(line);
                return QStringLiteral("Asking your device\u2026\nsecond line");
            },
            deadlineMs);
        auto listened = server->listen();
        EXPECT_TRUE(listened.ok()) << (listened.ok() ? std::string() : listened.error().toStdString());
        return server;
    }

    // The blocking hand-over on a thread of its own while this thread serves.
    HandOver handOver(const QString& line, int timeoutMs = 10000) {
        auto pending = std::async(std::launch::async, [&] { return handToRunningInstance(path, line, timeoutMs); });
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000));
        return pending.get();
    }
};

TEST_F(InstanceChannelTest, AHandOverIsAnsweredOnOneLineAndAStaleSocketIsReplaced) {
    // Left by an instance that ended without removing its socket.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.toLocal8Bit().constData(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    EXPECT_EQ(handOver(QStringLiteral("voxrelay://request")).kind, HandOver::Kind::noInstance);

    auto server = listening();
    HandOver handed = handOver(QStringLiteral("voxrelay://request"));
    EXPECT_EQ(handed.kind, HandOver::Kind::answered);
    EXPECT_EQ(handed.answer, QStringLiteral("Asking your device\u2026 second line")) << "one line, whatever it held";
    EXPECT_EQ(handled, QStringList{QStringLiteral("voxrelay://request")});
}

TEST_F(InstanceChannelTest, StuckAndOversizedPeersAreCutOffAndTheNextOneIsServed) {
    auto server = listening(300);
    // As many silent peers as there are places, and one more.
    std::vector<std::unique_ptr<QLocalSocket>> silent;
    for (int i = 0; i <= InstanceServer::maxConnections; ++i) {
        silent.push_back(std::make_unique<QLocalSocket>());
        silent.back()->connectToServer(path);
        ASSERT_TRUE(silent.back()->waitForConnected(5000));
    }
    QLocalSocket oversized;
    oversized.connectToServer(path);
    ASSERT_TRUE(oversized.waitForConnected(5000));
    oversized.write(QByteArray(InstanceServer::maxLine + 10, 'x'));
    // Past the deadline every one of them is gone, unanswered, and nothing reached the handler.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            bool allClosed = oversized.state() == QLocalSocket::UnconnectedState;
            for (auto& socket : silent)
                allClosed = allClosed && socket->state() == QLocalSocket::UnconnectedState;
            return allClosed;
        },
        10000));
    for (auto& socket : silent)
        EXPECT_EQ(socket->bytesAvailable(), 0);
    EXPECT_TRUE(handled.isEmpty());

    HandOver handed = handOver(QStringLiteral("voxrelay://request"));
    EXPECT_EQ(handed.kind, HandOver::Kind::answered);
}

TEST_F(InstanceChannelTest, AnInstanceThatNeverAnswersIsAFailureNotAMissingInstance) {
    // Listening but never serving, as a frozen instance would.
    QLocalServer frozen;
    ASSERT_TRUE(frozen.listen(path));
    HandOver handed = handToRunningInstance(path, QStringLiteral("voxrelay://request"), 300);
    EXPECT_EQ(handed.kind, HandOver::Kind::failed);
    EXPECT_FALSE(handed.answer.isEmpty());
}

} // namespace
} // namespace murmelo
