/*
 * Tests the notes store by writing notes and reading them back after a restart, using reopen()
 * from StoreFixture, which hands back the main context of a store on the same url. Around that
 * round trip they check four things: that a file which cannot be used or written drops the store
 * into memory-only mode with one activity-log event and leaves the file's bytes alone; that a
 * failed or interrupted save leaves the old state or the new one; that deleting labels and notes
 * updates their links; and how delivery marks and new notes are saved. Cases that need a clean
 * start call store.reset() before removing dataFolder, so no open connection holds the files. The
 * fixture's clock and log are shared by all steps of a test.
 */
#include "notes/sqlite_database.h"
#include "notes_test_support.h"
#include "testsupport/unwritable.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace murmelo {
namespace {

using namespace std::chrono_literals;
using namespace murmelo::testing;
using Clock = harbor::Clock;
namespace fs = std::filesystem;

// Masks st_mode with 07777 so the file-type bits drop out: a regular file reported as 0100600
// compares as 0600. If stat fails, the EXPECT records the failure and the zeroed struct yields 0.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

using NotesStoreTest = StoreFixture;

// A first open on an empty folder must create the store in WAL mode, with the file readable only
// by its owner and the folder closed to others.
TEST_F(NotesStoreTest, FirstOpenMakesAPrivateWALFileWithoutAWord) {
    reopen();
    EXPECT_EQ(store->mode(), NotesStore::Mode::thisDeviceOnly);
    EXPECT_EQ(store->syncStatus(), q("On this computer"));
    EXPECT_EQ(store->url(), url);
    EXPECT_EQ(modeOf(url), 0600u);
    EXPECT_EQ(modeOf(url.parent_path()), 0700u);
    EXPECT_EQ(RawConnection(url).text("PRAGMA journal_mode"), "wal");
    // The -wal file may not exist until something is written, so a note is created before its
    // permissions are checked.
    store->mainContext().newNote(nullptr, nullptr);
    EXPECT_EQ(modeOf(url.string() + "-wal"), 0600u) << "the log holds note text too";
    EXPECT_TRUE(log.events().isEmpty()) << "a file on this computer is the normal place for notes";
}

// Builds one fully populated note and one mostly empty note, saves, reopens, and compares every
// field, the folder link and the tag links.
TEST_F(NotesStoreTest, EveryPropertyAndRelationshipSurvivesARestart) {
    NotesContext& context = reopen();
    auto work = NoteFolder::make(q("Work"), NoteColor::teal, clock.now() - 1h);
    auto urgent = NoteTag::make(q("urgent"), NoteColor::red, clock.now() - 2h);
    auto later = NoteTag::make(q("later"), NoteColor::mint, clock.now() - 3h);

    // A fixed id lets the reloaded note be matched against the one that was written.
    QUuid dictationId = QUuid::fromString(q("1b4e28ba-2fa1-11d2-883f-0016d3cca427"));
    NotePtr dictated = Note::make(dictationId, q("as received"), q("Apple Watch"), clock.now() - 5min);
    dictated->setEditedText(q("as edited"));
    dictated->setDelivery(NoteDelivery::onMac, clock.now());
    dictated->setPinned(true);
    dictated->setFolder(work);
    dictated->setTags({later, urgent}); // order is kept
    context.insert(dictated);
    // The second note covers the opposite values: empty text, a delivery value with no named
    // status, a deletion time, and no edited text, delivery time, folder or tags.
    NotePtr hidden = Note::make(QUuid::createUuid(), q(""), q("Mac"), clock.now());
    hidden->setDeliveryRaw(7);
    hidden->setDeletedAt(clock.now() + 1s);
    context.insert(hidden);
    ASSERT_TRUE(context.save().ok());
    // A successful save must clear the pending-change flag, or later tests of hasChanges after
    // failures would mean nothing.
    EXPECT_FALSE(context.hasChanges());

    NotesContext& reopened = reopen();
    // The note with a deletion time is still loaded, so deletedAt alone does not hide a note from
    // notes().
    ASSERT_EQ(reopened.notes().size(), 2u);
    ASSERT_EQ(reopened.folders().size(), 1u);
    ASSERT_EQ(reopened.tags().size(), 2u);
    const NotePtr& a = reopened.notes()[0];
    EXPECT_EQ(a->id(), dictationId);
    EXPECT_EQ(a->createdAt(), clock.now() - 5min);
    // updatedAt equals now although the note was made five minutes earlier, so one of the setters
    // above, run at clock.now(), moved it; the test relies on the fixture clock not moving on its
    // own.
    EXPECT_EQ(a->updatedAt(), clock.now());
    EXPECT_EQ(a->text(), q("as received"));
    EXPECT_EQ(a->editedText(), q("as edited"));
    EXPECT_EQ(a->currentText(), q("as edited"));
    EXPECT_EQ(a->sourceDevice(), q("Apple Watch"));
    EXPECT_EQ(a->delivery(), NoteDelivery::onMac);
    EXPECT_EQ(a->deliveredAt(), clock.now());
    EXPECT_TRUE(a->isPinned());
    EXPECT_FALSE(a->deletedAt().has_value());
    ASSERT_TRUE(a->folder());
    EXPECT_EQ(a->folder()->name(), q("Work"));
    EXPECT_EQ(a->folder()->color(), NoteColor::teal);
    EXPECT_EQ(a->folder()->createdAt(), clock.now() - 1h);
    EXPECT_EQ(a->folder()->id(), work->id());
    ASSERT_EQ(a->tags().size(), 2);
    EXPECT_EQ(a->tags()[0]->name(), q("later"));
    EXPECT_EQ(a->tags()[1]->name(), q("urgent"));
    // Comparing raw pointers proves that the reloaded note links to the same tag object the
    // context lists, not to a copy of it.
    EXPECT_EQ(a->tags()[0].get(), reopened.tags()[0].get()) << "one record per tag, shared by its notes";

    const NotePtr& b = reopened.notes()[1];
    EXPECT_EQ(b->deliveryRaw(), 7) << "unknown statuses are kept as stored";
    EXPECT_EQ(b->deletedAt(), clock.now() + 1s);
    EXPECT_FALSE(b->editedText().has_value());
    EXPECT_FALSE(b->deliveredAt().has_value());
    EXPECT_FALSE(b->folder());
    EXPECT_TRUE(b->tags().isEmpty());
}

// Each string must come back from the file unchanged, with no normalisation, no byte-order-mark
// stripping and no cut at an embedded NUL.
TEST_F(NotesStoreTest, TextIsStoredExactlyAsReceived) {
    // One U+1F600 takes four bytes in UTF-8, so 16,384 repeats give 65,536 bytes, the size checked
    // at the end of the test.
    QString longest = QString::fromUcs4(U"\U0001F600").repeated(16'384); // 65,536 bytes of UTF-8
    struct Case {
        const char* name;
        QString text;
    };
    const Case cases[] = {
        {"empty", QString()},
        {"emoji and flags", q("👋🏽 ok 🇩🇪")},
        {"combining marks stay decomposed", QString::fromUcs4(U"e\u0301 cafe\u0301")},
        {"right to left", q("שלום עולם مرحبا")},
        {"line breaks and tabs", q("a\r\nb\nc\td\u2028e")},
        {"embedded NUL", QString::fromUtf16(u"before\0after", 12)},
        {"separator and ellipsis", q("Copied · paste requested…")},
        {"U+FEFF in front is text, not a byte-order mark", QStringLiteral("\uFEFFhello")},
        {"only U+FEFF", QStringLiteral("\uFEFF")},
        {"U+FEFF at the end", QStringLiteral("a\uFEFF")},
        {"65,536 bytes of four-byte characters", longest},
    };
    NotesContext& context = reopen();
    for (const Case& c : cases)
        context.insert(Note::make(QUuid::createUuid(), c.text, q("iPhone"), clock.now()));
    ASSERT_TRUE(context.save().ok());

    NotesContext& reopened = reopen();
    ASSERT_EQ(reopened.notes().size(), std::size(cases));
    // Relies on notes coming back in the order they were inserted, so index i still names the case
    // that made it.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(reopened.notes()[i]->text(), cases[i].text) << cases[i].name;
    EXPECT_EQ(reopened.notes().back()->text().toUtf8().size(), 65'536);
}

TEST_F(NotesStoreTest, FindNoteKeepsTheLatestOfDuplicateIdsAndTheNextSaveRemovesTheRest) {
    struct Case {
        const char* name;
        // Each entry becomes that copy's updatedAt as clock.now() - 1h plus the offset; the
        // largest offset wins, and on a tie the earlier fetched copy wins.
        std::vector<std::chrono::minutes> updatedAt; // in fetch order, after 10:00
        std::size_t survivor;                         // index of the note that remains
    };
    const Case cases[] = {
        {"later one second", {0min, 5min}, 1},
        {"later one first", {5min, 0min}, 0},
        {"tie keeps the first fetched", {5min, 5min}, 0},
        {"three, latest in the middle", {1min, 9min, 3min}, 1},
    };
    // Every copy in a case shares this one id, which is what makes them duplicates.
    QUuid id = QUuid::fromString(q("6F1E2A6C-8C1B-4F55-9C57-0D9C1C2F7A10"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty store, so the open store is released first and then its folder
        // is deleted.
        store.reset();
        fs::remove_all(dataFolder);
        NotesContext& context = reopen();
        std::vector<NotePtr> made;
        for (std::size_t i = 0; i < c.updatedAt.size(); ++i) {
            // The text is the copy's index, so the survivor can be found afterwards. In the case
            // {1min, 9min, 3min}, copy 1 has the latest time and its text is "1".
            NotePtr note = Note::make(id, QString::number(i), q("Watch"), clock.now() - 1h);
            note->setUpdatedAt(clock.now() - 1h + c.updatedAt[i]);
            context.insert(note);
            made.push_back(note);
        }
        // An unrelated note shows that the merge affects only the duplicated id.
        context.insert(Note::make(QUuid::createUuid(), q("other"), q("Watch"), clock.now()));
        ASSERT_TRUE(context.save().ok()) << "no uniqueness constraint on id";

        NotesContext& reopened = reopen();
        // noteCopies() counts every stored row, duplicates included: three copies plus the other
        // note give 4 in the last case.
        ASSERT_EQ(reopened.noteCopies().size(), c.updatedAt.size() + 1);
        ASSERT_EQ(reopened.notes().size(), 2u) << "each id once before any merge";
        // notes() holds two entries in unknown order, so the one carrying the duplicated id is
        // picked by comparison.
        NotePtr listed = reopened.notes().front()->id() == id ? reopened.notes().front() : reopened.notes().back();
        EXPECT_EQ(reopened.currentCopy(id), listed);
        // findNote performs the merge: it keeps the latest copy and drops the rest from the
        // context at once, leaving two copies.
        NotePtr found = reopened.findNote(id);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->text(), QString::number(static_cast<int>(c.survivor)));
        EXPECT_EQ(found, listed) << "the copy listed before the merge survives it";
        EXPECT_EQ(reopened.noteCopies().size(), 2u) << "the others leave the context at once";
        EXPECT_EQ(reopened.findNote(id), found);
        // The dropped rows are deleted from the file only by this save, which the next reopen
        // confirms by counting 2.
        ASSERT_TRUE(reopened.save().ok());
        EXPECT_EQ(reopen().noteCopies().size(), 2u);
    }
    // An id that was never stored yields nullptr rather than a new note.
    EXPECT_EQ(store->mainContext().findNote(QUuid::createUuid()), nullptr);
}

TEST_F(NotesStoreTest, UnusableFilesAreLeftUntouchedAndTheStoreFallsBackToMemory) {
    // A store with a note in it, whose bytes some cases then damage.
    auto realStore = [&] {
        NotesContext& context = reopen();
        for (int i = 0; i < 200; ++i)
            context.insert(Note::make(QUuid::createUuid(), QString(200, QLatin1Char('x')), q("Watch"), clock.now()));
        EXPECT_TRUE(context.save().ok());
        store.reset();
        // With the store closed, a TRUNCATE checkpoint folds the log into the main file. The side
        // files are then removed so the main file alone holds the data and its bytes can be
        // compared.
        RawConnection(url).execute("PRAGMA wal_checkpoint(TRUNCATE)");
        fs::remove(fs::path(url.string() + "-wal"));
        fs::remove(fs::path(url.string() + "-shm"));
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        // Defaults to doing nothing; only the lock case needs a step before the fallback store
        // closes.
        std::function<void()> during = [] {}; // runs while the fallback store is open
    };
    // Declared outside the cases so the lock taken in prepare outlives that lambda and is released
    // only by during.
    std::unique_ptr<RawConnection> holder;
    const Case cases[] = {
        {"not a database", [&] { writeBytes(url, std::string(8192, '\x5a')); }},
        {"text file", [&] { writeBytes(url, "my notes, please keep them\n"); }},
        {"database of something else",
         [&] {
             fs::create_directories(url.parent_path());
             // A valid SQLite database that holds none of the store's tables.
             RawConnection(url).execute("CREATE TABLE contacts (name TEXT); INSERT INTO contacts VALUES ('Ada')");
         }},
        {"store from a newer version",
         [&] {
             realStore();
             // Raises the schema version above what the store accepts, so opening must be refused
             // even though the tables are intact.
             RawConnection(url).execute("PRAGMA user_version = 2");
         }},
        {"damaged pages",
         [&] {
             realStore();
             std::string bytes = readBytes(url);
             ASSERT_GT(bytes.size(), 5u * 4096);
             // Overwrites offsets 8192 to 20479, the third through fifth pages, with a pattern
             // taken from each byte's offset.
             for (std::size_t i = 2 * 4096; i < 5 * 4096; ++i)
                 bytes[i] = static_cast<char>(i * 7);
             writeBytes(url, bytes);
         }},
        {"locked by another process",
         [&] {
             realStore();
             holder = std::make_unique<RawConnection>(url);
             // Exclusive locking mode keeps the lock after the transaction starts, so the store
             // cannot read or write the file until holder is reset.
             ASSERT_EQ(holder->execute("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE"), SQLITE_OK);
         },
         [&] { holder.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.reset();
        fs::remove_all(dataFolder);
        c.prepare();
        // Clearing the log after prepare means only the events from opening the store are counted
        // below.
        log.clear();
        // A snapshot taken before opening, compared after close to prove the store wrote nothing
        // to the file.
        std::string before = readBytes(url);

        NotesContext& context = reopen();
        EXPECT_EQ(store->mode(), NotesStore::Mode::memoryOnly);
        EXPECT_TRUE(context.notes().empty());
        ASSERT_EQ(log.events().size(), 1);
        EXPECT_EQ(log.events()[0].title, q("Notes are kept in memory only"));
        EXPECT_EQ(log.events()[0].level, ActivityEvent::Level::failure);
        // The event's detail must begin with the file path and ": ", so a reader can tell which
        // file was refused.
        EXPECT_TRUE(log.events()[0].detail.value_or(QString()).startsWith(QString::fromStdString(url.string()) + q(": ")))
            << "names the file";

        // Notes keep working for this session, in memory only.
        NotePtr note = context.newNote(nullptr, nullptr);
        note->setText(q("typed while the file is unusable"));
        EXPECT_TRUE(context.save().ok());
        // The lock is released before the store closes, so a close that tried to write would then
        // be able to and would change the bytes.
        c.during();
        store.reset();
        EXPECT_EQ(readBytes(url), before) << "the file must never be rewritten";
    }
}

// Makes a working store read-only, first the file and then its folder, and expects memory-only
// mode with the file unchanged and usable again once its permissions are restored.
TEST_F(NotesStoreTest, AStoreThatCannotBeWrittenIsLeftAloneAndTheStoreFallsBackToMemory) {
    struct Case {
        const char* name;
        fs::path path;
        mode_t mode;
        mode_t restore;
    };
    const Case cases[] = {
        {"file", url, 0400, 0600},
        {"folder", url.parent_path(), 0500, 0700}, // no room for the write-ahead log or a journal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.reset();
        fs::remove_all(dataFolder);
        NotesContext& context = reopen();
        context.insert(Note::make(QUuid::createUuid(), q("written before"), q("Watch"), clock.now()));
        ASSERT_TRUE(context.save().ok());
        store.reset(); // the last connection folds the write-ahead log back into the file
        std::string before = readBytes(url);
        {
            // Unwritable takes the mode to apply and the mode to restore; the inner block ends
            // that change before the final checks, which need write access again.
            testsupport::Unwritable unwritable(c.path, c.mode, c.restore);
            if (!unwritable.usable())
                GTEST_SKIP() << "cannot make the " << c.name << " unwritable here";
            log.clear();
            NotesContext& fallback = reopen();
            EXPECT_EQ(store->mode(), NotesStore::Mode::memoryOnly);
            EXPECT_TRUE(fallback.notes().empty());
            // At least one event is required here rather than exactly one, and only the first
            // event's title is checked.
            ASSERT_FALSE(log.events().isEmpty());
            EXPECT_EQ(log.events().front().title, q("Notes are kept in memory only"));
            fallback.newNote(nullptr, nullptr)->setText(q("typed meanwhile"));
            EXPECT_TRUE(fallback.save().ok());
            store.reset();
        }
        EXPECT_EQ(readBytes(url), before);
        // No -wal file may appear, since the folder case forbids creating one and the file case
        // must not leave one behind.
        EXPECT_FALSE(fs::exists(url.string() + "-wal"));
        EXPECT_EQ(reopen().notes().size(), 1u) << "usable again once it can be written";
    }
}

// A store file moved elsewhere and replaced by a symbolic link must be opened through the link,
// and new writes must reach the target.
TEST_F(NotesStoreTest, AStoreReachedThroughASymbolicLinkIsUsed) {
    fs::path elsewhere = dir / "elsewhere" / "Notes.store";
    {
        NotesContext& context = reopen();
        context.insert(Note::make(QUuid::createUuid(), q("moved to another disk"), q("Watch"), clock.now()));
        ASSERT_TRUE(context.save().ok());
        store.reset();
    }
    fs::create_directories(elsewhere.parent_path());
    // Moves the saved file and leaves a link at the old path in its place.
    fs::rename(url, elsewhere);
    fs::create_symlink(elsewhere, url);
    NotesContext& context = reopen();
    EXPECT_EQ(store->mode(), NotesStore::Mode::thisDeviceOnly);
    ASSERT_EQ(context.notes().size(), 1u);
    context.newNote(nullptr, nullptr);
    store.reset();
    // The store must not have replaced the link with a regular file.
    EXPECT_TRUE(fs::is_symlink(url));
    // Two rows in the target file: the note saved before the move and the one newNote added
    // through the link.
    EXPECT_EQ(RawConnection(elsewhere).text("SELECT count(*) FROM note"), "2");
}

TEST_F(NotesStoreTest, AFolderThatCannotBeMadeFallsBackToMemory) {
    // A regular file sits where the data folder should be, so the folder cannot be created.
    writeBytes(dataFolder, "a file where the data folder should be");
    NotesContext& context = reopen();
    EXPECT_EQ(store->mode(), NotesStore::Mode::memoryOnly);
    EXPECT_EQ(eventTitles(), QStringList{q("Notes are kept in memory only")});
    context.insert(Note::make(QUuid::createUuid(), q("kept for now"), q("Mac"), clock.now()));
    EXPECT_TRUE(context.save().ok());
    // The blocking file keeps its content; the store did not delete it or write to it.
    EXPECT_EQ(readBytes(dataFolder), "a file where the data folder should be");
}

// Shows that a save refused because another connection holds the write lock leaves the file as it
// was and keeps every pending change, so a later save can write them all.
TEST_F(NotesStoreTest, AFailedSaveWritesNothingAndKeepsEveryChangeForTheNext) {
    NotesContext& context = reopen();
    NotePtr kept = Note::make(QUuid::createUuid(), q("kept"), q("Watch"), clock.now());
    NotePtr doomed = Note::make(QUuid::createUuid(), q("doomed"), q("Watch"), clock.now());
    context.insert(kept);
    context.insert(doomed);
    ASSERT_TRUE(context.save().ok());

    // Four kinds of pending change: an edit, a removal, a new tag on an existing note, and a new
    // note.
    kept->setEditedText(q("edited"));
    context.remove(doomed);
    auto tag = NoteTag::make(q("new tag"), NoteColor::pink);
    kept->setTags({tag});
    context.insert(Note::make(QUuid::createUuid(), q("added"), q("Watch"), clock.now()));

    {
        RawConnection other(url);
        // BEGIN IMMEDIATE takes the write lock, so the store's save must fail with busy instead of
        // writing.
        ASSERT_EQ(other.execute("BEGIN IMMEDIATE"), SQLITE_OK);
        auto failed = context.save();
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().code, NotesError::Code::busy) << describe(failed.error()).toStdString();
        EXPECT_TRUE(context.hasChanges());
        // The file still holds the two notes as first saved, so the failed save wrote none of its
        // changes.
        EXPECT_EQ(other.text("SELECT group_concat(coalesce(editedText, text), ',') FROM note"), "kept,doomed");
        other.execute("ROLLBACK");
    }
    // Once the other transaction rolls back, the same context saves its kept changes with no need
    // to repeat them.
    ASSERT_TRUE(context.save().ok());
    EXPECT_FALSE(context.hasChanges());

    NotesContext& reopened = reopen();
    ASSERT_EQ(reopened.notes().size(), 2u);
    EXPECT_EQ(reopened.notes()[0]->currentText(), q("edited"));
    ASSERT_EQ(reopened.notes()[0]->tags().size(), 1);
    EXPECT_EQ(reopened.notes()[0]->tags()[0]->name(), q("new tag"));
    EXPECT_EQ(reopened.notes()[1]->text(), q("added"));
}

// Another connection deletes every row. The next save, caused by a single edit, must write the
// note, its folder and its tag again instead of failing on missing rows.
TEST_F(NotesStoreTest, RowsRemovedByAnotherProcessComeBackWithTheNextChange) {
    NotesContext& context = reopen();
    auto folder = NoteFolder::make(q("Kept"), NoteColor::mint);
    auto tag = NoteTag::make(q("kept too"), NoteColor::gray);
    NotePtr note = Note::make(QUuid::createUuid(), q("received"), q("Watch"), clock.now());
    note->setFolder(folder);
    note->setTags({tag});
    context.insert(note);
    ASSERT_TRUE(context.save().ok());
    // With foreign keys on, deleting the folder and tag rows also runs any ON DELETE actions the
    // schema defines, so the delete matches one done by another process.
    ASSERT_EQ(RawConnection(url).execute("PRAGMA foreign_keys = ON; DELETE FROM note; DELETE FROM noteFolder; "
                                         "DELETE FROM noteTag"),
              SQLITE_OK);

    note->setEditedText(q("edited here meanwhile"));
    auto saved = context.save();
    ASSERT_TRUE(saved.ok()) << describe(saved.error()).toStdString();

    NotesContext& reopened = reopen();
    ASSERT_EQ(reopened.notes().size(), 1u);
    const NotePtr& back = reopened.notes().front();
    EXPECT_EQ(back->id(), note->id());
    EXPECT_EQ(back->currentText(), q("edited here meanwhile"));
    ASSERT_TRUE(back->folder());
    EXPECT_EQ(back->folder()->name(), q("Kept"));
    ASSERT_EQ(back->tags().size(), 1);
    EXPECT_EQ(back->tags()[0]->name(), q("kept too"));
}

// A child process rewrites every note in each save until it is killed. After each kill the file
// must show all 300 notes with the same text, meaning one whole generation was kept.
TEST_F(NotesStoreTest, ACrashDuringASaveLeavesTheOldOrTheNewStateNeverAMix) {
    constexpr int noteCount = 300;
    {
        NotesContext& context = reopen();
        for (int i = 0; i < noteCount; ++i)
            context.insert(Note::make(QUuid::createUuid(), q("generation 0"), q("Watch"), clock.now()));
        ASSERT_TRUE(context.save().ok());
        store.reset();
    }
    // Three rounds kill the writer after 150, 220 and 290 ms, hitting different points in its save
    // cycle.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Rewrites every note in each save, as fast as it can, until it is killed.
            auto options = this->options();
            // The child runs without an activity log and opens its own store on the same file, as
            // a separate process would.
            options.activityLog = nullptr;
            auto own = NotesStore::open(options);
            NotesContext& context = own->mainContext();
            for (int generation = 1;; ++generation) {
                for (const NotePtr& note : context.notes())
                    note->setText(q("generation ") + QString::number(generation));
                // A failed save exits with status 2, which the WIFSIGNALED check then reports as
                // the writer stopping on its own rather than being killed.
                if (!context.save().ok())
                    ::_exit(2);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: status " << status;

        NotesContext& context = reopen();
        ASSERT_EQ(store->mode(), NotesStore::Mode::thisDeviceOnly);
        // A save that was only partly written would leave texts from two generations; comparing
        // every note with the first catches that.
        ASSERT_EQ(context.notes().size(), static_cast<std::size_t>(noteCount));
        QString first = context.notes().front()->text();
        for (const NotePtr& note : context.notes())
            ASSERT_EQ(note->text(), first);
        store.reset();
    }
}

// Removing a folder, a tag or a note must clear the links that point to it, both in memory at once
// and in the file after a save.
TEST_F(NotesStoreTest, DeletingALabelOrNoteNullifiesItsRelationships) {
    NotesContext& context = reopen();
    auto folder = NoteFolder::make(q("Inbox"), NoteColor::blue);
    auto tag = NoteTag::make(q("idea"), NoteColor::yellow);
    auto other = NoteTag::make(q("other"), NoteColor::green);
    NotePtr first = Note::make(QUuid::createUuid(), q("one"), q("Mac"), clock.now());
    NotePtr second = Note::make(QUuid::createUuid(), q("two"), q("Mac"), clock.now());
    for (const NotePtr& note : {first, second}) {
        note->setFolder(folder);
        note->setTags({tag, other});
        context.insert(note); // brings its folder and tags along
    }
    EXPECT_EQ(context.folders().size(), 1u);
    EXPECT_EQ(context.tags().size(), 2u);
    // notesIn counts notes by their folder link; both notes share one folder object.
    EXPECT_EQ(context.notesIn(*folder).size(), 2u);
    ASSERT_TRUE(context.save().ok());

    context.remove(folder);
    context.remove(tag);
    context.remove(second);
    EXPECT_FALSE(first->folder());
    ASSERT_EQ(first->tags().size(), 1);
    EXPECT_EQ(first->tags()[0], other);
    EXPECT_EQ(context.notesTagged(*other).size(), 1u);
    // remove marks the note as deleted, and after the save it no longer comes back from the file.
    EXPECT_TRUE(second->isDeleted());
    ASSERT_TRUE(context.save().ok());

    NotesContext& reopened = reopen();
    ASSERT_EQ(reopened.notes().size(), 1u);
    EXPECT_TRUE(reopened.folders().empty());
    ASSERT_EQ(reopened.tags().size(), 1u);
    EXPECT_FALSE(reopened.notes()[0]->folder());
    ASSERT_EQ(reopened.notes()[0]->tags().size(), 1);
    EXPECT_EQ(reopened.notes()[0]->tags()[0]->name(), q("other"));
    // Only the link from the first note to "other" remains; the removed tag's links and the
    // removed note's links are gone from the link table.
    EXPECT_EQ(RawConnection(url).text("SELECT count(*) FROM noteTagLink"), "1");
}

// markDelivery never moves an onMac note back to an earlier status. Any other change, including
// onMac again, is applied, sets updatedAt to now and is saved at once. deliveredAt is set only
// when the target is onMac.
TEST_F(NotesStoreTest, MarkDeliveryNeverDowngradesAndSavesOtherwise) {
    struct Case {
        const char* name;
        NoteDelivery from;
        NoteDelivery to;
        NoteDelivery expected;
        bool touched; // updatedAt moves to now
        bool deliveredAtSet;
    };
    const Case cases[] = {
        {"onMac stays onMac", NoteDelivery::onMac, NoteDelivery::waitingForMac, NoteDelivery::onMac, false, false},
        {"notSent to onMac", NoteDelivery::notSent, NoteDelivery::onMac, NoteDelivery::onMac, true, true},
        {"waiting to notSent", NoteDelivery::waitingForMac, NoteDelivery::notSent, NoteDelivery::notSent, true, false},
        {"onMac again", NoteDelivery::onMac, NoteDelivery::onMac, NoteDelivery::onMac, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reopens without clearing the folder, so notes from earlier cases are still
        // present; lookups use the note's own id.
        NotesContext& context = reopen();
        Clock::time_point made = clock.now();
        NotePtr note = Note::make(QUuid::createUuid(), q("hello"), q("Watch"), made);
        note->setDeliveryRaw(static_cast<qint64>(c.from));
        context.insert(note);
        ASSERT_TRUE(context.save().ok());
        // Advancing the clock one minute lets updatedAt show whether the note was touched: made or
        // made plus one minute.
        clock.advance(1min);

        context.markDelivery(note->id(), c.to);
        EXPECT_FALSE(context.hasChanges()) << "saved at once";
        // Reading the note back from a fresh reopen proves the change reached the file, not only
        // the context.
        NotePtr stored = reopen().findNote(note->id());
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->delivery(), c.expected);
        EXPECT_EQ(stored->updatedAt(), c.touched ? clock.now() : made);
        EXPECT_EQ(stored->deliveredAt(), c.deliveredAtSet ? std::optional(clock.now()) : std::nullopt);
    }
    NotesContext& context = store->mainContext();
    std::size_t before = context.notes().size();
    // An unknown id must not create a note or leave any pending change.
    context.markDelivery(QUuid::createUuid(), NoteDelivery::onMac);
    EXPECT_EQ(context.notes().size(), before);
    EXPECT_FALSE(context.hasChanges());
}

TEST_F(NotesStoreTest, NewNoteIsAnEmptySavedNoteOfThisComputerInTheGivenFolderAndTag) {
    NotesContext& context = reopen();
    auto folder = NoteFolder::make(q("Drafts"), NoteColor::purple);
    auto tag = NoteTag::make(q("todo"), NoteColor::orange);
    NotePtr note = context.newNote(folder, tag);
    // newNote saves straight away, so no change is left pending.
    EXPECT_FALSE(context.hasChanges());

    NotePtr stored = reopen().findNote(note->id());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->text(), QString());
    EXPECT_EQ(stored->sourceDevice(), q("This computer"));
    EXPECT_EQ(stored->delivery(), NoteDelivery::saved);
    EXPECT_EQ(stored->createdAt(), clock.now());
    EXPECT_EQ(stored->updatedAt(), clock.now());
    EXPECT_FALSE(stored->deliveredAt().has_value());
    ASSERT_TRUE(stored->folder());
    EXPECT_EQ(stored->folder()->name(), q("Drafts"));
    ASSERT_EQ(stored->tags().size(), 1);
    EXPECT_EQ(stored->tags()[0]->name(), q("todo"));

    // Null folder and tag give a note with no folder and no tags.
    NotePtr plain = store->mainContext().newNote(nullptr, nullptr);
    EXPECT_FALSE(plain->folder());
    EXPECT_TRUE(plain->tags().isEmpty());
}

TEST(NotesContextWithoutDatabase, KeepsEveryChangeAndSaysItCannotSave) {
    // A context built with a null database keeps changes in memory only: save fails as
    // unavailable, changes stay pending, and lookups still work.
    NotesContext context(nullptr);
    NotePtr note = Note::make(QUuid::createUuid(), q("only in memory"), q("Mac"), Clock::now());
    context.insert(note);
    auto saved = context.save();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().code, NotesError::Code::unavailable);
    EXPECT_TRUE(context.hasChanges());
    EXPECT_EQ(context.findNote(note->id()), note);
}

TEST(NoteVocabulary, ColoursStatusesAndSourcesAsShownWithUnknownValuesAsTheDefaults) {
    auto folder = NoteFolder::make(q("f"), NoteColor::red);
    auto tag = NoteTag::make(q("t"), NoteColor::red);
    struct ColorCase {
        const char* colorName;
        NoteColor folder;
        NoteColor tag;
    };
    // Unknown names fall back to each type's default, blue for folders and orange for tags. The
    // empty name falls back too, and "Gray" does as well because matching is case-sensitive; only
    // "mint" is taken as given.
    for (ColorCase c : {ColorCase{"magenta", NoteColor::blue, NoteColor::orange},
                        ColorCase{"", NoteColor::blue, NoteColor::orange},
                        ColorCase{"Gray", NoteColor::blue, NoteColor::orange},
                        ColorCase{"mint", NoteColor::mint, NoteColor::mint}}) {
        folder->setColorName(q(c.colorName));
        tag->setColorName(q(c.colorName));
        EXPECT_EQ(folder->color(), c.folder) << c.colorName;
        EXPECT_EQ(tag->color(), c.tag) << c.colorName;
    }
    EXPECT_EQ(NoteFolder().colorName(), q("blue"));
    EXPECT_EQ(NoteTag().colorName(), q("orange"));
    QStringList names;
    // allNoteColors lists the colours in a fixed order, and rawValue gives each one's stored name.
    for (NoteColor color : allNoteColors)
        names.append(rawValue(color));
    EXPECT_EQ(names.join(QLatin1Char(',')),
              q("red,orange,yellow,green,mint,teal,blue,indigo,purple,pink,brown,gray"));

    struct DeliveryCase {
        qint64 raw;
        const char* label;
        const char* symbol;
    };
    // Raw values 0 to 3 each have their own label and symbol; 7 and -1 have none and read as
    // Saved.
    for (DeliveryCase c :
         {DeliveryCase{0, "Saved", "tray"}, DeliveryCase{1, "Waiting for computer", "clock"},
          DeliveryCase{2, "On computer", "checkmark.circle"}, DeliveryCase{3, "Not sent yet", "exclamationmark.circle"},
          DeliveryCase{7, "Saved", "tray"}, DeliveryCase{-1, "Saved", "tray"}}) {
        EXPECT_EQ(label(noteDeliveryFromRaw(c.raw)), q(c.label)) << c.raw;
        EXPECT_EQ(symbol(noteDeliveryFromRaw(c.raw)), q(c.symbol)) << c.raw;
    }

    // Where a note came from: a note typed here reads "This computer", also when an older version stored "Mac"
    // for it; a device's name is shown as it arrived, even one that calls itself "Mac".
    struct SourceCase {
        const char* stored;
        NoteDelivery delivery;
        const char* shown;
    };
    // A saved note whose stored source is "Mac" reads as this computer, while a delivered note
    // with the same stored value shows "Mac". Other device names are shown as stored.
    for (SourceCase c :
         {SourceCase{"This computer", NoteDelivery::saved, "This computer"},
          SourceCase{"Mac", NoteDelivery::saved, "This computer"}, SourceCase{"Mac", NoteDelivery::onMac, "Mac"},
          SourceCase{"Anna's iPhone", NoteDelivery::waitingForMac, "Anna's iPhone"}}) {
        NotePtr note = Note::make(QUuid::createUuid(), q("text"), q(c.stored), Clock::now());
        note->setDelivery(c.delivery, Clock::now());
        EXPECT_EQ(sourceLabel(*note), q(c.shown)) << c.stored;
        // sourceLabel changes only what is shown; the stored source device stays as given.
        EXPECT_EQ(note->sourceDevice(), q(c.stored)) << "the stored value stays";
    }
}

} // namespace
} // namespace murmelo
