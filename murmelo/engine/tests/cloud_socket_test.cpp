// The desktop's connection to the relay against a stand-in relay in this process (a TLS WebSocket server whose
// certificate comes from a throw-away CA): states and back-off, takeover, the frames read and written, pings,
// and events of connections that are no longer the current one.

#include "engine/cloud_socket.h"

#include "harbor/bytes.h"
#include "testsupport/refusing_port.h"
#include "testsupport/test_ca.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>
#include <memory>

namespace murmelo {
namespace {

using namespace std::chrono_literals;

/// The relay's side: accepts desktop connections over TLS and records what each one sent.
class StandInRelay {
public:
    struct Connection {
        QWebSocket* socket = nullptr;
        QNetworkRequest handshake;
        QStringList received;
        bool closed = false;
        QWebSocketProtocol::CloseCode closeCode = QWebSocketProtocol::CloseCodeNormal;
        QString closeReason;
    };

    // Builds TLS from the test CA's server certificate and EC key. VerifyNone keeps the relay from
    // asking the desktop for a certificate of its own. It listens on port 0 so the system picks a
    // free port, which url() reads back. A failed listen throws, so the fixture fails while it is
    // being built rather than later in a wait.
    explicit StandInRelay(const testsupport::TestCA& ca)
        : server(QStringLiteral("relay"), QWebSocketServer::SecureMode) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(ca.serverCertificatePEM())));
        tls.setPrivateKey(QSslKey(QByteArray::fromStdString(ca.serverKeyPEM()), QSsl::Ec));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(tls);
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* socket = server.nextPendingConnection()) {
                // Ours to delete: the server gives up the sockets it hands out.
                socket->setParent(&server);
                auto connection = std::make_shared<Connection>();
                connection->socket = socket;
                connection->handshake = socket->request();
                QObject::connect(socket, &QWebSocket::textMessageReceived,
                                 [connection](const QString& text) { connection->received.append(text); });
                QObject::connect(socket, &QWebSocket::disconnected, [connection] {
                    connection->closed = true;
                    // Read inside the disconnected handler, while the socket still holds the code
                    // and reason the desktop sent.
                    connection->closeCode = connection->socket->closeCode();
                    connection->closeReason = connection->socket->closeReason();
                });
                connections.push_back(connection);
            }
        });
        if (!server.listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("the stand-in relay cannot listen");
    }

    // The cloud URL handed to pairingFor(); the handshake test checks the path the client builds
    // under it.
    QString url() const { return QStringLiteral("https://127.0.0.1:%1/").arg(server.serverPort()); }
    // Undefined with no connection yet; callers first wait for the socket under test to report
    // connected, or wait for a connection count.
    Connection& last() { return *connections.back(); }
    bool waitForConnections(std::size_t count) {
        // qWaitFor keeps the event loop turning, so the server's newConnection handler can run
        // while this waits up to 5 s.
        return QTest::qWaitFor([&] { return connections.size() >= count; }, 5000);
    }
    /// The texts a connection sent, pings left out.
    static QStringList withoutPings(const Connection& connection) {
        QStringList result;
        for (const QString& text : connection.received)
            if (text != QStringLiteral("ping"))
                result.append(text);
        return result;
    }

    QWebSocketServer server;
    std::vector<std::shared_ptr<Connection>> connections;
};

// Each call generates a new key, so two calls give two different pairings. Only the cloud URL
// varies with the test; the name and local URL are fixed.
ferry::Pairing pairingFor(const QString& cloudURL) {
    return ferry::Pairing("Desk", "http://desk.local:8765", cloudURL.toStdString(), ferry::Pairing::generateKey());
}

// Flattens a state to text so whole sequences can be compared as one QStringList and joined into a
// failure message. Example: a waiting state whose text is "Reconnecting in 2 s" becomes "waiting:
// Reconnecting in 2 s".
QString stateText(const CloudState& state) {
    switch (state.kind) {
    case CloudState::Kind::waiting:
        return QStringLiteral("waiting: ") + state.text;
    case CloudState::Kind::off:
        return QStringLiteral("off");
    case CloudState::Kind::connecting:
        return QStringLiteral("connecting");
    case CloudState::Kind::connected:
        return QStringLiteral("connected");
    case CloudState::Kind::replaced:
        return QStringLiteral("replaced");
    }
    return {};
}

QString base64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

// Every test gets a fresh relay that already listens. ClosesByTheRelay replaces it for each of its
// cases.
class CloudSocketTest : public ::testing::Test {
protected:
    testsupport::TestCA ca;
    std::unique_ptr<StandInRelay> relay = std::make_unique<StandInRelay>(ca);
    QStringList states;
    QList<QPair<QString, QByteArray>> messages;
    QList<ferry::RemoteRequest> requests;
    /// What the message handler answers: a receipt, or nothing for ids listed in `unanswered`.
    QStringList unanswered;

    // backOffSecond is the unit the waits are counted in. At 1 ms, a wait shown as "Reconnecting
    // in 60 s" lasts about 60 ms, so the whole back-off ladder fits in the 10 s bound. A
    // pingInterval of an hour keeps pings out of every test that does not lower it. Passing false
    // leaves the throw-away CA untrusted, so the relay's certificate fails verification.
    CloudSocketConfig config(bool trustTheCA = true) const {
        CloudSocketConfig config;
        config.backOffSecond = 1ms;
        config.pingInterval = 1h;
        config.handshakeTimeout = 5s;
        if (trustTheCA)
            config.extraCertificateAuthorities =
                QSslCertificate::fromData(QByteArray::fromStdString(ca.caPEM()), QSsl::Pem);
        return config;
    }

    // Wires recording handlers. onMessage records each message and answers "receipt for <id>". For
    // ids listed in `unanswered` it returns nullopt, which the frame test expects to produce no
    // acknowledgement.
    std::unique_ptr<CloudSocket> make(CloudSocketConfig settings) {
        auto socket = std::make_unique<CloudSocket>(std::move(settings));
        CloudLink::Handlers handlers;
        handlers.onState = [this](const CloudState& state) { states.append(stateText(state)); };
        handlers.onMessage = [this](const QString& id, const QByteArray& payload) -> std::optional<QByteArray> {
            messages.append({id, payload});
            if (unanswered.contains(id))
                return std::nullopt;
            return QByteArray("receipt for ") + id.toUtf8();
        };
        handlers.onRequest = [this](const ferry::RemoteRequest& request) { requests.append(request); };
        socket->setHandlers(std::move(handlers));
        return socket;
    }

    bool waitForState(const CloudSocket& socket, CloudState::Kind kind) {
        return QTest::qWaitFor([&] { return socket.state().kind == kind; }, 5000);
    }
};

TEST_F(CloudSocketTest, OpensTheRelaysConnectEndpointWithTheBearerToken) {
    auto socket = make(config());
    ferry::Pairing pairing = pairingFor(relay->url());
    socket->connect(pairing);
    // The state turns to connecting synchronously, before any event is processed.
    EXPECT_EQ(socket->state(), CloudState::connecting());
    ASSERT_TRUE(waitForState(*socket, CloudState::Kind::connected)) << states.join(u'|').toStdString();
    ASSERT_EQ(relay->connections.size(), 1u);
    const QNetworkRequest& handshake = relay->last().handshake;
    EXPECT_EQ(handshake.url().path().toStdString(), "/v1/" + pairing.installationID() + "/connect");
    EXPECT_EQ(handshake.rawHeader("Authorization").toStdString(), "Bearer " + pairing.authToken());
    EXPECT_EQ(states, (QStringList{QStringLiteral("connecting"), QStringLiteral("connected")}));

    // Connecting again, even with another pairing, keeps the connection that is open.
    socket->connect(pairingFor(relay->url()));
    // Gives a second connection, if connect() opened one, time to reach the relay.
    QTest::qWait(50);
    EXPECT_EQ(relay->connections.size(), 1u);
    EXPECT_EQ(socket->state(), CloudState::connected());

    // stop() turns the state to off at once; the close itself reaches the relay later, hence the
    // wait.
    socket->stop();
    EXPECT_EQ(socket->state(), CloudState::off());
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay->last().closed; }, 5000));
    EXPECT_EQ(relay->last().closeCode, QWebSocketProtocol::CloseCodeNormal);
    EXPECT_TRUE(relay->last().closeReason.isEmpty());
}

TEST_F(CloudSocketTest, ARelayWhoseCertificateIsNotTrustedIsNeverConnected) {
    auto socket = make(config(false));
    socket->connect(pairingFor(relay->url()));
    ASSERT_TRUE(waitForState(*socket, CloudState::Kind::waiting));
    // A failed TLS verification counts as an ordinary failed attempt: the first back-off is 2 s.
    EXPECT_EQ(socket->state(), CloudState::waiting(QStringLiteral("Reconnecting in 2 s")));
    EXPECT_FALSE(states.contains(QStringLiteral("connected")));
    socket->stop();
}

TEST_F(CloudSocketTest, BacksOffTwoFourEightSixteenThirtyTwoThenSixtySeconds) {
    testsupport::RefusingPort refusing;
    auto socket = make(config());
    socket->connect(pairingFor(QStringLiteral("https://127.0.0.1:%1/").arg(refusing.port())));
    // Three waits of 60 s prove the cap holds over repeated failures.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return states.count(QStringLiteral("waiting: Reconnecting in 60 s")) >= 3; }, 10000))
        << states.join(u'|').toStdString();
    socket->stop();
    QStringList expected;
    // Expected prefix: the wait doubles from 2 s and is capped at 60 s, so the sixth and seventh
    // waits are both 60 s. The states list may run past this prefix, because more attempts ran
    // before stop().
    for (int seconds : {2, 4, 8, 16, 32, 60, 60})
        expected << QStringLiteral("connecting") << QStringLiteral("waiting: Reconnecting in %1 s").arg(seconds);
    EXPECT_EQ(states.mid(0, expected.size()), expected);
    // The failure count stops at maximumFailures even though more attempts failed.
    EXPECT_EQ(socket->failures(), CloudSocket::maximumFailures) << "counted up to six only";
    EXPECT_EQ(socket->state(), CloudState::off());

    // Stopped, nothing retries.
    states.clear();
    // 100 ms is longer than a 60 s wait at the 1 ms unit, so a retry left running would have added
    // states.
    QTest::qWait(100);
    EXPECT_TRUE(states.isEmpty()) << states.join(u'|').toStdString();
}

TEST_F(CloudSocketTest, ANetworkChangeRetriesAtOnceAndStartsTheBackOffAfresh) {
    testsupport::RefusingPort refusing;
    CloudSocketConfig slow = config();
    slow.backOffSecond = 1h; // only a network change can bring the next attempt
    auto socket = make(slow);
    socket->connect(pairingFor(QStringLiteral("https://127.0.0.1:%1/").arg(refusing.port())));
    ASSERT_TRUE(waitForState(*socket, CloudState::Kind::waiting));
    // One refused attempt; with the hour-long unit no second attempt starts on its own.
    ASSERT_EQ(socket->failures(), 1);

    // Synchronous: the attempt starts inside the call, as the next check shows.
    socket->networkChanged();
    EXPECT_EQ(socket->state(), CloudState::connecting()) << "tried again at once";
    ASSERT_TRUE(waitForState(*socket, CloudState::Kind::waiting));
    // The failure count was reset to zero. The failed retry makes it one, which gives 2 s; the old
    // count would have given 4 s.
    EXPECT_EQ(socket->state(), CloudState::waiting(QStringLiteral("Reconnecting in 2 s"))) << "not 4 s";

    // A network change while connected, or while off, changes nothing.
    socket->stop();
    states.clear();
    socket->networkChanged();
    EXPECT_TRUE(states.isEmpty());
}

TEST_F(CloudSocketTest, AnAttemptAbandonedOnANetworkChangeIsForgotten) {
    // The relay takes the TCP connection but never answers the TLS handshake, so the first attempt hangs until
    // the network change abandons it; its end must not count as a failure of the attempt that replaced it.
    relay->server.pauseAccepting();
    auto socket = make(config());
    socket->connect(pairingFor(relay->url()));
    // Lets the first attempt get under way before it is abandoned.
    QTest::qWait(50);
    socket->networkChanged();
    relay->server.resumeAccepting();
    ASSERT_TRUE(waitForState(*socket, CloudState::Kind::connected)) << states.join(u'|').toStdString();
    // Leaves time for a late end of the abandoned attempt to add a waiting state, had it not been
    // forgotten.
    QTest::qWait(100);
    EXPECT_EQ(states, (QStringList{QStringLiteral("connecting"), QStringLiteral("connected")}));
    EXPECT_EQ(socket->failures(), 0);
    socket->stop();
}

TEST_F(CloudSocketTest, AHandshakeThatNeverCompletesCountsAsAFailure) {
    relay->server.pauseAccepting();
    CloudSocketConfig impatient = config();
    // The handshake is cut after 50 ms. With the hour-long unit only that one failure happens, so
    // the state stays waiting.
    impatient.handshakeTimeout = 50ms;
    impatient.backOffSecond = 1h;
    auto socket = make(impatient);
    socket->connect(pairingFor(relay->url()));
    ASSERT_TRUE(waitForState(*socket, CloudState::Kind::waiting)) << states.join(u'|').toStdString();
    EXPECT_EQ(socket->state(), CloudState::waiting(QStringLiteral("Reconnecting in 2 s")));
    socket->stop();
}

TEST_F(CloudSocketTest, ClosesByTheRelay) {
    // Takeover is recognised from the close reason, not the code: a reason containing "Replaced"
    // counts under either code, and lower-case "replaced" does not.
    struct Case {
        QWebSocketProtocol::CloseCode code;
        QString reason;
        bool replaced;
    } cases[] = {
        {QWebSocketProtocol::CloseCodeNormal, QStringLiteral("Replaced by a newer connection"), true},
        {QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("was Replaced."), true},
        {QWebSocketProtocol::CloseCodeNormal, QStringLiteral("replaced"), false}, // the word is case-sensitive
        {QWebSocketProtocol::CloseCodeGoingAway, QString(), false},
        {QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("Relay shutting down"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason.toStdString());
        // A fresh relay per case, so the connection count starts at zero and last() belongs to
        // this case.
        relay = std::make_unique<StandInRelay>(ca);
        states.clear();
        auto socket = make(config());
        socket->connect(pairingFor(relay->url()));
        ASSERT_TRUE(waitForState(*socket, CloudState::Kind::connected));
        // Earlier failures are forgotten once a connection opens: the wait after this close is 2 s.
        relay->last().socket->close(c.code, c.reason);
        if (c.replaced) {
            ASSERT_TRUE(waitForState(*socket, CloudState::Kind::replaced));
            // Time in which a retry after the takeover would have reached the relay.
            QTest::qWait(100);
            EXPECT_EQ(relay->connections.size(), 1u) << "no retry after a takeover";
            EXPECT_EQ(socket->state(), CloudState::replaced());
            // The next connect (a wake, a setting, a new pairing) tries again.
            socket->connect(pairingFor(relay->url()));
            EXPECT_TRUE(waitForState(*socket, CloudState::Kind::connected));
        } else {
            ASSERT_TRUE(relay->waitForConnections(2)) << "reconnects after the back-off";
            EXPECT_TRUE(states.contains(QStringLiteral("waiting: Reconnecting in 2 s")))
                << states.join(u'|').toStdString();
            EXPECT_TRUE(waitForState(*socket, CloudState::Kind::connected));
        }
        socket->stop();
    }
}

TEST_F(CloudSocketTest, ReadsEveryKindOfFrameAndAcknowledgesOnlyOpenedMessages) {
    auto socket = make(config());
    socket->connect(pairingFor(relay->url()));
    ASSERT_TRUE(waitForState(*socket, CloudState::Kind::connected));
    QWebSocket* server = relay->last().socket;
    // The first complete message gets no receipt, so it must not be acknowledged.
    unanswered = {QStringLiteral("unopened")};
    // Each of these frames must be dropped without reaching a handler or ending the connection.
    // The cases cover a non-JSON frame, a JSON array, an unknown or non-string type, and a missing
    // id or payload. They also cover a payload that is not base64 or lacks padding, a numeric id,
    // and request-state frames with no request or an incomplete one.
    const QString ignored[] = {
        QStringLiteral("pong"),
        QStringLiteral("not json"),
        QStringLiteral("[1,2]"),
        QStringLiteral(R"({"type":"announcement","id":"x","payload":"YWJj"})"),
        QStringLiteral(R"({"id":"no-type","payload":"YWJj"})"),
        QStringLiteral(R"({"type":7,"id":"x","payload":"YWJj"})"),
        QStringLiteral(R"({"type":"message","id":"no-payload"})"),
        QStringLiteral(R"({"type":"message","payload":"YWJj"})"),
        QStringLiteral(R"({"type":"message","id":"not-base64","payload":"not base64!"})"),
        QStringLiteral(R"({"type":"message","id":"unpadded","payload":"YWJjZA"})"),
        QStringLiteral(R"({"type":"message","id":42,"payload":"YWJj"})"),
        QStringLiteral(R"({"type":"request-state"})"),
        QStringLiteral(R"({"type":"request-state","request":{"id":"r"}})"),
    };
    for (const QString& text : ignored)
        server->sendTextMessage(text);
    // A binary frame with a complete message; the handler count below shows it is not delivered.
    server->sendBinaryMessage(QByteArray(R"({"type":"message","id":"binary","payload":"YWJj"})"));
    server->sendTextMessage(QStringLiteral(R"({"type":"message","id":"unopened","payload":"AAEC"})"));
    server->sendTextMessage(QStringLiteral(
        R"({"type":"request-state","request":{"id":"7d9f1c34-3a1e-4f7e-9a55-0e1d2c3b4a59","expiresAt":1700000030000.5,"state":"expired"},"extra":true})"));
    server->sendTextMessage(
        QStringLiteral(R"({"type":"message","id":"Dictation-1","payload":"%1","later":1})").arg(base64("sealed")));

    // Waits for the first non-ping frame from the desktop, then 100 ms more so any stray second
    // acknowledgement would also arrive.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !StandInRelay::withoutPings(relay->last()).isEmpty(); }, 5000));
    QTest::qWait(100);
    ASSERT_EQ(messages.size(), 2) << "only the two complete messages reach the handler";
    EXPECT_EQ(messages[0], (QPair<QString, QByteArray>{QStringLiteral("unopened"), QByteArray("\x00\x01\x02", 3)}));
    EXPECT_EQ(messages[1], (QPair<QString, QByteArray>{QStringLiteral("Dictation-1"), QByteArray("sealed")}));
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0], (ferry::RemoteRequest{"7d9f1c34-3a1e-4f7e-9a55-0e1d2c3b4a59", 1700000030000.5, "expired"}));

    QStringList sent = StandInRelay::withoutPings(relay->last());
    ASSERT_EQ(sent.size(), 1) << "one acknowledgement, none for the message left unanswered";
    QJsonObject ack = QJsonDocument::fromJson(sent[0].toUtf8()).object();
    // QJsonObject lists keys in sorted order, so this also shows the acknowledgement carries
    // exactly these three fields.
    EXPECT_EQ(ack.keys(), (QStringList{QStringLiteral("id"), QStringLiteral("receipt"), QStringLiteral("type")}));
    EXPECT_EQ(ack.value(QStringLiteral("type")), QStringLiteral("ack"));
    EXPECT_EQ(ack.value(QStringLiteral("id")), QStringLiteral("Dictation-1")) << "the id as the relay sent it";
    // The receipt goes out base64-encoded, as payloads come in.
    EXPECT_EQ(ack.value(QStringLiteral("receipt")), base64("receipt for Dictation-1"));
    EXPECT_EQ(socket->state(), CloudState::connected()) << "nothing read ends the connection";
    socket->stop();
}

TEST_F(CloudSocketTest, PingsEveryIntervalWhileConnected) {
    CloudSocketConfig chatty = config();
    // A 20 ms interval, so at least three pings arrive within the 5 s wait.
    chatty.pingInterval = 20ms;
    auto socket = make(chatty);
    socket->connect(pairingFor(relay->url()));
    ASSERT_TRUE(waitForState(*socket, CloudState::Kind::connected));
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay->last().received.size() >= 3; }, 5000));
    for (const QString& text : relay->last().received)
        EXPECT_EQ(text, QStringLiteral("ping"));

    // Pings follow the current connection, and stop with it.
    relay->last().socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    ASSERT_TRUE(relay->waitForConnections(2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay->last().received.size() >= 2; }, 5000));
    // The first connection's count, taken once it is closed and the second is pinging.
    qsizetype firstCount = relay->connections[0]->received.size();
    socket->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay->last().closed; }, 5000));
    qsizetype secondCount = relay->last().received.size();
    // Five ping intervals: counts that stay unchanged show that neither the old nor the stopped
    // connection still pings.
    QTest::qWait(100);
    EXPECT_EQ(relay->connections[0]->received.size(), firstCount);
    EXPECT_EQ(relay->last().received.size(), secondCount);
}

TEST_F(CloudSocketTest, AReceiptGoesBackOnTheConnectionThatBroughtTheMessage) {
    // The message's handling is under way when its connection closes and a new one opens: the receipt must not
    // be sent on the new connection (the relay sends the message again there).
    auto socket = make(config());
    CloudLink::Handlers handlers;
    handlers.onState = [this](const CloudState& state) { states.append(stateText(state)); };
    // Runs inside the message's handling: it closes the first connection, then waits in a nested
    // event loop until the socket has reconnected, and only then returns a receipt.
    handlers.onMessage = [&](const QString&, const QByteArray&) -> std::optional<QByteArray> {
        relay->connections[0]->socket->close(QWebSocketProtocol::CloseCodeGoingAway);
        EXPECT_TRUE(relay->waitForConnections(2));
        EXPECT_TRUE(waitForState(*socket, CloudState::Kind::connected));
        return QByteArray("receipt");
    };
    socket->setHandlers(std::move(handlers));
    socket->connect(pairingFor(relay->url()));
    ASSERT_TRUE(waitForState(*socket, CloudState::Kind::connected));
    relay->last().socket->sendTextMessage(
        QStringLiteral(R"({"type":"message","id":"d","payload":"%1"})").arg(base64("sealed")));
    ASSERT_TRUE(relay->waitForConnections(2));
    QTest::qWait(200);
    // The relay's second connection received nothing but pings: the receipt was not moved to it.
    EXPECT_TRUE(StandInRelay::withoutPings(*relay->connections[1]).isEmpty());
    socket->stop();
}

} // namespace
} // namespace murmelo
