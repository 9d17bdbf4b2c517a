/*
 * Tests NotesController on a context from StoreFixture, with a fake clipboard that records what is
 * written to it. Each test builds notes, folders and tags in the context, then drives the
 * controller through filter, search, selection, copy, delete and undo, move, tagging, the note
 * editor and the label sheet. It checks the visible list, the context's pending changes, and what
 * a reopened store or a raw query returns. start() rebuilds the controller whenever the context is
 * reopened. Tests that need an empty store reset the store and remove the data folder before
 * calling start(). Helpers turn notes and labels into QStringLists so expected values can be
 * written as "a|b|c".
 */
#include "notes/notes_controller.h"
#include "notes_test_support.h"
#include "platform/fake/fake_clipboard.h"

#include <QSignalSpy>
#include <QTest>

namespace murmelo {
namespace {

using namespace std::chrono_literals;
using namespace murmelo::testing;
using Clock = harbor::Clock;

// Uses currentText, the text the list shows: the edited text when there is one (the "Changed
// HELLO" cases rely on this), otherwise the received text.
QStringList textsOf(const std::vector<NotePtr>& notes) {
    QStringList texts;
    for (const NotePtr& note : notes)
        texts.append(note->currentText());
    return texts;
}

// Works for folders and tags alike; any label type with name() fits.
template <class Label> QStringList namesOf(const std::vector<std::shared_ptr<Label>>& labels) {
    QStringList names;
    for (const auto& label : labels)
        names.append(label->name());
    return names;
}

// An empty pattern must give an empty list: QString::split on an empty string returns one empty
// element, which would never equal an empty list of notes.
QStringList split(const char* texts) {
    QString all = q(texts);
    return all.isEmpty() ? QStringList() : all.split(QLatin1Char('|'));
}

// The clipboard is declared before the controller, so the controller, which is given a reference
// to it, is destroyed first.
class NotesControllerTest : public StoreFixture {
protected:
    fake::FakeClipboard clipboard;
    NotesContext* context = nullptr;
    std::unique_ptr<NotesController> controller;

    void SetUp() override { start(); }

    /// A controller on a freshly opened store, in US English unless told otherwise.
    void start(QLocale locale = QLocale(QLocale::English, QLocale::UnitedStates)) {
        // The old controller is dropped before reopen(), so no controller is left on a context
        // other than the current one.
        controller.reset();
        context = &reopen();
        controller = std::make_unique<NotesController>(*context, clipboard, locale);
    }

    /// A received note, created `age` before now.
    NotePtr dictated(const char* text, Clock::duration age, NoteDelivery status = NoteDelivery::onMac) {
        // The status is stored through its raw value, so a test can pass numbers with no named
        // NoteDelivery (9, 12) via static_cast. `age` sets the creation time, and that time
        // decides the newest-first order of the list.
        NotePtr note = Note::make(QUuid::createUuid(), q(text), q("Watch"), clock.now() - age);
        note->setDeliveryRaw(static_cast<qint64>(status));
        context->insert(note);
        return note;
    }

    // Selection is by id, so a note hidden by the search can still be selected; several tests rely
    // on that.
    void select(const std::vector<NotePtr>& notes) {
        QSet<QUuid> ids;
        for (const NotePtr& note : notes)
            ids.insert(note->id());
        controller->setSelection(ids);
    }
};

// Builds seven notes. Five are visible ones created 30, 40, 45, 50 and 55 minutes ago. One is
// deleted. One shares an id with "dup newer". Every expected list is newest first.
TEST_F(NotesControllerTest, VisibleNotesFollowDeletionDuplicatesFilterAndSearch) {
    auto folderA = NoteFolder::make(q("A"), NoteColor::blue);
    auto folderB = NoteFolder::make(q("B"), NoteColor::red);
    auto tagX = NoteTag::make(q("X"), NoteColor::orange);
    auto tagY = NoteTag::make(q("Y"), NoteColor::green);
    NotePtr helloThere = dictated("Hello there", 50min);
    helloThere->setFolder(folderA);
    helloThere->setTags({tagX});
    dictated("hello again", 45min)->setTags({tagY, tagX});
    dictated("Goodbye", 40min)->setFolder(folderB);
    // Marked deleted, so it never appears, even though it contains "hello".
    dictated("hello, deleted", 35min)->setDeletedAt(clock.now());
    NotePtr newer = dictated("dup newer", 30min);
    NotePtr older = dictated("dup older hello", 2h);
    // Two stored copies with one id. Only "dup newer" is ever listed; "dup older hello" matches no
    // search.
    older->setId(newer->id());
    NotePtr edited = dictated("original wording", 55min);
    // The list and the search use this edited text, not the received "original wording".
    edited->setEditedText(q("Changed HELLO"));
    ASSERT_TRUE(context->save().ok());

    // Filters are strings. The cases build the tag form of a folder's id by replacing the first
    // two characters of the folder filter with "t:".
    QString a = NotesController::folderFilter(*folderA);
    QString y = NotesController::tagFilter(*tagY);
    struct Case {
        QString filter;
        const char* search;
        const char* expected; // texts in list order, joined by |
    };
    const Case cases[] = {
        {q("all"), "", "dup newer|Goodbye|hello again|Hello there|Changed HELLO"},
        {q("all"), "HELLO", "hello again|Hello there|Changed HELLO"},
        {q("all"), " hello", "Changed HELLO"}, // used as typed: no match at the start of a note
        {q("all"), "orig", ""},                // the shown text is searched, not the received one
        {q("all"), "dup older", ""},           // the older copy of an id is never listed
        {a, "", "Hello there"},
        {a, "goodbye", ""},
        {y, "", "hello again"},
        {NotesController::tagFilter(*tagX), "there", "Hello there"},
        {a.toLower(), "", ""},                              // ids are compared in canonical upper-case form
        {q("t:") + a.mid(2), "", ""},                       // a folder's id is no tag's id
        {q("f:") + QUuid::createUuid().toString(), "", ""}, // braces are not canonical
        {q("f:") + uuidText(QUuid::createUuid()), "", ""},  // a folder deleted elsewhere lists nothing
        {q("anything else"), "", "dup newer|Goodbye|hello again|Hello there|Changed HELLO"},
    };
    // Each case sets both filter and search, so nothing carries over from the previous case.
    for (const Case& c : cases) {
        controller->setFilter(c.filter);
        controller->setSearch(q(c.search));
        EXPECT_EQ(textsOf(controller->visibleNotes()), split(c.expected))
            << "filter " << c.filter.toStdString() << ", search \"" << c.search << "\"";
    }
    // Seven notes were inserted and two share an id, which gives 6. The deleted note still counts
    // here, because allNotes is not the visible list.
    EXPECT_EQ(controller->allNotes().size(), 6u) << "one copy of each id";
    // The last entry is the note created 55 minutes ago. So the copy kept for the duplicate id is
    // the one created 30 minutes ago, not the 2-hour-old one.
    EXPECT_EQ(controller->allNotes().back(), edited) << "all notes are newest first";
}

// Ties are broken by fetch order. For {1,0,1,2}: position 3 (minute 2) comes first, then positions
// 0 and 2 (both minute 1, in fetch order), then position 1, giving "3|0|2|1".
TEST_F(NotesControllerTest, AllNotesAreNewestFirstAndNotesMadeAtOneMomentKeepTheirStoredOrder) {
    struct Case {
        const char* name;
        std::vector<int> createdMinute; // in fetch order
        const char* expected;           // fetch positions, newest first
    };
    const Case cases[] = {
        {"stored as they arrived", {0, 1, 1, 2}, "3|1|2|0"},
        {"stored out of order", {1, 0, 1, 2}, "3|0|2|1"},
        {"all at one moment", {5, 5, 5}, "0|1|2"},
        {"one note", {7}, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the store and deleting its folder gives every case an empty store, so earlier
        // notes do not mix into the order.
        store.reset();
        std::filesystem::remove_all(dataFolder);
        start();
        // Each note's text is its fetch index, so the expected strings name fetch positions.
        for (std::size_t i = 0; i < c.createdMinute.size(); ++i)
            context->insert(Note::make(QUuid::createUuid(), QString::number(i), q("Watch"),
                                       clock.now() + std::chrono::minutes(c.createdMinute[i])));
        EXPECT_EQ(textsOf(controller->allNotes()), split(c.expected));
    }
}

TEST_F(NotesControllerTest, SearchIgnoresCaseByTheRulesOfTheUsersLanguage) {
    struct Case {
        QLocale locale;
        const char* note;
        const char* search;
        bool listed;
    };
    const Case cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "istanbul trip", "ISTANBUL", true},
        {QLocale(QLocale::German, QLocale::Germany), "Überweisung an ÄRZTE", "überweisung an ärzte", true},
        {QLocale(QLocale::Turkish, QLocale::Turkey), "İstanbul'da", "istanbul", true},
        {QLocale(QLocale::Turkish, QLocale::Turkey), "istanbul trip", "ISTANBUL", false}, // I pairs with ı here
        {QLocale(QLocale::Turkish, QLocale::Turkey), "ılık su", "ILIK", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString() + " " + c.search);
        store.reset();
        std::filesystem::remove_all(dataFolder);
        // The locale is fixed when the controller is built, so each case needs a controller of its
        // own.
        start(c.locale);
        dictated(c.note, 1min);
        controller->setSearch(q(c.search));
        EXPECT_EQ(controller->visibleNotes().size(), c.listed ? 1u : 0u);
    }
}

// The search is typed one letter at a time: each longer term is looked for among the last matches only, so
// the list must still be exactly what a fresh search gives, whatever happened in between.
TEST_F(NotesControllerTest, SearchTypedLetterByLetterMatchesAFreshSearchEveryTime) {
    // Created 1 to 5 minutes ago, so the full list reads garden party, garage door, train ticket,
    // end, start.
    dictated("garden party", 1min);
    dictated("garage door", 2min);
    NotePtr ticket = dictated("train ticket", 3min);
    dictated("end", 4min);
    dictated("start", 5min);
    auto listed = [&] { return textsOf(controller->visibleNotes()); };
    struct Step {
        const char* search;
        const char* expected;
    };
    // The list includes shortened terms ("gard" back to "gar") and terms that extend a dead end
    // ("xti" then "ti"). If a new search started only from the last matches, "gar" would keep
    // garage door out, and "ti" would stay empty after "xti".
    const Step steps[] = {
        {"g", "garden party|garage door"},
        {"ga", "garden party|garage door"},
        {"gar", "garden party|garage door"},
        {"gard", "garden party"},
        {"gar", "garden party|garage door"},
        {"t", "garden party|train ticket|start"},
        {"ti", "train ticket"},
        {"xti", ""},
        {"ti", "train ticket"},
        {"TICKET", "train ticket"},
        {"d", "garden party|garage door|end"},
        {"nd", "end"},
        {"end", "end"},
        {"", "garden party|garage door|train ticket|end|start"},
    };
    // The search is replaced step by step without recreating the controller, so any result kept
    // from the previous step is exercised.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.search);
        controller->setSearch(q(step.search));
        EXPECT_EQ(listed(), split(step.expected));
    }

    // A text changed between two keystrokes is searched as it now reads.
    controller->setSearch(q("ti"));
    EXPECT_EQ(listed(), split("train ticket"));
    // The edit happens between two searches. "tick" must then match against the new edited text.
    ticket->setEditedText(q("train tickets for the garden show"));
    controller->setSearch(q("tick"));
    EXPECT_EQ(listed(), split("train tickets for the garden show"));
    controller->setSearch(q("tickets for the g"));
    EXPECT_EQ(listed(), split("train tickets for the garden show"));
    NotePtr party = controller->allNotes().front();
    ASSERT_EQ(party->text(), q("garden party"));
    party->setEditedText(q("garden party tickets for the gang"));
    // No new search was set, yet the edited garden note joins the list. An edit alone is enough to
    // recompute the current search.
    EXPECT_EQ(listed(), split("garden party tickets for the gang|train tickets for the garden show"));
    controller->setSearch(q("tickets for the ga"));
    EXPECT_EQ(listed(), split("garden party tickets for the gang|train tickets for the garden show"));
    // Removing the edit gives "train ticket" back, and that text lacks "tickets for the gan", so
    // the note leaves the list.
    ticket->setEditedText(std::nullopt);
    controller->setSearch(q("tickets for the gan"));
    EXPECT_EQ(listed(), split("garden party tickets for the gang")) << "an edit that no longer matches leaves";

    // The texts are searched one by one: the end of one note and the start of the next are never one match.
    controller->setSearch(q("partygarage"));
    EXPECT_EQ(listed(), split(""));
    // A NUL character or a line break between two note texts must not produce a match across
    // notes.
    controller->setSearch(QStringLiteral("party") + QChar(0) + QStringLiteral("garage"));
    EXPECT_EQ(listed(), split(""));
    controller->setSearch(QStringLiteral("party") + QChar(u'\n') + QStringLiteral("garage"));
    EXPECT_EQ(listed(), split(""));
}

// Six folders are inserted, then a seventh that takes the id of "Dup first". The list keeps "Dup
// first" and drops "Dup second".
TEST_F(NotesControllerTest, FolderAndTagListsDropDuplicateIdsAndSortLikeAFileBrowser) {
    for (const char* name : {"Note 10", "zebra", "note 2", "Ärger", "Apple", "Dup first"})
        context->insert(NoteFolder::make(q(name), NoteColor::blue));
    auto duplicate = NoteFolder::make(q("Dup second"), NoteColor::red);
    duplicate->setId(context->folders().back()->id());
    context->insert(duplicate);
    for (const char* name : {"b", "A10", "a9"})
        context->insert(NoteTag::make(q(name), NoteColor::orange));

    // The sort ignores case, orders numbers by value ("note 2" before "Note 10") and puts "Ärger"
    // next to the A names.
    EXPECT_EQ(namesOf(controller->folderList()), split("Apple|Ärger|Dup first|note 2|Note 10|zebra"));
    EXPECT_EQ(namesOf(controller->tagList()), split("a9|A10|b"));

    // Inserting a tag after the list was read must show up on the next read.
    context->insert(NoteTag::make(q("aa"), NoteColor::orange));
    EXPECT_EQ(namesOf(controller->tagList()), split("a9|A10|aa|b")) << "recomputed after a change";
}

// Five notes. Three are selected, and "third" is then hidden by the search "s", since only "first"
// and "second" contain an s.
TEST_F(NotesControllerTest, CopyJoinsVisibleSelectedTextsInListOrderAndSkipsEmptyOnes) {
    NotePtr first = dictated("first", 3min);
    NotePtr second = dictated("second", 2min);
    second->setEditedText(q("second, edited"));
    NotePtr hidden = dictated("third", 1min);
    NotePtr emptyA = dictated("", 4min);
    NotePtr emptyB = dictated("", 5min);

    select({first, second, hidden});
    controller->setSearch(q("s")); // hides "third"
    controller->copySelected();
    ASSERT_EQ(clipboard.writes.size(), 1);
    // In list order "second" (2 minutes old) comes before "first" (3 minutes old). "second"
    // contributes its edited text.
    EXPECT_EQ(clipboard.writes.back(), q("second, edited\nfirst"));

    controller->setSearch(QString());
    select({emptyA, emptyB});
    controller->copySelected();
    // Two empty texts produce no write, so the clipboard still holds only the first write.
    EXPECT_EQ(clipboard.writes.size(), 1) << "empty texts leave the clipboard alone";

    select({emptyA, first});
    controller->copySelected();
    // "first" (3 minutes old) is listed before the empty note (4 minutes old). The empty text
    // still follows a line break, giving "first\n".
    EXPECT_EQ(clipboard.writes.back(), q("first\n"));
}

TEST_F(NotesControllerTest, DeleteMarksSelectedNotesAndForgetsThemInListAndSelection) {
    NotePtr keep = dictated("keep", 3min);
    NotePtr goA = dictated("go a", 2min);
    NotePtr goB = dictated("go b", 1min);
    NotePtr invisible = dictated("hidden by search", 4min);
    ASSERT_TRUE(context->save().ok());
    // The clock moves an hour, so deletedAt and updatedAt equal to now can only come from the
    // deletion.
    clock.advance(1h);
    controller->setSearch(q("go"));
    select({goA, goB, invisible});

    // Only selected notes that are visible are deleted. "hidden by search" is selected but
    // filtered out, so it survives and stays selected.
    controller->deleteSelected();
    EXPECT_EQ(controller->selection(), QSet<QUuid>{invisible->id()}) << "only the deleted ids leave the selection";
    controller->setSearch(QString());
    EXPECT_EQ(textsOf(controller->visibleNotes()), split("keep|hidden by search"));

    // Deletion is a mark. All four rows remain, and only the two deleted notes carry now as
    // deletedAt and updatedAt.
    NotesContext& reopened = reopen();
    ASSERT_EQ(reopened.notes().size(), 4u) << "deleted notes stay in the store";
    for (const NotePtr& note : reopened.notes()) {
        bool deleted = note->id() == goA->id() || note->id() == goB->id();
        EXPECT_EQ(note->deletedAt(), deleted ? std::optional(clock.now()) : std::nullopt) << note->text().toStdString();
        EXPECT_EQ(note->updatedAt() == clock.now(), deleted) << note->text().toStdString();
    }
}

TEST_F(NotesControllerTest, UndoBringsTheLastDeletionBackSelectedAndAnEarlierOneGoesForGood) {
    NotePtr first = dictated("first", 3min);
    NotePtr second = dictated("second", 2min);
    NotePtr third = dictated("third", 1min);
    auto folder = NoteFolder::make(q("Trip"), NoteColor::blue);
    first->setFolder(folder);
    ASSERT_TRUE(context->save().ok());
    clock.advance(1h);
    // Counts each change of the undoable deletion; one deleteSelected must emit exactly one
    // signal.
    QSignalSpy undoChanged(controller.get(), &NotesController::undoableDeletionChanged);
    EXPECT_FALSE(controller->undoDelete()) << "nothing to take back yet";

    select({first, third});
    controller->deleteSelected();
    ASSERT_TRUE(controller->undoableDeletion());
    EXPECT_EQ(controller->undoableDeletion()->size(), 2u);
    EXPECT_EQ(undoChanged.count(), 1);
    // deleteSelected saves by itself, so the context has no pending changes afterwards.
    EXPECT_FALSE(context->hasChanges()) << "the deletion is saved at once";
    controller->setSelection({});
    // An empty selection deletes nothing and must not replace the deletion that can still be
    // undone.
    controller->deleteSelected();
    EXPECT_EQ(controller->undoableDeletion()->size(), 2u) << "deleting nothing keeps the way back";

    EXPECT_TRUE(controller->undoDelete());
    EXPECT_FALSE(controller->undoableDeletion());
    EXPECT_EQ(textsOf(controller->visibleNotes()), split("third|second|first"));
    // After undo, the selection is the set of ids that came back, not the empty selection set just
    // before.
    EXPECT_EQ(controller->selection(), (QSet<QUuid>{first->id(), third->id()})) << "what came back is selected";
    EXPECT_EQ(first->folder(), folder);
    // "first" was created 3 minutes before the save, and the clock then moved an hour. So now − 1h
    // − 3min is its original updatedAt, restored by the undo.
    EXPECT_EQ(first->updatedAt(), clock.now() - 1h - 3min) << "as before the deletion";
    EXPECT_FALSE(context->hasChanges());
    EXPECT_FALSE(controller->undoDelete()) << "once";

    // A second deletion replaces the first: only it can be taken back, the first stays deleted.
    select({first});
    controller->deleteSelected();
    select({second});
    // The second deletion replaces the first as the undoable one. The undo then restores only
    // "second", and "first" stays marked.
    controller->deleteSelected();
    EXPECT_EQ(controller->undoableDeletion()->size(), 1u);
    EXPECT_TRUE(controller->undoDelete());
    EXPECT_TRUE(first->deletedAt());
    EXPECT_EQ(textsOf(controller->visibleNotes()), split("third|second"));
    // Reads the file over a separate connection, bypassing the context. The rows without
    // deletedAt, in rowId (insertion) order, must be "second" then "third".
    EXPECT_EQ(RawConnection(url).text("SELECT group_concat(text, '|') FROM (SELECT text FROM note WHERE deletedAt IS "
                                      "NULL ORDER BY rowId)"),
              "second|third");
}

TEST_F(NotesControllerTest, WhenTheUndoTimeIsUpTheDeletionStaysAndCanNoLongerBeTakenBack) {
    // The default undo window is 10 seconds. Shortening it to 1 ms lets the test see the window
    // close.
    EXPECT_EQ(controller->undoTime(), 10s);
    controller->setUndoTime(1ms);
    NotePtr gone = dictated("gone", 1min);
    NotePtr kept = dictated("kept", 2min);
    ASSERT_TRUE(context->save().ok());
    select({gone});
    controller->deleteSelected();
    ASSERT_TRUE(controller->undoableDeletion());

    // qWaitFor processes events until the predicate holds or its timeout passes. The undoable
    // deletion must expire while events are processed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->undoableDeletion(); }));
    EXPECT_FALSE(controller->undoDelete());
    EXPECT_TRUE(gone->deletedAt());
    EXPECT_EQ(textsOf(controller->visibleNotes()), split("kept"));
    EXPECT_FALSE(context->hasChanges());
    // The expired deletion stays in the file. Only "kept" has no deletedAt.
    EXPECT_EQ(RawConnection(url).text("SELECT group_concat(text, '|') FROM (SELECT text FROM note WHERE deletedAt IS "
                                      "NULL ORDER BY rowId)"),
              "kept");
}

TEST_F(NotesControllerTest, MoveFilesOrUnfilesTheSelectionAndSaves) {
    auto folder = NoteFolder::make(q("Work"), NoteColor::blue);
    NotePtr one = dictated("one", 2min);
    NotePtr two = dictated("two", 1min);
    NotePtr untouched = dictated("three", 3min);
    ASSERT_TRUE(context->save().ok());
    clock.advance(1min);
    select({one, two});

    // Moving saves at once. It sets the folder and bumps updatedAt on the selected notes only;
    // "three" keeps both its folder and its timestamp.
    controller->moveSelected(folder);
    EXPECT_FALSE(context->hasChanges());
    EXPECT_EQ(one->folder(), folder);
    EXPECT_EQ(two->folder(), folder);
    EXPECT_EQ(one->updatedAt(), clock.now());
    EXPECT_FALSE(untouched->folder());
    EXPECT_NE(untouched->updatedAt(), clock.now());
    // Counts notes in the reopened store's first folder, which must be the one both notes were
    // moved into.
    EXPECT_EQ(reopen().notesIn(*store->mainContext().folders().front()).size(), 2u);

    // start() rebuilds the controller on a reopened context. The selection is then the first note
    // of that context, and moving to nullptr removes it from its folder.
    start();
    select({context->notes()[0]});
    controller->moveSelected(nullptr);
    EXPECT_FALSE(reopen().notes()[0]->folder());
}

TEST_F(NotesControllerTest, TagMembershipOfTheSelection) {
    auto tag = NoteTag::make(q("urgent"), NoteColor::red);
    auto other = NoteTag::make(q("other"), NoteColor::blue);
    NotePtr a = dictated("a", 1min);
    NotePtr b = dictated("b", 2min);
    NotePtr lacking = dictated("c", 3min);
    a->setTags({tag});
    b->setTags({other, tag});
    lacking->setTags({other});
    ASSERT_TRUE(context->save().ok());
    clock.advance(1min);
    select({a, b, lacking});

    // A tag is checked only when every selected note has it. "c" lacks it, so the toggle below
    // adds it.
    EXPECT_FALSE(controller->tagChecked(*tag)) << "one of three lacks it";
    controller->setTag(tag, !controller->tagChecked(*tag));
    EXPECT_EQ(a->tags(), QList<NoteTagPtr>{tag});
    EXPECT_EQ(b->tags(), (QList<NoteTagPtr>{other, tag}));
    // A missing tag is appended after the tags the note already has.
    EXPECT_EQ(lacking->tags(), (QList<NoteTagPtr>{other, tag}));
    for (const NotePtr& note : {a, b, lacking})
        EXPECT_EQ(note->updatedAt(), clock.now()) << note->text().toStdString();
    EXPECT_TRUE(controller->tagChecked(*tag));
    EXPECT_FALSE(context->hasChanges());

    // Now checked, so the same toggle removes the tag from every selected note and leaves their
    // other tags alone.
    controller->setTag(tag, !controller->tagChecked(*tag));
    for (const NotePtr& note : {a, b, lacking})
        EXPECT_FALSE(note->hasTag(*tag)) << note->text().toStdString();
    EXPECT_EQ(b->tags(), QList<NoteTagPtr>{other});

    controller->setSelection({});
    // An empty selection never counts as having a tag.
    EXPECT_FALSE(controller->tagChecked(*other)) << "no selection, no check mark";
}

TEST_F(NotesControllerTest, NewNoteTakesTheFiltersLabelAndAnUntypedOneIsDeletedForGoodOnClose) {
    auto folder = NoteFolder::make(q("Folder"), NoteColor::blue);
    auto tag = NoteTag::make(q("Tag"), NoteColor::orange);
    context->insert(folder);
    context->insert(tag);
    struct Case {
        QString filter;
        bool inFolder;
        bool tagged;
    };
    // A tag filter gives the new note that tag, and a folder filter files it in that folder.
    // "all", or a folder id found in no folder, gives neither.
    const Case cases[] = {
        {NotesController::tagFilter(*tag), false, true},
        {NotesController::folderFilter(*folder), true, false},
        {q("all"), false, false},
        {q("f:") + uuidText(QUuid::createUuid()), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter.toStdString());
        controller->setFilter(c.filter);
        // The new note is saved at once and opened in the editor.
        controller->newNoteHere();
        NotePtr note = controller->editing();
        ASSERT_TRUE(note);
        EXPECT_FALSE(context->hasChanges()) << "saved at once";
        EXPECT_EQ(note->folder(), c.inFolder ? folder : nullptr);
        EXPECT_EQ(note->tags(), c.tagged ? QList<NoteTagPtr>{tag} : QList<NoteTagPtr>{});
        EXPECT_EQ(note->sourceDevice(), q("This computer"));

        // Closing with nothing typed deletes the note.
        controller->closeEditor();
        EXPECT_FALSE(controller->editing());
        EXPECT_TRUE(note->isDeleted());
    }
    // Nothing remains after reopening, so each of the four untyped notes was removed from the
    // store, not marked.
    EXPECT_TRUE(reopen().notes().empty()) << "a real deletion, not a mark";
}

TEST_F(NotesControllerTest, EditingRulesKeepTheReceivedTextApart) {
    struct Step {
        const char* typed;
        const char* text;
        std::optional<const char*> edited;
    };
    struct Case {
        const char* name;
        const char* received;
        qint64 deliveryRaw;
        std::vector<Step> steps;
    };
    // Raw status 0 and unknown values (9) act as typed notes. While the received text is empty,
    // the first keystrokes write the text itself; afterwards typing goes to the edited text. For
    // known dictated statuses (1, 2, 3), typing always goes to the edited text. Typing the
    // received text back clears the edit, and an emptied edit is kept as "" rather than none.
    const Case cases[] = {
        {"typed note", "", 0, {{"H", "H", std::nullopt}, {"Hi", "H", "Hi"}}},
        {"typed note with an unknown status", "", 9, {{"x", "x", std::nullopt}}},
        {"dictated note", "hello", 2, {{"hello world", "hello", "hello world"}, {"hello", "hello", std::nullopt}}},
        {"empty dictated note", "", 3, {{"late text", "", "late text"}}},
        {"dictated note emptied", "hello", 1, {{"", "hello", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NotePtr note = dictated(c.received, 1h, static_cast<NoteDelivery>(c.deliveryRaw));
        ASSERT_TRUE(context->save().ok());
        controller->openNote(note);
        for (const Step& step : c.steps) {
            clock.advance(1s);
            controller->setEditorText(q(step.typed));
            EXPECT_EQ(note->text(), q(step.text)) << "after " << step.typed;
            EXPECT_EQ(note->editedText(), step.edited ? std::optional(q(*step.edited)) : std::nullopt)
                << "after " << step.typed;
            EXPECT_EQ(controller->editorText(), q(step.typed));
            // Each keystroke that changes the note sets updatedAt to now; the clock moves 1s
            // before each step to prove it.
            EXPECT_EQ(note->updatedAt(), clock.now());
        }
        // Edits are not saved while the editor is open; closeEditor saves them.
        EXPECT_TRUE(context->hasChanges()) << "edits wait for the editor to close";
        controller->closeEditor();
        EXPECT_FALSE(context->hasChanges());
        EXPECT_FALSE(note->isDeleted());
    }

    NotePtr note = dictated("same", 1h);
    ASSERT_TRUE(context->save().ok());
    Clock::time_point before = note->updatedAt();
    controller->openNote(note);
    clock.advance(1s);
    // Typing the text the note already shows changes nothing, not even updatedAt.
    controller->setEditorText(q("same"));
    EXPECT_EQ(note->updatedAt(), before) << "no change, no edit";
    EXPECT_FALSE(controller->canRestoreOriginal());
    controller->setEditorText(q("different"));
    EXPECT_TRUE(controller->canRestoreOriginal());
    clock.advance(1s);
    // Restoring drops the edit, puts the received text back in the editor and counts as a change
    // with a new updatedAt, which the save on close keeps.
    controller->restoreOriginal();
    EXPECT_FALSE(note->editedText().has_value());
    EXPECT_EQ(controller->editorText(), q("same"));
    EXPECT_EQ(note->updatedAt(), clock.now());
    EXPECT_FALSE(controller->canRestoreOriginal());
    controller->closeEditor();
    NotePtr stored = reopen().findNote(note->id());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->updatedAt(), clock.now());
}

TEST_F(NotesControllerTest, ClosingTheEditorDeletesOnlyBlankTypedNotes) {
    struct Case {
        const char* name;
        const char* text;
        qint64 deliveryRaw;
        bool deleted;
    };
    // Blank means only white space, including no-break space and the line separator U+2028. A
    // zero-width space counts as text. Empty dictated or undelivered notes (status 2, 3) are kept.
    const Case cases[] = {
        {"blank typed note", " \n\t\u00A0\u2028 ", 0, true},
        {"blank note with an unknown status", "", 12, true},
        {"typed note with text", "  x ", 0, false},
        {"zero-width space is not white space", "\u200B", 0, false},
        {"emptied dictated note", "", 2, false},
        {"emptied undelivered note", "", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NotePtr note = dictated(c.text, 1min, static_cast<NoteDelivery>(c.deliveryRaw));
        ASSERT_TRUE(context->save().ok());
        controller->openNote(note);
        controller->closeEditor();
        EXPECT_EQ(note->isDeleted(), c.deleted);
        // A deleted note is gone from the store after reopening, not just marked.
        EXPECT_EQ(reopen().findNote(note->id()) == nullptr, c.deleted);
        // reopen() above replaced the context. start() builds a controller on the current one for
        // the next case.
        start();
    }
}

TEST_F(NotesControllerTest, EditorFolderPinAndTagsTouchTheNote) {
    auto folder = NoteFolder::make(q("F"), NoteColor::blue);
    auto tag = NoteTag::make(q("T"), NoteColor::orange);
    NotePtr note = dictated("n", 1h);
    controller->openNote(note);
    using Action = std::function<void()>;
    // Every editor action bumps updatedAt, even switching on a tag the note already has.
    const std::pair<const char*, Action> actions[] = {
        {"folder", [&] { controller->setEditorFolder(folder); }},
        {"pin", [&] { controller->setEditorPinned(true); }},
        {"tag on", [&] { controller->setEditorTag(tag, true); }},
        {"tag on twice", [&] { controller->setEditorTag(tag, true); }},
    };
    for (const auto& [name, action] : actions) {
        clock.advance(1s);
        action();
        EXPECT_EQ(note->updatedAt(), clock.now()) << name;
    }
    EXPECT_EQ(note->folder(), folder);
    EXPECT_TRUE(note->isPinned());
    EXPECT_EQ(note->tags(), QList<NoteTagPtr>{tag});
    controller->setEditorTag(tag, false);
    controller->setEditorFolder(nullptr);
    EXPECT_TRUE(note->tags().isEmpty());
    EXPECT_FALSE(note->folder());
    controller->closeEditor();
    // Folder, pin and tag changes wait for the editor to close, like text edits.
    EXPECT_TRUE(reopen().notes().front()->isPinned()) << "saved when the editor closed";
}

TEST_F(NotesControllerTest, OpeningFromTheTableNeedsExactlyOneSelectedRow) {
    NotePtr a = dictated("a", 1min);
    NotePtr b = dictated("b", 2min);
    select({a, b});
    // Both selected notes are visible, so there is no single row to open.
    EXPECT_FALSE(controller->openSelected());
    EXPECT_FALSE(controller->editing());
    // The selection still holds both ids, but only "a" is visible, and that counts as exactly one
    // row.
    controller->setSearch(q("a")); // b is selected but not shown: one row
    EXPECT_TRUE(controller->openSelected());
    EXPECT_EQ(controller->editing(), a);
}

TEST_F(NotesControllerTest, LabelEditorStartsFromTheLabelAndSavesTrimmedNames) {
    auto folder = NoteFolder::make(q("Old folder"), NoteColor::green);
    // A folder whose color name is "magenta" and a tag whose color name is empty start their
    // drafts from blue and orange, the same defaults as a new folder and a new tag.
    folder->setColorName(q("magenta"));
    auto tag = NoteTag::make(q("Old tag"), NoteColor::green);
    tag->setColorName(QString());
    context->insert(folder);
    context->insert(tag);
    EXPECT_EQ(NotesController::labelDraft(LabelSheet::newFolder()), (LabelDraft{QString(), NoteColor::blue}));
    EXPECT_EQ(NotesController::labelDraft(LabelSheet::newTag()), (LabelDraft{QString(), NoteColor::orange}));
    EXPECT_EQ(NotesController::labelDraft(LabelSheet::editFolder(folder)),
              (LabelDraft{q("Old folder"), NoteColor::blue}));
    EXPECT_EQ(NotesController::labelDraft(LabelSheet::editTag(tag)), (LabelDraft{q("Old tag"), NoteColor::orange}));

    struct Case {
        const char* typed;
        std::optional<const char*> saved; // none: saving is not possible
    };
    // Trimming removes spaces, tabs, no-break spaces and the ideographic space U+3000, but keeps
    // line breaks. So "\n" alone is a name that can be saved, while names that trim to nothing
    // cannot.
    const Case cases[] = {
        {"", std::nullopt},   {"   ", std::nullopt},      {"\t\u00A0\u3000", std::nullopt},
        {"  Work  ", "Work"}, {"\tIdeas\u00A0", "Ideas"}, {"Two words", "Two words"},
        {"List\n", "List\n"}, // line breaks are kept
        {"\n", "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(NotesController::canSaveLabel(q(c.typed)), c.saved.has_value());
        controller->openLabelSheet(LabelSheet::newTag());
        std::size_t before = context->tags().size();
        bool saved = controller->saveLabel(LabelSheet::newTag(), q(c.typed), NoteColor::indigo);
        EXPECT_EQ(saved, c.saved.has_value());
        // A successful save closes the sheet. A refused save leaves it open, so dismissLabelSheet
        // closes it for the next case.
        EXPECT_EQ(controller->labelSheet().has_value(), !saved) << "a saved sheet closes";
        if (c.saved) {
            ASSERT_EQ(context->tags().size(), before + 1);
            EXPECT_EQ(context->tags().back()->name(), q(*c.saved));
            EXPECT_EQ(context->tags().back()->colorName(), q("indigo"));
        } else {
            EXPECT_EQ(context->tags().size(), before);
        }
        controller->dismissLabelSheet();
    }

    // Editing renames the existing folder in place (trimmed) and sets its color name. A new folder
    // is appended after it, and both are saved at once.
    EXPECT_TRUE(controller->saveLabel(LabelSheet::editFolder(folder), q(" Renamed "), NoteColor::pink));
    EXPECT_TRUE(controller->saveLabel(LabelSheet::newFolder(), q("New"), NoteColor::teal));
    EXPECT_FALSE(context->hasChanges());
    NotesContext& reopened = reopen();
    ASSERT_EQ(reopened.folders().size(), 2u);
    EXPECT_EQ(reopened.folders()[0]->name(), q("Renamed"));
    EXPECT_EQ(reopened.folders()[0]->colorName(), q("pink"));
    EXPECT_EQ(reopened.folders()[1]->name(), q("New"));
    EXPECT_EQ(reopened.folders()[1]->color(), NoteColor::teal);
}

TEST_F(NotesControllerTest, DeletingTheFilteredLabelKeepsItsNotesAndShowsAllAgain) {
    auto folder = NoteFolder::make(q("Trip"), NoteColor::blue);
    auto tag = NoteTag::make(q("later"), NoteColor::orange);
    NotePtr inFolder = dictated("in folder", 1min);
    inFolder->setFolder(folder);
    NotePtr tagged = dictated("tagged", 2min);
    tagged->setTags({tag});
    dictated("elsewhere", 3min);
    ASSERT_TRUE(context->save().ok());

    controller->setFilter(NotesController::folderFilter(*folder));
    EXPECT_EQ(textsOf(controller->visibleNotes()), split("in folder"));
    QSignalSpy filterChanged(controller.get(), &NotesController::filterChanged);
    // Deleting the folder the list is filtered on resets the filter to "all" with a single signal.
    // The note that was in the folder stays.
    controller->deleteFolder(folder);
    EXPECT_EQ(controller->filter(), q("all"));
    EXPECT_EQ(filterChanged.count(), 1);
    EXPECT_EQ(controller->visibleNotes().size(), 3u);

    controller->setFilter(NotesController::tagFilter(*tag));
    EXPECT_EQ(textsOf(controller->visibleNotes()), split("tagged"));
    controller->deleteTag(tag);
    EXPECT_EQ(controller->filter(), q("all"));

    NotesContext& reopened = reopen();
    // All three notes survive the label deletions, without folder or tags.
    EXPECT_EQ(reopened.notes().size(), 3u);
    EXPECT_TRUE(reopened.folders().empty());
    EXPECT_TRUE(reopened.tags().empty());
    for (const NotePtr& note : reopened.notes()) {
        EXPECT_FALSE(note->folder());
        EXPECT_TRUE(note->tags().isEmpty());
    }
}

TEST_F(NotesControllerTest, ObserversHearOfRealChangesOnly) {
    QSignalSpy filterChanged(controller.get(), &NotesController::filterChanged);
    QSignalSpy searchChanged(controller.get(), &NotesController::searchChanged);
    QSignalSpy listsChanged(controller.get(), &NotesController::listsChanged);
    // Setting the filter or search to the value it already has emits nothing.
    controller->setFilter(q("all"));
    controller->setSearch(QString());
    EXPECT_EQ(filterChanged.count() + searchChanged.count() + listsChanged.count(), 0);

    EXPECT_TRUE(controller->visibleNotes().empty());
    NotePtr note = dictated("arrived from sync", 1s);
    // Inserting into the context updates the controller without any call to it.
    EXPECT_GE(listsChanged.count(), 1);
    EXPECT_EQ(textsOf(controller->visibleNotes()), split("arrived from sync")) << "the list follows the store";
    note->setEditedText(q("changed elsewhere"));
    EXPECT_EQ(textsOf(controller->visibleNotes()), split("changed elsewhere"));

    // Changes that move a note in the list or take it out, made after the list was computed.
    NotePtr second = dictated("second", 1h);
    EXPECT_EQ(textsOf(controller->visibleNotes()), split("changed elsewhere|second"));
    // Each change below is made to a note after the list was computed, and the next read must
    // reflect it: a new creation time moves "second" to the top.
    second->setCreatedAt(clock.now());
    EXPECT_EQ(textsOf(controller->visibleNotes()), split("second|changed elsewhere"));
    // With a shared id, the copy updated last is listed. That is "note" until "second" gets the
    // newest updatedAt.
    second->setId(note->id());
    EXPECT_EQ(textsOf(controller->visibleNotes()), split("changed elsewhere")) << "the copy updated last is listed";
    second->setUpdatedAt(clock.now());
    EXPECT_EQ(textsOf(controller->visibleNotes()), split("second"));
    // Once the listed copy is deleted, the id shows nothing; only removing that copy lets the
    // other one show again.
    second->setDeletedAt(clock.now());
    EXPECT_TRUE(controller->visibleNotes().empty()) << "the other copy does not stand in for a deleted one";
    context->remove(second);
    EXPECT_EQ(textsOf(controller->visibleNotes()), split("changed elsewhere"));
}

} // namespace
} // namespace murmelo
