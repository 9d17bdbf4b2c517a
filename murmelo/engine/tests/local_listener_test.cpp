// The listener on real loopback sockets: what a sender writes, and exactly what it reads back.

#include "engine/local_listener.h"

#include "harbor/direct_codec.h"
#include "testsupport/temp_dir.h"

#include "http_reply.h"

#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace murmelo {
namespace {

using harbor::Bytes;
using harbor::DeliveryOutcome;
using namespace std::chrono_literals;

// Thirty-two bytes, each of value 5. By default the fixture's key provider returns this. The
// rejection cases derive a wrong key (32 bytes of 6) and a short key (16 bytes of 5) from the same
// pattern.
const Bytes pairingKey(32, 5);
const double createdAt = 1'700'000'000'000.0;
// The listener is given this as its clock. It is one second after the sample's creation time, so
// any timing check the listener makes sees the same fresh dictation whatever the real time is.
const harbor::Clock::time_point fixedNow = harbor::timeFromMillisecondsSince1970(createdAt + 1000);

QByteArray toQ(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// Builds a bare POST whose Content-Length is the body size. For example, the body "tiny" gives
// "Content-Length: 4", then the blank line, then the four bytes. No other headers are sent.
QByteArray request(const QByteArray& body, const char* path = "/v2/dictate") {
    return QByteArray("POST ") + path + " HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
           body;
}

// The default id is fixed, so a receipt or a recorded delivery can be compared with a freshly
// built sample(). Tests that need distinct dictations change only its last character.
harbor::Dictation sample(const std::string& id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301") {
    return harbor::Dictation(id, "Hello desk", createdAt, "Watch");
}

// Seals with false as the codec's last argument. Receipts are opened with true, so the two
// directions use different settings of that flag.
QByteArray sealedRequest(const harbor::Dictation& dictation, const Bytes& key = pairingKey,
                         const char* path = "/v2/dictate") {
    return request(toQ(*harbor::DirectCodec::seal(dictation, key, false)), path);
}

using test_http::parseReply;
using test_http::Reply;

// The listener's callbacks read the key, awake and outcome fields each time they are called, so a
// test can change them between exchanges without rebuilding anything. The deliveries and states
// vectors record what the listener did, for the checks.
class Listener : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    QSettings settings{QString::fromStdString((dir / "settings.ini").string()), QSettings::IniFormat};
    ActivityLog log{settings};
    // Setting this to nullopt makes the listener see no pairing at all.
    std::optional<Bytes> key = pairingKey;
    bool awake = true;
    DeliveryOutcome outcome = DeliveryOutcome::pasteRequested;
    std::vector<std::pair<harbor::Dictation, QString>> deliveries;
    // Port 0 lets the system pick a free port, which tests read back through listener->port().
    // Tests that change another field reset the listener and call start() again so the new config
    // takes effect.
    LocalListener::Config config = [] {
        LocalListener::Config c;
        c.port = 0;
        return c;
    }();
    std::unique_ptr<LocalListener> listener;
    std::vector<LocalState> states;

    void SetUp() override { start(); }

    // The stateReported connection is made before start(), so the report that start() itself emits
    // is captured in states.
    void start() {
        listener = std::make_unique<LocalListener>(
            log, [this] { return key; }, [this] { return awake; },
            [this](const harbor::Dictation& dictation, const QString& route) {
                deliveries.emplace_back(dictation, route);
                return outcome;
            },
            config, [] { return fixedNow; });
        QObject::connect(listener.get(), &LocalListener::stateReported,
                         [this](const LocalState& state) { states.push_back(state); });
        listener->start();
        ASSERT_TRUE(listener->isReady());
    }

    /// A client from `from`: any 127.x.y.z address is this machine's own, so one test can play several peers.
    std::unique_ptr<QTcpSocket> connectClient(const QHostAddress& from = QHostAddress(QHostAddress::LocalHost)) {
        // Binding to a 127.x address before connecting makes the listener see a distinct peer
        // address. The default skips the bind and lets the system choose.
        auto socket = std::make_unique<QTcpSocket>();
        if (from != QHostAddress(QHostAddress::LocalHost)) {
            EXPECT_TRUE(socket->bind(from)) << socket->errorString().toStdString();
        }
        socket->connectToHost(QHostAddress::LocalHost, listener->port());
        // This only confirms the TCP handshake. It does not mean the listener has accepted or
        // counted the socket, which is why tests poll connectionCount() afterwards.
        EXPECT_TRUE(socket->waitForConnected(5000)) << socket->errorString().toStdString();
        return socket;
    }

    // Runs the event loop until the server closes the connection (or 5 s pass); returns all bytes received.
    static QByteArray readUntilClosed(QTcpSocket& socket, std::chrono::milliseconds limit = 5s) {
        // Data is drained inside the wait predicate as it arrives, and once more after the wait
        // for bytes that came with the close. If the limit passes first, whatever arrived so far
        // is returned.
        QByteArray received;
        (void)QTest::qWaitFor(
            [&] {
                if (socket.isOpen())
                    received += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            static_cast<int>(limit.count()));
        if (socket.isOpen())
            received += socket.readAll();
        return received;
    }

    // One request per connection. The reply's end is found by the server closing the socket, which
    // matches the Connection: close header it sends.
    Reply exchange(const QByteArray& bytes, const QHostAddress& from = QHostAddress(QHostAddress::LocalHost)) {
        auto socket = connectClient(from);
        socket->write(bytes);
        return parseReply(readUntilClosed(*socket));
    }

    // Tests compare counts before and after an exchange, because the log keeps all earlier events.
    int eventsTitled(const QString& title) const {
        return static_cast<int>(std::count_if(log.events().begin(), log.events().end(),
                                              [&](const ActivityEvent& e) { return e.title == title; }));
    }
};

TEST_F(Listener, DeliversAndAnswersWithASealedReceipt) {
    // Exactly one report, listening, from start(). The log lists its newest event first, so
    // front() is the latest.
    EXPECT_EQ(states, std::vector<LocalState>{LocalState::listening()});
    ASSERT_FALSE(log.events().empty());
    EXPECT_EQ(log.events().front().title, QStringLiteral("Listening on local Wi\u2011Fi"));
    EXPECT_EQ(log.events().front().detail, QStringLiteral("Port ") + QString::number(listener->port()));

    Reply reply = exchange(sealedRequest(sample()));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.head, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              QByteArray::number(reply.body.size()) +
                              "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n");
    // The reply body is the sealed receipt, opened with the same pairing key. It carries the
    // request's id and the outcome that the delivery callback returned.
    auto receipt = harbor::DirectCodec::open<harbor::DirectReceipt>(
        harbor::asBytes(std::string_view(reply.body.constData(), reply.body.size())), pairingKey, true);
    ASSERT_TRUE(receipt.ok());
    EXPECT_EQ(receipt->id, sample().id);
    EXPECT_EQ(receipt->outcome, "pasteRequested");
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].first, sample());
    EXPECT_EQ(deliveries[0].second, QStringLiteral("Local Wi\u2011Fi"));
    // The listener drops its entry for a closed connection asynchronously, so the count is polled
    // rather than read once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return listener->connectionCount() == 0; }, 2000));
}

// Seven-byte writes, each flushed and followed by a 1 ms wait, make the request arrive over many
// reads. The listener must buffer until Content-Length is met and then deliver exactly once.
TEST_F(Listener, ARequestInSmallPiecesIsAnsweredOnce) {
    auto socket = connectClient();
    QByteArray bytes = sealedRequest(sample());
    for (qsizetype i = 0; i < bytes.size(); i += 7) {
        socket->write(bytes.mid(i, 7));
        socket->flush();
        QTest::qWait(1);
    }
    Reply reply = parseReply(readUntilClosed(*socket));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(Listener, PingsAndSleep) {
    Reply pong = exchange(sealedRequest(sample(), pairingKey, "/v2/ping"));
    ASSERT_EQ(pong.status, 200);
    auto receipt = harbor::DirectCodec::open<harbor::DirectReceipt>(
        harbor::asBytes(std::string_view(pong.body.constData(), pong.body.size())), pairingKey, true);
    ASSERT_TRUE(receipt.ok());
    EXPECT_EQ(receipt->outcome, "pong");
    EXPECT_TRUE(deliveries.empty()) << "a ping delivers nothing";

    // When asleep, both paths answer 503 with plain text, and the delivery callback is not called.
    awake = false;
    for (const char* path : {"/v2/ping", "/v2/dictate"}) {
        Reply asleep = exchange(sealedRequest(sample(), pairingKey, path));
        EXPECT_EQ(asleep.status, 503) << path;
        EXPECT_EQ(asleep.body, "Computer is asleep") << path;
        EXPECT_TRUE(asleep.head.startsWith("HTTP/1.1 503 Error\r\n")) << asleep.head.toStdString();
    }
    EXPECT_TRUE(deliveries.empty());
}

// Failed authentication (401) adds one warning to the log. A malformed request (400) or an
// oversized one (413) adds none. Every case gets the same plain body.
TEST_F(Listener, Rejections) {
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<Bytes> key;
        int status;
        int warnings;
    };
    const Case cases[] = {
        {"another key", sealedRequest(sample(), Bytes(32, 6)), pairingKey, 401, 1},
        {"no pairing", sealedRequest(sample()), std::nullopt, 401, 1},
        {"a short key", sealedRequest(sample()), Bytes(16, 5), 401, 1},
        {"garbage", "GET / HTTP/1.1\r\n\r\n", pairingKey, 400, 0},
        {"too large", request(QByteArray(140000, 'a')), pairingKey, 413, 0},
        {"a body too short to be an envelope", request("tiny"), pairingKey, 401, 1},
    };
    for (const auto& c : cases) {
        key = c.key;
        // Each case resets key before exchanging, and the loop leaves key at the last case's
        // value.
        int before = eventsTitled(QStringLiteral("Rejected a local request"));
        Reply reply = exchange(c.bytes);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, "Rejected") << c.name;
        EXPECT_TRUE(reply.head.contains("Connection: close\r\nCache-Control: no-store\r\n")) << c.name;
        EXPECT_EQ(eventsTitled(QStringLiteral("Rejected a local request")) - before, c.warnings) << c.name;
    }
    // The newest warning comes from the last 401 case, the short body.
    EXPECT_EQ(log.events().front().detail, QStringLiteral("Wrong pairing code \u00b7 re-scan on the device"));
    EXPECT_TRUE(deliveries.empty());
}

TEST_F(Listener, PeersThatStopEarlyOrStaySilentGetNothing) {
    listener.reset();
    config.deadline = 300ms;
    start();

    // Half a request, then the end of the stream: closed without a reply.
    auto halfway = connectClient();
    // Thirty bytes is less than the whole request. The POSIX shutdown on the Qt socket's
    // descriptor then ends the write side, so the listener sees the stream end mid-request and
    // closes without replying.
    halfway->write(sealedRequest(sample()).left(30));
    halfway->flush();
    ::shutdown(static_cast<int>(halfway->socketDescriptor()), SHUT_WR);
    EXPECT_TRUE(readUntilClosed(*halfway).isEmpty());
    EXPECT_EQ(halfway->state(), QAbstractSocket::UnconnectedState);

    auto silent = connectClient();
    QElapsedTimer timer;
    timer.start();
    QByteArray received = readUntilClosed(*silent);
    EXPECT_TRUE(received.isEmpty());
    EXPECT_EQ(silent->state(), QAbstractSocket::UnconnectedState) << "the deadline closes a silent peer";
    // 250 rather than 300 leaves room for timer granularity.
    EXPECT_GE(timer.elapsed(), 250);

    // Bytes that arrive after the deadline are ignored entirely.
    auto late = connectClient();
    // Waiting past the 300 ms deadline means the listener has closed this connection before the
    // bytes are sent.
    QTest::qWait(500);
    late->write(sealedRequest(sample()));
    EXPECT_TRUE(readUntilClosed(*late).isEmpty());
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(listener->connectionCount(), 0);
}

// Distinct loopback addresses, 127.0.0.n, stand for separate peers.
QHostAddress peer(int n) {
    return QHostAddress(QStringLiteral("127.0.0.") + QString::number(n));
}

TEST_F(Listener, AtMostSixteenConnectionsAreOpen) {
    int most = 0;
    QObject scope; // the count below lives in this test's body only
    // The lambda tracks the peak count at every change, so a brief overshoot between checks would
    // still be seen.
    QObject::connect(listener.get(), &LocalListener::connectionsChanged, &scope,
                     [&] { most = std::max(most, listener->connectionCount()); });
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 16; ++i)
        held.push_back(connectClient(peer(1 + i / 4)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener->connectionCount() == 16; }, 5000));

    auto seventeenth = connectClient(peer(5));
    EXPECT_TRUE(readUntilClosed(*seventeenth).isEmpty()) << "turned away without a reply";
    EXPECT_EQ(seventeenth->state(), QAbstractSocket::UnconnectedState);

    held.front()->disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener->connectionCount() == 15; }, 5000));
    EXPECT_EQ(exchange(sealedRequest(sample()), peer(6)).status, 200) << "a freed place admits the next";

    // A burst: however many arrive at once, never more than sixteen are held.
    std::vector<std::unique_ptr<QTcpSocket>> burst;
    for (int i = 0; i < 300; ++i) {
        burst.push_back(std::make_unique<QTcpSocket>());
        burst.back()->bind(peer(10 + i % 40)); // from many addresses, so that the total is what holds
        burst.back()->connectToHost(QHostAddress::LocalHost, listener->port());
    }
    QTest::qWait(500);
    EXPECT_LE(most, 16);
    EXPECT_LE(listener->connectionCount(), 16);
}

// Silent connections from one peer, reopened whenever they close, must not shut everyone else out.
TEST_F(Listener, OnePeerHoldsAtMostFourPlaces) {
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    // Closed sockets are removed, then the vector is topped up to twenty from 127.0.0.1. The peer
    // keeps pressing beyond its four places, and those turned away are reopened.
    auto refill = [&] {
        std::erase_if(flood, [](const auto& socket) { return socket->state() == QAbstractSocket::UnconnectedState; });
        while (flood.size() < 20)
            flood.push_back(connectClient(peer(1)));
    };
    refill();
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener->connectionCount() == 4; }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(listener->connectionCount(), 4) << "and no more";
    for (int round = 0; round < 3; ++round) {
        refill();
        Reply reply =
            exchange(sealedRequest(sample("3f2504e0-4f89-11d3-9a0c-0305e82c330" + std::to_string(round))), peer(2));
        EXPECT_EQ(reply.status, 200) << "round " << round;
        // Peer 1's four places, plus this exchange's own connection.
        EXPECT_LE(listener->connectionCount(), 4 + 1);
    }
    EXPECT_EQ(deliveries.size(), 3u);
    // The flooding peer itself is served again once its connections are gone.
    flood.clear();
    EXPECT_TRUE(QTest::qWaitFor([&] { return listener->connectionCount() == 0; }, 5000));
    EXPECT_EQ(exchange(sealedRequest(sample()), peer(1)).status, 200);
}

TEST_F(Listener, AFloodOfWrongKeysIsCountedNotLoggedOneByOne) {
    listener.reset();
    config.rejectionWindow = 6s; // long enough for the exchanges below on a slow machine; the test waits it out
    start();
    const QString title = QStringLiteral("Rejected a local request");
    const QByteArray wrongKey = sealedRequest(sample(), Bytes(32, 6));
    // Twelve wrong keys from 127.0.0.1. Five are logged one by one, and the other seven are only
    // counted.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(exchange(wrongKey, peer(1)).status, 401);
    EXPECT_EQ(eventsTitled(title), 5) << "the first few are logged one by one";
    // Another address is another story: its own mistakes still show...
    EXPECT_EQ(exchange(wrongKey, peer(2)).status, 401);
    EXPECT_EQ(eventsTitled(title), 6);
    // ...but many addresses together cannot flood the log either.
    for (int n = 3; n <= 8; ++n)
        EXPECT_EQ(exchange(wrongKey, peer(n)).status, 401);
    EXPECT_EQ(eventsTitled(title), 10);

    // When the window ends, one event counts the rest.
    ASSERT_TRUE(QTest::qWaitFor([&] { return eventsTitled(title) == 11; }, 10000));
    EXPECT_EQ(
        log.events().front().detail,
        QStringLiteral("Wrong pairing code \u00b7 9 more from 127.0.0.1, 127.0.0.7 and 127.0.0.8 within a minute"));

    // A new window starts afresh.
    EXPECT_EQ(exchange(wrongKey, peer(1)).status, 401);
    EXPECT_EQ(eventsTitled(title), 12);
    EXPECT_EQ(log.events().front().detail, QStringLiteral("Wrong pairing code \u00b7 re-scan on the device"));
    // Counts still open when the listener goes are reported, not lost.
    for (int i = 0; i < 5; ++i)
        exchange(wrongKey, peer(1));
    // Destroying the listener flushes the open count into one final summary event.
    listener.reset();
    EXPECT_EQ(log.events().front().detail,
              QStringLiteral("Wrong pairing code \u00b7 1 more from 127.0.0.1 within a minute"));
}

// Counts entries in /proc/self/fd. This includes "." and ".." and the descriptor opendir holds, so
// it is slightly more than the number in use. It only sets a limit with headroom.
int openDescriptorCount() {
    int count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (::readdir(folder))
            ++count;
        ::closedir(folder);
    }
    return count;
}

// Out of descriptors, accepting fails; Qt then stops accepting for good unless told to resume.
TEST_F(Listener, ResumesAcceptingOnceDescriptorsAreFree) {
    listener.reset();
    // Short retry delays, growing to at most 200 ms, so several retries fit into the waits below.
    config.acceptRetry = 50ms;
    config.acceptRetryLongest = 200ms;
    start();
    const QString stopped = QStringLiteral("Local listener stopped");

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    std::vector<int> filler;
    // Created before descriptors run out, so connecting later needs no new descriptor.
    int clientFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(clientFd, 0);
    auto closeClient = qScopeGuard([&] { ::close(clientFd); });
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(listener->port());
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool failed = false;
    int stoppedEvents = 0;
    {
        // Given back on every way out, or every later test in this program would run short of descriptors.
        auto restore = qScopeGuard([&] {
            for (int fd : filler)
                ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &original);
        });
        rlimit lowered = original;
        // The limit is set a little above current use, then /dev/null is opened until open fails.
        // After that, the listener's accept has no descriptor to take.
        lowered.rlim_cur = static_cast<rlim_t>(openDescriptorCount() + 16);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        ASSERT_FALSE(filler.empty());

        // A plain socket made beforehand: the client needs no descriptor of its own while they are short.
        ASSERT_TRUE(::connect(clientFd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0);
        QByteArray request = sealedRequest(sample());
        ASSERT_EQ(::send(clientFd, request.constData(), static_cast<std::size_t>(request.size()), 0), request.size());
        failed = QTest::qWaitFor([&] { return !states.empty() && states.back().isFailed(); }, 5000);
        // With 50 to 200 ms delays, 400 ms allows several failed retries. The count is taken
        // inside the block, before descriptors are returned.
        QTest::qWait(400); // several retries while descriptors are still short
        stoppedEvents = eventsTitled(stopped);
    }

    ASSERT_TRUE(failed) << "accepting never failed";
    EXPECT_FALSE(listener->isReady());
    EXPECT_EQ(stoppedEvents, 1) << "one event however often the retry fails";
    EXPECT_FALSE(listener->failure().value_or(QString()).isEmpty());
    // The connection that found no descriptor is still queued, and is served once accepting resumes.
    QByteArray received;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            char buffer[4096];
            // recv returning 0 means the server closed after a full reply. A negative return,
            // nothing ready yet, keeps the poll going.
            ssize_t n = ::recv(clientFd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                received.append(buffer, n);
            return n == 0;
        },
        5000));
    EXPECT_EQ(parseReply(received).status, 200);
    // Once descriptors are free, a retry succeeds: the state returns to listening, and no second
    // stopped event is logged.
    EXPECT_TRUE(QTest::qWaitFor([&] { return states.back() == LocalState::listening(); }, 2000));
    EXPECT_TRUE(listener->isReady());
    EXPECT_FALSE(listener->failure());
    EXPECT_EQ(eventsTitled(stopped), 1);
    EXPECT_EQ(log.events().front().title, QStringLiteral("Listening on local Wi\u2011Fi"));
    // A distinct id, to show a new request is served normally.
    EXPECT_EQ(exchange(sealedRequest(sample("3f2504e0-4f89-11d3-9a0c-0305e82c3302"))).status, 200);
}

TEST_F(Listener, APortInUseFailsWithTheReason) {
    LocalListener::Config same;
    same.port = listener->port();
    std::vector<LocalState> secondStates;
    // This listener uses the default clock and no key. It only needs to try binding a port the
    // fixture already holds.
    LocalListener second(
        log, [] { return std::optional<Bytes>(); }, [] { return true; },
        [](const harbor::Dictation&, const QString&) { return DeliveryOutcome::copied; }, same);
    QObject::connect(&second, &LocalListener::stateReported,
                     [&](const LocalState& state) { secondStates.push_back(state); });
    second.start();
    EXPECT_FALSE(second.isReady());
    // The ternary avoids indexing secondStates when it is empty, since the size is only asserted
    // on the next line.
    EXPECT_EQ(second.failure(), secondStates.empty() ? QString() : secondStates[0].text);
    ASSERT_EQ(secondStates.size(), 1u);
    EXPECT_TRUE(secondStates[0].isFailed());
    EXPECT_FALSE(secondStates[0].text.isEmpty());
    EXPECT_EQ(log.events().front().title, QStringLiteral("Can't listen on local Wi\u2011Fi"));
    EXPECT_EQ(log.events().front().detail, QStringLiteral("Is another copy of Murmelo running?"));
}

} // namespace
} // namespace murmelo
