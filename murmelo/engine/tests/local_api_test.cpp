// The local API on real loopback sockets: what a launcher or script writes, and exactly what it reads back.

#include "engine/local_api.h"

#include "notes/notes_store.h"
#include "testsupport/temp_dir.h"

#include "http_reply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <tuple>
#include <vector>

namespace murmelo {
namespace {

using namespace std::chrono_literals;

// Fixed instant that addNote offsets creation times from. It carries a quarter-second fraction,
// and ANoteAsJSON expects createdAt in whole seconds, so the served time drops that fraction.
const harbor::Clock::time_point base =
    harbor::timeFromMillisecondsSince1970(1'740'816'930'250.0); // 2025-03-01T08:15:30.25Z

using test_http::parseReply;
using test_http::Reply;

// Members are built in declaration order and each one relies on those above it: the settings file
// and the store live in dir, the log reads settings, notes comes from the store, and the API uses
// log, settings, notes and config.
class LocalAPITest : public ::testing::Test {
protected:
    // Declared first so it is created before everything that writes into it and destroyed after
    // them.
    testsupport::TempDir dir;
    // An INI file inside the temporary directory, so the token the API stores can be reread from
    // disk by a second QSettings on the same path.
    QSettings settings{QString::fromStdString((dir / "settings.ini").string()), QSettings::IniFormat};
    // APortInUseIsReportedOnce reads the events a LocalAPI records here.
    ActivityLog log{settings};
    // Opened over dir/data. DeletesByUUID opens a second store with the same options to check what
    // reached the file.
    std::unique_ptr<NotesStore> store = NotesStore::open(NotesStoreOptions{
        dir / "data", nullptr, [](const QString&) {}, harbor::Clock::now, std::chrono::milliseconds(2000)});
    // A reference into the store, valid only while store lives; store is declared above, so it
    // outlives this reference.
    NotesContext& notes = store->mainContext();
    // Port 0 leaves the choice of a free port to the system; clients always connect to
    // api->port(), never to this value.
    LocalAPIConfig config = [] {
        LocalAPIConfig c;
        c.port = 0;
        return c;
    }();
    // Declared last so it is destroyed first, before the notes, log and settings it was built
    // with.
    std::unique_ptr<LocalAPI> api;

    // Every test starts with a running API; tests that change config call start() again.
    void SetUp() override { start(); }

    // Builds from the current config. The new instance exists before the old one is released on
    // assignment, which works because port 0 gives each its own port. A failed ASSERT here returns
    // only from this helper.
    void start() {
        api = std::make_unique<LocalAPI>(log, settings, notes, config);
        api->start();
        ASSERT_TRUE(api->isRunning());
    }

    /// A note created `secondsAfterBase` after the base time, saved.
    NotePtr addNote(const QString& text, int secondsAfterBase, QUuid id = QUuid::createUuid()) {
        // Saved at once, so the note is in the data file before any request. Callers that change
        // the returned note afterwards must save again.
        auto note = Note::make(id, text, QStringLiteral("Watch"), base + std::chrono::seconds(secondsAfterBase));
        notes.insert(note);
        EXPECT_TRUE(notes.save().ok());
        return note;
    }

    // Each request uses its own connection to loopback. A failure to connect within 5000 ms is
    // recorded with the socket's error text, but the socket is still returned.
    std::unique_ptr<QTcpSocket> connectClient() {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, api->port());
        EXPECT_TRUE(socket->waitForConnected(5000)) << socket->errorString().toStdString();
        return socket;
    }

    // qWaitFor keeps the event loop running, so bytes are collected until the server closes the
    // connection or the limit passes. Its result is ignored. The final readAll picks up bytes that
    // arrived together with the close. An empty result means the server closed without replying.
    static QByteArray readUntilClosed(QTcpSocket& socket, std::chrono::milliseconds limit = 5s) {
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

    // Sends raw bytes, so tests can write malformed or partial heads. The reply is read until
    // close, which the server's Connection: close makes the end of the response.
    Reply exchange(const QByteArray& bytes) {
        auto socket = connectClient();
        socket->write(bytes);
        return parseReply(readUntilClosed(*socket));
    }

    // Rebuilt from the live token on each call. The token is 64 hex digits, so toLatin1 loses
    // nothing.
    QByteArray authorization() { return "Authorization: Bearer " + api->token().toLatin1() + "\r\n"; }

    // Method and target go out exactly as given, so lowercase methods and odd targets reach the
    // server unchanged. The final empty line ends the head.
    Reply call(const char* method, const QByteArray& target) {
        return exchange(QByteArray(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization() +
                        "\r\n");
    }

    // Returns the text fields in the order the server listed them. On a non-200 reply the failure
    // is recorded, and an empty list comes back because the body has no notes array.
    QStringList listedTexts(const QByteArray& target) {
        Reply reply = call("GET", target);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        QStringList texts;
        for (const QJsonValue& note : reply.json().value(QStringLiteral("notes")).toArray())
            texts.append(note.toObject().value(QStringLiteral("text")).toString());
        return texts;
    }
};

// The token is 64 lowercase hex digits, stays the same on repeated calls, and is written to the
// settings file at once, as the fresh QSettings reread shows.
TEST_F(LocalAPITest, TheTokenIsMadeOnceAndKept) {
    QString token = api->token();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(token).hasMatch()) << token.toStdString();
    EXPECT_EQ(api->token(), token);
    QSettings reread(settings.fileName(), QSettings::IniFormat);
    EXPECT_EQ(reread.value(QString::fromLatin1(localAPITokenKey)).toString(), token) << "written out at once";
    // Made by another process (the command line) after this one read its settings: that token is used.
    QSettings other(QString::fromStdString((dir / "fresh.ini").string()), QSettings::IniFormat);
    // A second view of fresh.ini. allKeys makes it read the file while the file still holds no
    // token.
    QSettings otherView(other.fileName(), QSettings::IniFormat);
    (void)otherView.allKeys();
    // Creating the token through one view and then asking the stale view must give the same value,
    // so the token is read back from the file rather than from the view's earlier state.
    QString made = localAPIToken(other);
    EXPECT_EQ(localAPIToken(otherView), made);
}

// The rules these cases fix: the header name ignores case; one or more spaces may follow the colon
// but at least one must; "Bearer" must match exactly with a single space after it; the token must
// match exactly; only the first Authorization header counts. A head whose request line is a single
// word, or is missing, is refused.
TEST_F(LocalAPITest, OnlyTheExactBearerTokenIsServed) {
    const QByteArray token = api->token().toLatin1();
    struct Case {
        const char* name;
        QByteArray head;
        int status;
    };
    const QByteArray line = "GET /v1/notes HTTP/1.1\r\n";
    const std::vector<Case> cases = {
        {"as sent by clients", line + "Authorization: Bearer " + token + "\r\n", 200},
        {"header name in capitals", line + "AUTHORIZATION: Bearer " + token + "\r\n", 200},
        {"spaces after the colon", line + "authorization:    Bearer " + token + "\r\n", 200},
        {"after other headers", line + "Host: x\r\nAccept: */*\r\nAuthorization: Bearer " + token + "\r\n", 200},
        {"bearer in lower case", line + "Authorization: bearer " + token + "\r\n", 401},
        {"no header", line + "Host: x\r\n", 401},
        {"wrong token", line + "Authorization: Bearer " + QByteArray(64, 'a') + "\r\n", 401},
        {"token cut short", line + "Authorization: Bearer " + token.left(63) + "\r\n", 401},
        {"token and more", line + "Authorization: Bearer " + token + "0\r\n", 401},
        {"trailing space", line + "Authorization: Bearer " + token + " \r\n", 401},
        {"no space after the colon", line + "Authorization:Bearer " + token + "\r\n", 401},
        {"two spaces before the token", line + "Authorization: Bearer  " + token + "\r\n", 401},
        {"only the first header counts",
         line + "Authorization: Bearer wrong\r\nAuthorization: Bearer " + token + "\r\n", 401},
        {"request line of one word", "GET\r\nAuthorization: Bearer " + token + "\r\n", 401},
        {"empty head", "Authorization: Bearer " + token + "\r\n", 401},
    };
    // The extra CRLF adds the blank line that ends the head. Every refusal has the same head, with
    // a body of 24 bytes: the 24 characters of {"error":"Unauthorized"}.
    for (const Case& c : cases) {
        Reply reply = exchange(c.head + "\r\n");
        EXPECT_EQ(reply.status, c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(reply.head, "HTTP/1.1 401 OK\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
                                  "Connection: close\r\n\r\n")
                << c.name;
            EXPECT_EQ(reply.body, R"({"error":"Unauthorized"})") << c.name;
        }
    }
}

// The text has a quote, a newline and a non-ASCII letter, so the JSON escaping must round-trip
// them.
TEST_F(LocalAPITest, ANoteAsJSON) {
    auto note = addNote(QStringLiteral("Hello \"desk\"\n\u00e9"), 0,
                        QUuid::fromString(QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301")));
    // These changes come after addNote's save, hence the second save below. The reply then shows
    // the edited text as "text" and the creation text as "originalText".
    note->setEditedText(QStringLiteral("Edited"));
    note->setPinned(true);
    note->setDelivery(NoteDelivery::onMac, base);
    ASSERT_TRUE(notes.save().ok());

    Reply reply = call("GET", "/v1/notes");
    ASSERT_EQ(reply.status, 200);
    // Content-Length must equal the actual body size, worked out from the body received.
    EXPECT_TRUE(reply.head.startsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      QByteArray::number(reply.body.size()) + "\r\n"));
    QJsonArray listed = reply.json().value(QStringLiteral("notes")).toArray();
    ASSERT_EQ(listed.size(), 1);
    // The id is served in uppercase, and "status" is the text for the delivery set above.
    QJsonObject expected{
        {QStringLiteral("id"), QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301")},
        {QStringLiteral("text"), QStringLiteral("Edited")},
        {QStringLiteral("originalText"), QStringLiteral("Hello \"desk\"\n\u00e9")},
        {QStringLiteral("createdAt"), QStringLiteral("2025-03-01T08:15:30Z")},
        {QStringLiteral("source"), QStringLiteral("Watch")},
        {QStringLiteral("status"), QStringLiteral("On Mac")},
        {QStringLiteral("pinned"), true},
    };
    EXPECT_EQ(listed[0].toObject(), expected) << reply.body.toStdString();

    // The latest endpoint wraps the same object under "note".
    Reply latest = call("GET", "/v1/notes/latest");
    EXPECT_EQ(latest.json().value(QStringLiteral("note")).toObject(), expected);
}

TEST_F(LocalAPITest, LatestWithoutNotesIsNull) {
    // With no notes at all, "note" is JSON null and the body is exactly that.
    Reply reply = call("GET", "/v1/notes/latest");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"note":null})");
}

// Notes created at 0, 1, 9, 5 and 3 seconds. The 5-second note is deleted. The 1- and 3-second
// notes share one id, so only the newer copy at 3 is listed. That leaves newest (9), newer copy
// (3) and oldest (0).
TEST_F(LocalAPITest, ListsNewestFirstWithoutDeletedNotesOrCopies) {
    addNote(QStringLiteral("oldest"), 0);
    QUuid shared = QUuid::createUuid();
    addNote(QStringLiteral("older copy"), 1, shared);
    addNote(QStringLiteral("newest"), 9);
    // Marked deleted after addNote's save; the save below writes it out.
    addNote(QStringLiteral("gone"), 5)->setDeletedAt(base);
    addNote(QStringLiteral("newer copy"), 3, shared);
    ASSERT_TRUE(notes.save().ok());
    EXPECT_EQ(listedTexts("/v1/notes"),
              (QStringList{QStringLiteral("newest"), QStringLiteral("newer copy"), QStringLiteral("oldest")}));
    Reply latest = call("GET", "/v1/notes/latest");
    EXPECT_EQ(latest.json()[QStringLiteral("note")].toObject()[QStringLiteral("text")].toString(),
              QStringLiteral("newest"));
}

// 520 notes at base plus 0 to 519 seconds, more than the cap, so the cap of 500 is observable and
// the newest is always "note 519".
TEST_F(LocalAPITest, ListLimits) {
    for (int i = 0; i < 520; ++i)
        notes.insert(Note::make(QUuid::createUuid(), QStringLiteral("note %1").arg(i), QStringLiteral("Mac"),
                                base + std::chrono::seconds(i)));
    ASSERT_TRUE(notes.save().ok());
    struct Case {
        QByteArray query;
        qsizetype count;
    };
    // Default 50, cap 500. Text that is not an integer, including "2.5" and empty, falls back to
    // the default. Zero and negatives give 0, and overflowing values clamp to 0 or 500. The first
    // limit wins, and a leading plus sign is accepted.
    const std::vector<Case> cases = {
        {"", 50},
        {"?limit=7", 7},
        {"?limit=1000", 500},
        {"?limit=500", 500},
        {"?limit=abc", 50},
        {"?limit=", 50},
        {"?limit=0", 0},
        {"?limit=-5", 0},
        {"?limit=-99999999999999999999", 0},
        {"?limit=99999999999999999999", 500},
        {"?limit=3&limit=9", 3},
        {"?limit=2.5", 50},
        {"?limit=+4", 4},
    };
    for (const Case& c : cases) {
        QStringList texts = listedTexts("/v1/notes" + c.query);
        EXPECT_EQ(texts.size(), c.count) << c.query.toStdString();
        // Whenever anything is listed, the limit cuts from the oldest end.
        if (!texts.isEmpty()) {
            EXPECT_EQ(texts.front(), QStringLiteral("note 519")) << c.query.toStdString();
        }
    }
}

// Matching uses the current text. "say hello" was edited away, so it no longer matches, while
// "unrelated" now reads "HELLO again" and does. Results keep newest-first order, 2 s before 0 s.
TEST_F(LocalAPITest, SearchesTheCurrentTextIgnoringCase) {
    addNote(QStringLiteral("Hello world"), 0);
    addNote(QStringLiteral("say hello"), 1)->setEditedText(QStringLiteral("say goodbye"));
    addNote(QStringLiteral("unrelated"), 2)->setEditedText(QStringLiteral("HELLO again"));
    addNote(QStringLiteral("Caf\u00e9 \u03a3\u03bf\u03c6\u03af\u03b1"), 3);
    ASSERT_TRUE(notes.save().ok());
    EXPECT_EQ(listedTexts("/v1/notes?q=hello"),
              (QStringList{QStringLiteral("HELLO again"), QStringLiteral("Hello world")}));
    EXPECT_EQ(listedTexts("/v1/notes?q=hello%20WORLD"), QStringList{QStringLiteral("Hello world")});
    EXPECT_EQ(listedTexts("/v1/notes?q=hello&limit=1"), QStringList{QStringLiteral("HELLO again")});
    // The query is percent-decoded as UTF-8 and differs from the note's text only in letter case,
    // including non-ASCII letters.
    EXPECT_EQ(listedTexts("/v1/notes?q=CAF%C3%89%20%CF%83%CE%BF%CF%86"),
              QStringList{QStringLiteral("Caf\u00e9 \u03a3\u03bf\u03c6\u03af\u03b1")});
    EXPECT_EQ(listedTexts("/v1/notes?q=").size(), 4) << "an empty search lists everything";
    // %zz is not a valid escape. The target then cannot be decoded, so no route matches and the
    // answer is 404 rather than a list.
    EXPECT_EQ(call("GET", "/v1/notes?q=%zz").status, 404) << "an unreadable target has no path";
}

// Only POST to /v1/notes/<uuid>/delete with a plain id, here in lowercase, deletes. Braces, an
// empty or unknown id, another method or a lowercase method all give the same 404 body.
TEST_F(LocalAPITest, DeletesByUUID) {
    QUuid id = QUuid::createUuid();
    addNote(QStringLiteral("keep"), 0);
    addNote(QStringLiteral("remove"), 1, id);
    QByteArray lower = uuidText(id).toLower().toLatin1();

    struct Case {
        const char* method;
        QByteArray target;
        int status;
    };
    const std::vector<Case> refused = {
        {"POST", "/v1/notes/not-a-uuid/delete", 404},
        {"POST", "/v1/notes/{" + lower + "}/delete", 404},
        {"POST", "/v1/notes//delete", 404},
        {"POST", "/v1/notes/" + uuidText(QUuid::createUuid()).toLatin1() + "/delete", 404},
        {"GET", "/v1/notes/" + lower + "/delete", 404},
        {"post", "/v1/notes/" + lower + "/delete", 404},
    };
    for (const Case& c : refused) {
        Reply reply = call(c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target.toStdString();
        EXPECT_EQ(reply.body, R"({"error":"Not found"})") << c.target.toStdString();
    }
    // Two notes still listed proves that none of the refused requests deleted anything.
    EXPECT_EQ(listedTexts("/v1/notes").size(), 2) << "nothing was deleted";

    Reply deleted = call("POST", "/v1/notes/" + lower + "/delete");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"deleted":true})");
    EXPECT_EQ(listedTexts("/v1/notes"), QStringList{QStringLiteral("keep")});
    // Kept in the store, marked deleted, and written to the file.
    auto reopened =
        NotesStore::open(NotesStoreOptions{dir / "data", nullptr, [](const QString&) {}, harbor::Clock::now, 2000ms});
    NotePtr reloaded = reopened->mainContext().findNote(id);
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(reloaded->deletedAt());
}

// A client that lost the answer to its delete and sends it again gets the same answer, and the note is left
// exactly as the first delete (or the notes window) left it: its times, its copies, the file.
TEST_F(LocalAPITest, DeletingADeletedNoteAgainAnswersAsBeforeAndChangesNothing) {
    // The first delete's reply is kept as the answer every repeat must match byte for byte.
    QUuid deletedHere = QUuid::createUuid();
    addNote(QStringLiteral("deleted through the API"), 0, deletedHere);
    const QByteArray deleteHere = "/v1/notes/" + uuidText(deletedHere).toLatin1() + "/delete";
    Reply first = call("POST", deleteHere);
    ASSERT_EQ(first.status, 200);

    // Deleted in the notes window, which marks every copy a sync left and keeps them all.
    QUuid deletedElsewhere = QUuid::createUuid();
    addNote(QStringLiteral("older copy"), 1, deletedElsewhere);
    addNote(QStringLiteral("newer copy"), 2, deletedElsewhere);
    // markDeleted marks both copies that share this id, and both are kept.
    ASSERT_TRUE(notes.markDeleted(deletedElsewhere));
    ASSERT_TRUE(notes.save().ok());

    struct Case {
        const char* name;
        QUuid id;
    };
    const Case cases[] = {{"deleted through the API", deletedHere}, {"deleted in the notes window", deletedElsewhere}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A snapshot of every copy's deletion and update times, compared after the repeat to show
        // nothing was touched.
        std::vector<std::tuple<NotePtr, std::optional<harbor::Clock::time_point>, harbor::Clock::time_point>> before;
        for (const NotePtr& note : notes.noteCopies())
            before.emplace_back(note, note->deletedAt(), note->updatedAt());
        int changes = 0;
        int saves = 0;
        // The connections end when scope is destroyed at the end of each pass, so the lambdas
        // never outlive the counters they capture.
        QObject scope;
        QObject::connect(&notes, &NotesContext::changed, &scope, [&] { ++changes; });
        QObject::connect(&notes, &NotesContext::saved, &scope, [&] { ++saves; });

        Reply again = call("POST", "/v1/notes/" + uuidText(c.id).toLatin1() + "/delete");
        EXPECT_EQ(again.head, first.head);
        EXPECT_EQ(again.body, first.body);
        EXPECT_EQ(changes, 0);
        EXPECT_EQ(saves, 0);
        EXPECT_FALSE(notes.hasChanges());
        // An unchanged copy count shows the two copies sharing deletedElsewhere were not merged.
        ASSERT_EQ(notes.noteCopies().size(), before.size()) << "no copy merged away";
        for (const auto& [note, deletedAt, updatedAt] : before) {
            EXPECT_EQ(note->deletedAt(), deletedAt) << note->text().toStdString();
            EXPECT_EQ(note->updatedAt(), updatedAt) << note->text().toStdString();
        }
    }
    EXPECT_TRUE(listedTexts("/v1/notes").isEmpty());
}

// Unknown paths, the wrong method and an absolute-form target give 404. A fragment is dropped. %2F
// is decoded before routing, so the last target reaches the latest endpoint.
TEST_F(LocalAPITest, RoutesAndDictate) {
    EXPECT_EQ(call("GET", "/v1/other").status, 404);
    EXPECT_EQ(call("POST", "/v1/notes").status, 404);
    EXPECT_EQ(call("GET", "/v1/dictate").status, 404);
    EXPECT_EQ(call("GET", "http://127.0.0.1/v1/notes").status, 404) << "only the path form";
    EXPECT_EQ(call("GET", "/v1/notes#frag").status, 200);
    EXPECT_EQ(call("GET", "/v1/notes%2Flatest").json().contains(QStringLiteral("note")), true)
        << "the path is read percent-decoded";

    // Until setDictate supplies a callback, dictate answers 503.
    Reply unavailable = call("POST", "/v1/dictate");
    EXPECT_EQ(unavailable.status, 503) << "nothing to ask the Watch with";
    EXPECT_EQ(unavailable.body, R"({"error":"Unavailable"})");

    int asked = 0;
    // The callback's string is sent back as "status". The counter shows it runs once per
    // authorized request.
    api->setDictate([&] {
        ++asked;
        return QStringLiteral("Asking your Watch\u2026");
    });
    Reply reply = call("POST", "/v1/dictate");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json().value(QStringLiteral("status")).toString(), QStringLiteral("Asking your Watch\u2026"));
    EXPECT_EQ(asked, 1);
    // The token is checked before dictate is run, so an unauthorized request leaves the counter at
    // 1.
    EXPECT_EQ(exchange("POST /v1/dictate HTTP/1.1\r\n\r\n").status, 401);
    EXPECT_EQ(asked, 1) << "not without the token";
}

TEST_F(LocalAPITest, ABodyIsIgnoredAndAnOversizedHeadRefused) {
    addNote(QStringLiteral("one"), 0);
    // A Content-Length and body after the head do not change the answer.
    Reply withBody =
        exchange("GET /v1/notes?limit=1 HTTP/1.1\r\n" + authorization() + "Content-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(withBody.status, 200);

    // Sent in pieces, as a slow peer would: the head is looked for in everything collected so far.
    auto socket = connectClient();
    // The blank line is split across the last two writes. The wait after each write is there so
    // the pieces tend to arrive separately.
    for (QByteArray piece : {QByteArray("GET /v1/notes HT"), QByteArray("TP/1.1\r\n" + authorization()),
                             QByteArray("\r"), QByteArray("\n")}) {
        socket->write(piece);
        socket->waitForBytesWritten(1000);
        QTest::qWait(20);
    }
    EXPECT_EQ(parseReply(readUntilClosed(*socket)).status, 200);

    // 70000 bytes with no blank line, so the head never completes and the server answers 413 once
    // the limit is passed.
    QByteArray huge = "GET /v1/notes HTTP/1.1\r\n" + authorization() + "X-Pad: " + QByteArray(70000, 'a');
    Reply tooLarge = exchange(huge);
    EXPECT_EQ(tooLarge.status, 413);
    EXPECT_EQ(tooLarge.body, R"({"error":"Too large"})");
    EXPECT_TRUE(tooLarge.head.startsWith("HTTP/1.1 413 OK\r\n"));
    // Just under the limit and complete: answered.
    QByteArray head = "GET /v1/notes?limit=1 HTTP/1.1\r\n" + authorization() + "X-Pad: ";
    // The pad makes the whole head exactly 65535 bytes: 65535 minus the 4 bytes of the closing
    // CRLFs minus the bytes already present, then those 4 bytes added back.
    head += QByteArray(65535 - 4 - head.size(), 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 65535);
    EXPECT_EQ(exchange(head).status, 200);
}

// A head cut short by the peer's close gets no answer, and the server drops its connection so the
// count returns to 0.
TEST_F(LocalAPITest, APeerThatClosesWithoutAHeadGetsNoReply) {
    auto socket = connectClient();
    socket->write("GET /v1/notes HTTP/1.1\r\n");
    socket->disconnectFromHost();
    EXPECT_TRUE(QTest::qWaitFor([&] { return api->connectionCount() == 0; }, 5000));
}

TEST_F(LocalAPITest, AtMostSixteenConnections) {
    std::vector<std::unique_ptr<QTcpSocket>> held;
    // Each socket sends an unfinished request line, so all 16 stay open waiting for a head.
    for (int i = 0; i < 16; ++i) {
        held.push_back(connectClient());
        held.back()->write("GET /v1/no");
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return api->connectionCount() == 16; }, 5000));
    // The 17th connection is closed with no bytes sent back, and the 16 held ones are not
    // displaced.
    auto extra = connectClient();
    extra->write("GET /v1/notes HTTP/1.1\r\n" + authorization() + "\r\n");
    EXPECT_TRUE(readUntilClosed(*extra).isEmpty()) << "closed without a reply";
    EXPECT_EQ(extra->state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(api->connectionCount(), 16) << "the others keep their places";

    // abort closes at once. Once the server sees it, one of the 16 places is free for a normal
    // request.
    held.front()->abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return api->connectionCount() == 15; }, 5000));
    EXPECT_EQ(call("GET", "/v1/notes").status, 200) << "a freed place is taken again";
}

// A 200 ms deadline, far shorter than readUntilClosed's 5 s, closes both the peer that sends
// nothing and the one whose head never ends, each without a reply.
TEST_F(LocalAPITest, ASilentPeerIsClosedAtTheDeadline) {
    config.deadline = 200ms;
    start();
    auto silent = connectClient();
    auto partial = connectClient();
    partial->write("GET /v1/notes HTTP/1.1\r\n" + authorization());
    ASSERT_TRUE(QTest::qWaitFor([&] { return api->connectionCount() == 2; }, 5000));
    EXPECT_TRUE(readUntilClosed(*silent).isEmpty());
    EXPECT_TRUE(readUntilClosed(*partial).isEmpty());
    EXPECT_EQ(silent->state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(partial->state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(api->connectionCount(), 0);
}

// A second API on a port already taken reports failure through isRunning and records an event
// whose detail names that port, while the first API keeps answering.
TEST_F(LocalAPITest, APortInUseIsReportedOnce) {
    LocalAPIConfig taken = config;
    taken.port = api->port();
    LocalAPI second(log, settings, notes, taken);
    second.start();
    EXPECT_FALSE(second.isRunning());
    ASSERT_FALSE(log.events().isEmpty());
    EXPECT_EQ(log.events().front().title, QStringLiteral("Raycast connection unavailable"));
    EXPECT_EQ(log.events().front().detail,
              QStringLiteral("Port ") + QString::number(taken.port) + QStringLiteral(" is in use"));
    EXPECT_EQ(call("GET", "/v1/notes").status, 200) << "the first one is unaffected";
}

} // namespace
} // namespace murmelo
