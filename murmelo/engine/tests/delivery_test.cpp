// The delivery effect with a real journal and a real notes file; the desktop services are recorders.

#include "engine/delivery.h"

#include "notes/notes_store.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTest>
#include <cerrno>
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace murmelo {
namespace {

using harbor::DeliveryOutcome;
using namespace std::chrono_literals;

// Fixed ids so a repeat can be sent under the same id. firstID is also written into the journal
// directly by the catch-up test.
const std::string firstID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string secondID = "9b2c1a7e-0000-4000-8000-000000000002";

// Members are built in declaration order, so every recorder, the store and the coordinator exist
// before `delivery` is made from them. The settings file, notes data and journal all live in one
// temporary directory per test.
class DeliveryTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    testsupport::FakeClock clock;
    QSettings settings{QString::fromStdString((dir / "settings.ini").string()), QSettings::IniFormat};
    ActivityLog log{settings, clock.function()};
    std::unique_ptr<NotesStore> store =
        NotesStore::open(NotesStoreOptions{dir / "data", nullptr, clock.function(), std::chrono::milliseconds(2000)});
    // value() on a failed open ends the test; every later test assumes a working journal.
    harbor::DeliveryJournal journal = std::move(harbor::DeliveryJournal::open(dir / "journal.json")).value();
    harbor::DeliveryCoordinator coordinator{journal, clock.function()};

    // What the desktop did.
    QStringList clipboard;
    bool clipboardWorks = true;
    bool trusted = true;
    int trustRequests = 0;
    std::optional<FrontApplication> front = FrontApplication{4242, QStringLiteral("Editor")};
    int pastes = 0;
    bool pasteKeysWork = true;
    // Set, the clipboard answers whenPasteable only when the test calls these.
    bool clipboardAnswersLater = false;
    // Pending whenPasteable callbacks, in arrival order; a test calls one to answer as the
    // clipboard would.
    std::vector<std::function<void(bool)>> pasteableAnswers;
    bool loginItem = false;
    QString unavailableReason;

    std::unique_ptr<Delivery> delivery = make(&coordinator);

    // Builds a Delivery whose desktop services record into the fixture. whenPasteable also checks
    // that the bound it is given is Delivery::pasteableWithin, and either answers true at once or
    // stores the callback. `with` may be null, as the journal-less test does.
    std::unique_ptr<Delivery> make(harbor::DeliveryCoordinator* with) {
        DeliveryServices services;
        services.writeClipboard = [this](const QString& text) {
            if (!clipboardWorks)
                return false;
            clipboard.append(text);
            return true;
        };
        services.isTrusted = [this] { return trusted; };
        services.requestTrust = [this] { ++trustRequests; };
        services.frontApplication = [this] { return front; };
        services.whenPasteable = [this](std::chrono::milliseconds bound, std::function<void(bool)> then) {
            EXPECT_EQ(bound, Delivery::pasteableWithin);
            if (clipboardAnswersLater)
                pasteableAnswers.push_back(std::move(then));
            else
                then(true);
        };
        services.postPaste = [this] {
            if (!pasteKeysWork)
                return false;
            ++pastes;
            return true;
        };
        services.loginItemEnabled = [this] { return loginItem; };
        services.pasteUnavailableReason = [this] { return unavailableReason; };
        return std::make_unique<Delivery>(with, store->mainContext(), settings, log, services, clock.function());
    }

    // createdAt is the fake clock's now in milliseconds minus `ageMilliseconds`. An age of 840
    // reads as "840 ms after sending", and a negative age puts the dictation in the future. A
    // nullopt sender is shown as "a device".
    harbor::Dictation dictation(const std::string& id, double ageMilliseconds,
                                std::optional<std::string> from = std::string("Apple Watch")) {
        return harbor::Dictation(id, "Dictated words", harbor::millisecondsSince1970(clock.now()) - ageMilliseconds,
                                 from);
    }

    // The log keeps its newest event first, so events()[1] is the one logged just before.
    const ActivityEvent& newest() const { return log.events().front(); }
};

TEST_F(DeliveryTest, FirstDeliveryCopiesPastesAndRecordsEverything) {
    delivery->setPasteIntoActiveApp(true);
    auto outcome = delivery->deliver(dictation(firstID, 840), QStringLiteral("Local Wi\u2011Fi"));
    EXPECT_EQ(outcome, DeliveryOutcome::pasteRequested);
    EXPECT_EQ(clipboard, QStringList{QStringLiteral("Dictated words")});
    EXPECT_EQ(pastes, 1);

    // Two events, the receipt and the paste, newest first.
    ASSERT_GE(log.events().size(), 2);
    EXPECT_EQ(newest().level, ActivityEvent::Level::success);
    EXPECT_EQ(newest().title, QStringLiteral("Received from Apple Watch"));
    EXPECT_EQ(newest().detail,
              QStringLiteral("Local Wi\u2011Fi \u00b7 Copied \u00b7 paste requested \u00b7 840 ms after sending"));
    EXPECT_EQ(log.events()[1].title, QStringLiteral("Pasted into Editor"));
    EXPECT_EQ(delivery->lastDelivery(),
              QStringLiteral("Copied \u00b7 paste requested \u00b7 from Apple Watch \u00b7 Local Wi\u2011Fi"));
    ASSERT_EQ(delivery->senders().size(), 1);
    EXPECT_EQ(delivery->senders()[0],
              (Sender{QStringLiteral("Apple Watch"), clock.now(), QStringLiteral("Local Wi\u2011Fi")}));

    NotePtr note = store->mainContext().findNote(QUuid::fromString(QString::fromStdString(firstID)));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text(), QStringLiteral("Dictated words"));
    EXPECT_EQ(note->sourceDevice(), QStringLiteral("Apple Watch"));
    EXPECT_EQ(note->delivery(), NoteDelivery::onMac);
    EXPECT_TRUE(store->mainContext().hasChanges()) << "saved after the reply, not before";
    // Runs the save the delivery queued.
    QCoreApplication::processEvents();
    EXPECT_FALSE(store->mainContext().hasChanges());
    for (const ActivityEvent& event : log.events()) {
        EXPECT_FALSE(event.title.contains(QStringLiteral("Dictated"))) << "the text never enters the log";
        EXPECT_FALSE(event.detail.value_or(QString()).contains(QStringLiteral("Dictated")));
    }
}

TEST_F(DeliveryTest, TheNoteIsSavedAfterTheDelayOrWhenTheDeliveryEnds) {
    // A burst shares one save, made once the delay has passed.
    delivery->setNoteSaveDelay(50ms);
    (void)delivery->deliver(dictation(firstID, 100), QStringLiteral("Local Wi\u2011Fi"));
    (void)delivery->deliver(dictation(secondID, 100), QStringLiteral("Local Wi\u2011Fi"));
    // The queued work runs, but 50 ms has not passed yet, so the save has not been made.
    QCoreApplication::processEvents();
    EXPECT_TRUE(store->mainContext().hasChanges()) << "saved before the delay";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->mainContext().hasChanges(); }, 5000));

    // A program that quits right after a delivery still keeps its note.
    const std::string thirdID = "5d3c2b1a-0000-4000-8000-000000000003";
    // An hour's delay, so only the end of the delivery can save the third note.
    delivery->setNoteSaveDelay(std::chrono::hours(1));
    (void)delivery->deliver(dictation(thirdID, 100), QStringLiteral("Local Wi\u2011Fi"));
    ASSERT_TRUE(store->mainContext().hasChanges());
    // Destroying the delivery saves what it left pending, as the next check shows.
    delivery.reset();
    EXPECT_FALSE(store->mainContext().hasChanges());
    auto reopened =
        NotesStore::open(NotesStoreOptions{dir / "data", nullptr, clock.function(), std::chrono::milliseconds(2000)});
    // All three notes are on disk, read back by a second store.
    EXPECT_EQ(reopened->mainContext().notes().size(), 3u);
}

TEST_F(DeliveryTest, ARepeatChangesNothingAndGetsTheSameOutcome) {
    auto first = delivery->deliver(dictation(firstID, 100), QStringLiteral("Local Wi\u2011Fi"));
    auto events = log.events().size();
    // Different age and route; the outcome is still the first one, and the sender keeps the first
    // route.
    auto again = delivery->deliver(dictation(firstID, 5000), QStringLiteral("Cloud"));
    EXPECT_EQ(again, first);
    EXPECT_EQ(clipboard.size(), 1);
    EXPECT_EQ(log.events().size(), events);
    EXPECT_EQ(delivery->senders()[0].route, QStringLiteral("Local Wi\u2011Fi"));
    EXPECT_EQ(store->mainContext().notes().size(), 1u);
}

// Ids are compared in lower case: a repeat that differs only in case is a repeat (a record read from JSON keeps
// its id as written).
TEST_F(DeliveryTest, ARepeatInUpperCaseChangesNothing) {
    auto first = delivery->deliver(dictation(firstID, 100), QStringLiteral("Local Wi\u2011Fi"));
    // Lets the first save finish so `updatedAt` is settled before the repeat.
    QCoreApplication::processEvents();
    NotePtr note = store->mainContext().findNote(QUuid::fromString(QString::fromStdString(firstID)));
    ASSERT_TRUE(note);
    auto updatedAt = note->updatedAt();
    auto events = log.events().size();
    auto lastDelivery = delivery->lastDelivery();

    // Five seconds on, so any touch to the note would change its `updatedAt`.
    clock.advance(5s);
    harbor::Dictation shouted = dictation(firstID, 5000, std::string("Phone"));
    shouted.id = QString::fromStdString(firstID).toUpper().toStdString();
    EXPECT_EQ(delivery->deliver(shouted, QStringLiteral("Cloud")), first);
    EXPECT_EQ(clipboard.size(), 1);
    EXPECT_EQ(log.events().size(), events) << "no second \"Received from\"";
    ASSERT_EQ(delivery->senders().size(), 1);
    EXPECT_EQ(delivery->senders()[0].name, QStringLiteral("Apple Watch"));
    EXPECT_EQ(delivery->lastDelivery(), lastDelivery);
    EXPECT_EQ(note->updatedAt(), updatedAt) << "the note is left alone";
    EXPECT_EQ(store->mainContext().notes().size(), 1u);
}

// A kill within the note's save delay loses the note while the journal says delivered: the resend brings it back.
TEST_F(DeliveryTest, ARepeatWhoseNoteWasLostMakesItAgain) {
    delivery->setNoteSaveDelay(std::chrono::hours(1));
    auto first = delivery->deliver(dictation(firstID, 100), QStringLiteral("Local Wi\u2011Fi"));
    // As after the kill: the journal on disk, no note in the store.
    auto fresh =
        NotesStore::open(NotesStoreOptions{dir / "other", nullptr, clock.function(), std::chrono::milliseconds(2000)});
    // The journal reopened from disk still holds the first delivery's marks.
    auto reopened = std::move(harbor::DeliveryJournal::open(dir / "journal.json")).value();
    harbor::DeliveryCoordinator restarted(reopened, clock.function());
    // Only the clipboard is wired: nothing else should be called for a repeat.
    DeliveryServices services;
    services.writeClipboard = [this](const QString& text) {
        clipboard.append(text);
        return true;
    };
    Delivery after(&restarted, fresh->mainContext(), settings, log, services, clock.function());
    auto events = log.events().size();

    EXPECT_EQ(after.deliver(dictation(firstID, 2000), QStringLiteral("Cloud")), first);
    EXPECT_EQ(clipboard.size(), 1) << "still no second effect";
    EXPECT_EQ(log.events().size(), events);
    NotePtr note = fresh->mainContext().findNote(QUuid::fromString(QString::fromStdString(firstID)));
    ASSERT_TRUE(note) << "the note is made from the request in hand";
    EXPECT_EQ(note->text(), QStringLiteral("Dictated words"));
    EXPECT_EQ(note->sourceDevice(), QStringLiteral("Apple Watch"));
    EXPECT_EQ(note->delivery(), NoteDelivery::onMac);
    EXPECT_EQ(note->createdAt(), harbor::timeFromMillisecondsSince1970(dictation(firstID, 2000).createdAt));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fresh->mainContext().hasChanges(); }, 5000)) << "and saved";

    // A note the user deleted is not brought back: it still exists, marked deleted.
    note->setDeletedAt(clock.now());
    after.deliver(dictation(firstID, 3000), QStringLiteral("Cloud"));
    EXPECT_EQ(fresh->mainContext().notes().size(), 1u);
}

/// The real file system, with a disk that can fill up.
class FillingDisk : public harbor::FileSystem {
public:
    // While set, every write fails with ENOSPC and returns -1; otherwise writes go to the real
    // file system.
    bool full = false;
    ssize_t write(int fd, const void* buffer, std::size_t size) override {
        if (full) {
            errno = ENOSPC;
            return -1;
        }
        return harbor::FileSystem::write(fd, buffer, size);
    }
};

TEST_F(DeliveryTest, AFullDiskIsReportedAndARetryDeliversOnceThereIsRoom) {
    FillingDisk disk;
    // A journal of its own under "full" on the filling disk; notes still go to the fixture's
    // store.
    auto onDisk = std::move(harbor::DeliveryJournal::open(dir / "full" / "journal.json", disk)).value();
    harbor::DeliveryCoordinator coordinatorOnDisk(onDisk, clock.function());
    auto withDisk = make(&coordinatorOnDisk);

    disk.full = true;
    EXPECT_EQ(withDisk->deliver(dictation(firstID, 100), QStringLiteral("Local Wi\u2011Fi")),
              DeliveryOutcome::uncertain);
    EXPECT_TRUE(clipboard.isEmpty()) << "no effect without a durable prepared mark";
    auto failure = std::find_if(log.events().begin(), log.events().end(), [](const ActivityEvent& event) {
        return event.title == QStringLiteral("Couldn't record a delivery");
    });
    ASSERT_NE(failure, log.events().end());
    EXPECT_EQ(failure->level, ActivityEvent::Level::failure);
    // The detail names the system's error text and the journal file.
    EXPECT_TRUE(failure->detail->contains(QStringLiteral("No space left on device"))) << failure->detail->toStdString();
    EXPECT_TRUE(failure->detail->contains(QStringLiteral("journal.json"))) << failure->detail->toStdString();

    // While the disk stays full the reason is not repeated, and catch-up leaves a waiting note waiting, quietly.
    auto countTitled = [&](const QString& title) {
        return std::count_if(log.events().begin(), log.events().end(),
                             [&](const ActivityEvent& event) { return event.title == title; });
    };
    EXPECT_EQ(withDisk->deliver(dictation(secondID, 100), QStringLiteral("Local Wi\u2011Fi")),
              DeliveryOutcome::uncertain);
    // 70 s old, old enough for catch-up, as the catch-up test shows with the same age.
    auto synced = Note::make(QUuid::fromString(QStringLiteral("00000000-0000-4000-8000-00000000000a")),
                             QStringLiteral("Synced words"), QStringLiteral("iPhone"), clock.now() - 70s);
    synced->setDelivery(NoteDelivery::waitingForMac, clock.now() - 70s);
    store->mainContext().insert(synced);
    auto received = countTitled(QStringLiteral("Received from iPhone"));
    // Three passes, so any repeated report or delivery would show in the counts.
    for (int pass = 0; pass < 3; ++pass)
        withDisk->catchUpFromSync(true);
    EXPECT_EQ(countTitled(QStringLiteral("Couldn't record a delivery")), 1);
    EXPECT_EQ(countTitled(QStringLiteral("Received from iPhone")), received);
    EXPECT_EQ(synced->delivery(), NoteDelivery::waitingForMac);

    // The file was never replaced, so nothing says the text arrived: the sender's retry delivers it.
    disk.full = false;
    EXPECT_EQ(withDisk->deliver(dictation(firstID, 200), QStringLiteral("Local Wi\u2011Fi")), DeliveryOutcome::copied);
    EXPECT_EQ(clipboard, QStringList{QStringLiteral("Dictated words")});
    EXPECT_EQ(store->mainContext().findNote(QUuid::fromString(QString::fromStdString(firstID)))->delivery(),
              NoteDelivery::onMac);
    // With room again, the same catch-up call now delivers the waiting note.
    withDisk->catchUpFromSync(true);
    EXPECT_EQ(synced->delivery(), NoteDelivery::onMac) << "and catch-up delivers what waited";
}

TEST_F(DeliveryTest, ThePasteDecision) {
    // One row per decision. The fields are the paste setting, the dictation's age in ms, trust,
    // the front application, whether the clipboard write works, the expected outcome, and whether
    // the paste keys can be posted.
    struct Case {
        const char* name;
        bool setting;
        double age;
        bool trusted;
        std::optional<FrontApplication> front;
        bool clipboardWorks;
        DeliveryOutcome expected;
        bool pasteKeysWork = true;
    };
    const FrontApplication editor{4242, QStringLiteral("Editor")};
    // This process's own pid as the front application, which counts as having nothing to paste
    // into.
    const FrontApplication ourselves{static_cast<qint64>(::getpid()), QStringLiteral("Murmelo")};
    // The age limit is inclusive: 15000 ms old still pastes, while 15001 ms, or 1 ms in the
    // future, only copies. A refused clipboard write is the one case that makes the outcome
    // uncertain.
    const Case cases[] = {
        {"setting off, trusted", false, 100, true, editor, true, DeliveryOutcome::copied},
        {"15000 ms old", true, 15000, true, editor, true, DeliveryOutcome::pasteRequested},
        {"15001 ms old", true, 15001, true, editor, true, DeliveryOutcome::copiedDelayed},
        {"1 ms in the future", true, -1, true, editor, true, DeliveryOutcome::copiedDelayed},
        {"not trusted", true, 100, false, editor, true, DeliveryOutcome::copiedPasteUnavailable},
        {"nothing in front", true, 100, true, std::nullopt, true, DeliveryOutcome::copiedPasteUnavailable},
        {"our own window in front", true, 100, true, ourselves, true, DeliveryOutcome::copiedPasteUnavailable},
        {"clipboard refused", true, 100, true, editor, false, DeliveryOutcome::uncertain},
        {"paste keys not posted", true, 100, true, editor, true, DeliveryOutcome::copiedPasteUnavailable, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        delivery->setPasteIntoActiveApp(c.setting);
        trusted = c.trusted;
        front = c.front;
        clipboardWorks = c.clipboardWorks;
        pasteKeysWork = c.pasteKeysWork;
        int pastesBefore = pastes;
        // 36 characters and the terminating NUL. The counter fills the last 12 digits with zeros,
        // e.g. n = 3 gives "00000000-0000-4000-8000-000000000003", a fresh id for each row.
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++n);
        auto outcome = delivery->deliver(dictation(id, c.age), QStringLiteral("Cloud"));
        EXPECT_EQ(outcome, c.expected) << c.name;
        // Exactly one paste, and only when the outcome is pasteRequested.
        EXPECT_EQ(pastes - pastesBefore, c.expected == DeliveryOutcome::pasteRequested ? 1 : 0) << c.name;
        if (c.expected == DeliveryOutcome::uncertain) {
            EXPECT_EQ(newest().level, ActivityEvent::Level::warning) << c.name;
            EXPECT_EQ(store->mainContext().findNote(QUuid::fromString(QString::fromLatin1(id)))->delivery(),
                      NoteDelivery::notSent)
                << c.name << ": the sender was told it is uncertain; the note must not claim otherwise";
        }
    }
    // A missing front-application name reads as "the active app".
    delivery->setPasteIntoActiveApp(true);
    trusted = true;
    clipboardWorks = true;
    pasteKeysWork = true;
    // A front application with no name.
    front = FrontApplication{4242, std::nullopt};
    delivery->deliver(dictation(secondID, 10), QStringLiteral("Cloud"));
    EXPECT_EQ(log.events()[1].title, QStringLiteral("Pasted into the active app"));
}

// A clipboard that takes the text after the write returns (the X11 one) answers later: the keys wait for it, and
// a paste that could not go out is reported in the activity log, the outcome having gone to the sender already.
TEST_F(DeliveryTest, ThePasteKeysWaitUntilTheClipboardHoldsTheDictation) {
    delivery->setPasteIntoActiveApp(true);
    clipboardAnswersLater = true;
    struct Case {
        const char* name;
        bool pasteable;
        bool keysWork;
        int pastes;
        ActivityEvent::Level level;
        const char* title;
        const char* detail;
    };
    // Per row: whether the clipboard answers pasteable, whether the keys can be posted, then the
    // expected paste count and the level, title and detail of the event that follows.
    const Case cases[] = {
        {"pasteable", true, true, 1, ActivityEvent::Level::info, "Pasted into Editor", ""},
        {"not pasteable within the bound", false, true, 0, ActivityEvent::Level::warning, "Not pasted into Editor",
         "The dictation wasn't on the clipboard within 500 ms, so no keys were pressed."},
        {"pasteable, keys not posted", true, false, 0, ActivityEvent::Level::warning, "Not pasted into Editor",
         "The paste keys couldn't be posted."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pasteKeysWork = c.keysWork;
        int pastesBefore = pastes;
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++n);
        // The outcome is returned before the clipboard has answered, so it is pasteRequested in
        // every row.
        EXPECT_EQ(delivery->deliver(dictation(id, 100), QStringLiteral("Cloud")), DeliveryOutcome::pasteRequested);
        EXPECT_EQ(pastes, pastesBefore) << "pasted before the clipboard held the dictation";
        EXPECT_EQ(newest().title, QStringLiteral("Received from Apple Watch"));
        ASSERT_EQ(pasteableAnswers.size(), 1u);
        // The callback is taken out and the list cleared before answering, so the next row finds
        // exactly one pending answer.
        auto answer = std::move(pasteableAnswers.front());
        pasteableAnswers.clear();
        answer(c.pasteable);
        EXPECT_EQ(pastes - pastesBefore, c.pastes);
        EXPECT_EQ(newest().level, c.level);
        EXPECT_EQ(newest().title, QString::fromUtf8(c.title));
        EXPECT_EQ(newest().detail.value_or(QString()), QString::fromUtf8(c.detail));
    }

    // An answer that comes after the delivery is gone presses nothing.
    pasteKeysWork = true;
    EXPECT_EQ(delivery->deliver(dictation(secondID, 100), QStringLiteral("Cloud")), DeliveryOutcome::pasteRequested);
    ASSERT_EQ(pasteableAnswers.size(), 1u);
    // The delivery is destroyed while its clipboard answer is still pending.
    delivery.reset();
    int pastesBefore = pastes;
    pasteableAnswers.front()(true);
    EXPECT_EQ(pastes, pastesBefore);
}

TEST_F(DeliveryTest, SendersAreOnePerDeviceMostRecentFirst) {
    // The first and third dictations have no sender name, so both count as "a device". They merge
    // into one entry that carries the later route.
    delivery->deliver(dictation("00000000-0000-4000-8000-000000000001", 10, std::nullopt), QStringLiteral("Cloud"));
    // Each delivery one second after the previous one, which gives the senders their order.
    clock.advance(1s);
    delivery->deliver(dictation("00000000-0000-4000-8000-000000000002", 10), QStringLiteral("Cloud"));
    clock.advance(1s);
    delivery->deliver(dictation("00000000-0000-4000-8000-000000000003", 10, std::nullopt),
                      QStringLiteral("Local Wi\u2011Fi"));
    ASSERT_EQ(delivery->senders().size(), 2);
    EXPECT_EQ(delivery->senders()[0].name, QStringLiteral("a device"));
    EXPECT_EQ(delivery->senders()[0].route, QStringLiteral("Local Wi\u2011Fi"));
    EXPECT_EQ(delivery->senders()[1].name, QStringLiteral("Apple Watch"));
    EXPECT_EQ(newest().title, QStringLiteral("Received from a device"));
}

TEST_F(DeliveryTest, WithoutAJournalNothingHappens) {
    // No coordinator: the outcome is uncertain and nothing is copied, recorded or stored.
    auto without = make(nullptr);
    EXPECT_EQ(without->deliver(dictation(firstID, 10), QStringLiteral("Cloud")), DeliveryOutcome::uncertain);
    EXPECT_TRUE(clipboard.isEmpty());
    EXPECT_TRUE(without->senders().isEmpty());
    EXPECT_TRUE(store->mainContext().notes().empty());
}

TEST_F(DeliveryTest, CatchUpDeliversNotesThatWaitedWithoutPasting) {
    delivery->setPasteIntoActiveApp(true);
    NotesContext& notes = store->mainContext();
    // Inserts a note made `createdAgo` ago whose delivery status was set at that same time.
    auto waitingNote = [&](const char* id, std::chrono::seconds createdAgo, NoteDelivery status) {
        auto note = Note::make(QUuid::fromString(QString::fromLatin1(id)), QStringLiteral("Synced words"),
                               QStringLiteral("iPhone"), clock.now() - createdAgo);
        note->setDelivery(status, clock.now() - createdAgo);
        notes.insert(note);
        return note;
    };
    // Eligible: 70 s old and waiting. The next rows in turn are answered from the journal, too
    // fresh at 30 s, too old at eight days, and deleted.
    auto waited = waitingNote("00000000-0000-4000-8000-00000000000a", 70s, NoteDelivery::waitingForMac);
    auto alreadyDelivered = waitingNote(firstID.c_str(), 80s, NoteDelivery::notSent);
    auto tooFresh = waitingNote("00000000-0000-4000-8000-00000000000b", 30s, NoteDelivery::waitingForMac);
    auto tooOld = waitingNote("00000000-0000-4000-8000-00000000000c", std::chrono::seconds(8 * 86400),
                              NoteDelivery::waitingForMac);
    auto deleted = waitingNote("00000000-0000-4000-8000-00000000000d", 70s, NoteDelivery::waitingForMac);
    deleted->setDeletedAt(clock.now() - 70s);
    deleted->setUpdatedAt(clock.now() - 70s);
    // Saved first, so unsaved changes at the end can only come from catch-up.
    ASSERT_TRUE(notes.save().ok());
    // firstID is marked delivered in the journal, so its note is only relabelled, with no effect.
    ASSERT_TRUE(journal.prepare(firstID, clock.now() - 80s).ok());
    ASSERT_TRUE(journal.markDelivered(firstID, clock.now() - 80s, DeliveryOutcome::copied).ok());
    auto eventsBefore = log.events().size();

    // False stands for the computer being asleep: nothing is delivered.
    delivery->catchUpFromSync(false);
    EXPECT_TRUE(clipboard.isEmpty()) << "nothing while asleep";

    delivery->catchUpFromSync(true);
    EXPECT_EQ(clipboard, QStringList{QStringLiteral("Synced words")}) << "only the one that waited";
    // Catch-up never pastes, even with the paste setting on.
    EXPECT_EQ(pastes, 0);
    EXPECT_EQ(waited->delivery(), NoteDelivery::onMac);
    EXPECT_EQ(alreadyDelivered->delivery(), NoteDelivery::onMac) << "set from the journal, no effect";
    EXPECT_EQ(tooFresh->delivery(), NoteDelivery::waitingForMac);
    EXPECT_EQ(tooOld->delivery(), NoteDelivery::waitingForMac);
    // One event, for the one note actually delivered.
    EXPECT_EQ(log.events().size(), eventsBefore + 1);
    EXPECT_EQ(newest().title, QStringLiteral("Received from iPhone"));
    EXPECT_EQ(
        newest().detail,
        QStringLiteral("Notes file \u00b7 waited while this computer was away \u00b7 Copied \u00b7 paste skipped"));
    EXPECT_EQ(delivery->lastDelivery(),
              QStringLiteral("Copied \u00b7 paste skipped \u00b7 from iPhone \u00b7 Notes file"));
    // Catch-up adds nothing to the senders list.
    EXPECT_TRUE(delivery->senders().isEmpty());
    EXPECT_FALSE(notes.hasChanges()) << "saved after the loop";
}

// What the phone dictated is what the clipboard gets, a U+FEFF anywhere in it included.
TEST_F(DeliveryTest, CatchUpCopiesTheNotesTextVerbatim) {
    const QString texts[] = {QStringLiteral("\uFEFFhello"), QStringLiteral("\uFEFF"), QStringLiteral("a\uFEFF")};
    std::chrono::seconds createdAgo = 90s; // oldest first, as catch-up takes them
    for (const QString& text : texts) {
        auto note = Note::make(QUuid::createUuid(), text, QStringLiteral("iPhone"), clock.now() - createdAgo);
        note->setDelivery(NoteDelivery::waitingForMac, clock.now() - createdAgo);
        store->mainContext().insert(note);
        // Each note is 5 s newer than the last (90, 85, 80 s old), so all are past the freshness
        // bound and taken in this order.
        createdAgo -= 5s;
    }
    delivery->catchUpFromSync(true);
    EXPECT_EQ(clipboard, QStringList(std::begin(texts), std::end(texts)));
}

// A direct delivery whose effect was uncertain leaves its note "not sent" and its id prepared: the journal can
// only ever answer "uncertain" for it, so catch-up leaves it be instead of logging it again on every pass.
TEST_F(DeliveryTest, CatchUpDoesNotRepeatAnUncertainDelivery) {
    // A refused clipboard write makes the direct delivery uncertain.
    clipboardWorks = false;
    EXPECT_EQ(delivery->deliver(dictation(firstID, 100), QStringLiteral("Local Wi\u2011Fi")),
              DeliveryOutcome::uncertain);
    clipboardWorks = true;
    QCoreApplication::processEvents();
    NotePtr note = store->mainContext().findNote(QUuid::fromString(QString::fromStdString(firstID)));
    ASSERT_EQ(note->delivery(), NoteDelivery::notSent);
    auto updatedAt = note->updatedAt();
    auto events = log.events().size();
    for (int pass = 0; pass < 3; ++pass) {
        // Each pass is 90 s later, well past the freshness bound, so catch-up would consider the
        // note if it were eligible.
        clock.advance(90s);
        delivery->catchUpFromSync(true);
    }
    EXPECT_EQ(log.events().size(), events);
    EXPECT_TRUE(clipboard.isEmpty());
    EXPECT_EQ(note->updatedAt(), updatedAt);
    EXPECT_EQ(note->delivery(), NoteDelivery::notSent);
}

TEST_F(DeliveryTest, PermissionChangesAreLoggedOnce) {
    EXPECT_TRUE(delivery->accessibilityAllowed());
    auto events = log.events().size();
    // Nothing changed since creation, so nothing is logged.
    delivery->refreshPermissions();
    EXPECT_EQ(log.events().size(), events) << "unchanged: nothing written";
    trusted = false;
    delivery->refreshPermissions();
    // A second refresh with the same missing trust adds no second event.
    delivery->refreshPermissions();
    EXPECT_EQ(log.events().size(), events + 1);
    EXPECT_EQ(newest().title, QStringLiteral("Paste permission missing"));
    EXPECT_EQ(newest().level, ActivityEvent::Level::warning);
    trusted = true;
    loginItem = true;
    delivery->refreshPermissions();
    EXPECT_EQ(newest().title, QStringLiteral("Paste permission granted"));
    EXPECT_TRUE(delivery->loginItemEnabled());

    // Turning the paste setting on without trust asks for it; the setting persists.
    trusted = false;
    // Turning the setting on while untrusted asks for trust once.
    delivery->setPasteIntoActiveApp(true);
    EXPECT_EQ(trustRequests, 1);
    // A new Delivery reads the setting back from the same settings file.
    EXPECT_TRUE(make(&coordinator)->pasteIntoActiveApp());
}

TEST_F(DeliveryTest, WhyPastingIsUnavailableFollowsTheDesktopWithoutEvents) {
    unavailableReason = QStringLiteral("No way to paste here");
    trusted = false;
    // The reason is read when the Delivery is created.
    auto fresh = make(&coordinator);
    EXPECT_EQ(fresh->pasteUnavailableReason(), unavailableReason) << "read at creation";
    int changes = 0;
    // Counts change notifications from here on.
    QObject::connect(fresh.get(), &Delivery::pasteUnavailableReasonChanged, [&] { ++changes; });
    auto events = log.events().size();

    fresh->refreshPermissions();
    EXPECT_EQ(changes, 0) << "unchanged";
    // Asking found a way to paste (a portal that started since): the line goes, the permission is still to ask for.
    unavailableReason.clear();
    // The reason has cleared, so one change is signalled.
    fresh->refreshPermissions();
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(fresh->pasteUnavailableReason().isEmpty());
    EXPECT_EQ(log.events().size(), events) << "the reason is shown, not logged";
}

} // namespace
} // namespace murmelo
