// The Notes section as data: the table model's rows and columns, the menus with their counts and what each
// entry does, and the texts of the empty state and the editors.

#include "notes/notes_controller.h"
#include "notes_test_support.h"
#include "platform/fake/fake_clipboard.h"
#include "ui/models/notes_section.h"
#include "ui/models/notes_table_model.h"

#include <QSignalSpy>

namespace murmelo::ui {
namespace {

using namespace std::chrono_literals;
using namespace murmelo::testing;

// Flattens a menu to its titles, writing "---" for a separator, so a whole menu compares in one
// assertion.
QStringList titles(const QList<NotesMenuEntry>& menu) {
    QStringList result;
    for (const NotesMenuEntry& entry : menu)
        result.append(entry.kind == NotesMenuEntry::Kind::separator ? QStringLiteral("---") : entry.title);
    return result;
}

// Returns the first entry with that title. On a miss it records a non-fatal failure and hands back
// a shared default entry, so the test goes on.
const NotesMenuEntry& entryTitled(const QList<NotesMenuEntry>& menu, const QString& title) {
    for (const NotesMenuEntry& entry : menu)
        if (entry.title == title)
            return entry;
    ADD_FAILURE() << "no entry " << title.toStdString() << " in " << titles(menu).join(QLatin1Char('|')).toStdString();
    static NotesMenuEntry none;
    return none;
}

/// Answers every question with its action.
bool yes(const Question&) {
    return true;
}

// Each test gets a store context from reopen() and a NotesController over it, with a fake
// clipboard and the en_US locale.
class NotesSectionTest : public StoreFixture {
protected:
    fake::FakeClipboard clipboard;
    NotesContext* context = nullptr;
    std::unique_ptr<NotesController> notes;

    void SetUp() override {
        context = &reopen();
        notes =
            std::make_unique<NotesController>(*context, clipboard, QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // Makes a note dated `age` before the fixture clock, with its delivery set to onMac, and
    // inserts it into the context.
    NotePtr dictated(const char* text, std::chrono::minutes age) {
        NotePtr note = Note::make(QUuid::createUuid(), q(text), q("Anna's Watch"), clock.now() - age);
        note->setDeliveryRaw(static_cast<qint64>(NoteDelivery::onMac));
        context->insert(note);
        return note;
    }

    // Sets the controller's selection by note id. The menus act on this selection.
    void select(const std::vector<NotePtr>& chosen) {
        QSet<QUuid> ids;
        for (const NotePtr& note : chosen)
            ids.insert(note->id());
        notes->setSelection(ids);
    }
};

// The five notes are 0 to 4 minutes old. Only the first two carry "urgent".
TEST_F(NotesSectionTest, TheRowMenuCountsTheSelectionAndActsOnIt) {
    std::vector<NotePtr> five;
    for (int i = 0; i < 5; ++i)
        five.push_back(dictated("note", std::chrono::minutes(i)));
    auto work = NoteFolder::make(q("Work"), NoteColor::red);
    auto home = NoteFolder::make(q("Home"), NoteColor::green);
    auto urgent = NoteTag::make(q("urgent"), NoteColor::pink);
    auto later = NoteTag::make(q("later"), NoteColor::gray);
    context->insert(work);
    context->insert(home);
    context->insert(urgent);
    context->insert(later);
    five[0]->setTags({urgent});
    five[1]->setTags({urgent});

    // With nothing selected the context menu is empty, whatever callback is passed.
    EXPECT_TRUE(notes_section::contextMenu(*notes, {}).isEmpty()) << "no menu without a selection";

    int edited = 0;
    select({five[0]});
    // With one note selected the menu offers Edit Note… and uncounted Copy and Delete. From two
    // notes on, Edit is gone and both titles carry the count.
    EXPECT_EQ(titles(notes_section::contextMenu(*notes, [&] { ++edited; })),
              (QStringList{q("Edit Note\u2026"), q("Copy"), q("Move to Folder"), q("Tags"), q("---"), q("Delete")}));
    // Running Edit Note… calls the callback given to contextMenu, exactly once.
    entryTitled(notes_section::contextMenu(*notes, [&] { ++edited; }), q("Edit Note\u2026")).run();
    EXPECT_EQ(edited, 1);

    select(five);
    QList<NotesMenuEntry> menu = notes_section::contextMenu(*notes, {});
    EXPECT_EQ(titles(menu),
              (QStringList{q("Copy 5 Notes"), q("Move to Folder"), q("Tags"), q("---"), q("Delete 5 Notes")}));
    EXPECT_TRUE(menu.last().destructive);
    // The folder submenu starts with None and then lists folders by name: Home before Work,
    // although Work was inserted first.
    EXPECT_EQ(titles(entryTitled(menu, q("Move to Folder")).children), (QStringList{q("None"), q("Home"), q("Work")}));
    const NotesMenuEntry& tags = entryTitled(menu, q("Tags"));
    // Tags are listed by name as well: later before urgent.
    EXPECT_EQ(titles(tags.children), (QStringList{q("later"), q("urgent")}));
    // A tag is checked only when every selected note carries it. Two of five leaves it unchecked,
    // and running it tags all five.
    EXPECT_FALSE(entryTitled(tags.children, q("urgent")).checked) << "only two of the five carry it";

    // Tagging all five checks it; moving files all five.
    entryTitled(tags.children, q("urgent")).run();
    for (const NotePtr& note : five)
        EXPECT_TRUE(note->hasTag(*urgent));
    // The menu is rebuilt to read the new checked state. Running a checked tag removes it from
    // every selected note.
    menu = notes_section::contextMenu(*notes, {});
    EXPECT_TRUE(entryTitled(entryTitled(menu, q("Tags")).children, q("urgent")).checked);
    entryTitled(entryTitled(menu, q("Tags")).children, q("urgent")).run();
    EXPECT_FALSE(five[0]->hasTag(*urgent)) << "a checked tag is taken off again";
    // The Move to Folder entry from the same menu still files every note of the current selection.
    entryTitled(entryTitled(menu, q("Move to Folder")).children, q("Work")).run();
    for (const NotePtr& note : five)
        EXPECT_EQ(note->folder(), work);

    entryTitled(menu, q("Copy 5 Notes")).run();
    // Copying five notes writes to the clipboard once, not once per note.
    EXPECT_EQ(clipboard.writes.size(), 1);
    entryTitled(menu, q("Delete 5 Notes")).run();
    // Delete from the context menu removes the notes without a question being asked here, leaving
    // no visible notes.
    EXPECT_TRUE(notes->visibleNotes().empty());
}

TEST_F(NotesSectionTest, ShowAndOrganizeMenusFollowTheFoldersAndTags) {
    // Without folders or tags, Organize holds only the two New entries.
    EXPECT_EQ(titles(notes_section::organizeMenu(*notes, yes)),
              (QStringList{q("New Folder\u2026"), q("New Tag\u2026")}));
    // The Show menu keeps both separators even when no folders or tags lie between them.
    EXPECT_EQ(titles(notes_section::showMenu(*notes)), (QStringList{q("All Notes"), q("---"), q("---")}));
    EXPECT_EQ(notes_section::showTitle(*notes), q("All Notes"));
    // Index 1 is New Tag…, which opens a label sheet of kind newTag.
    notes_section::organizeMenu(*notes, yes)[1].run();
    ASSERT_TRUE(notes->labelSheet());
    EXPECT_EQ(notes->labelSheet()->kind, LabelSheet::Kind::newTag);
    EXPECT_EQ(notes_section::labelEditorTitle(*notes->labelSheet()), q("New Tag"));

    // "Note 10" is inserted before "Note 2", yet the menu lists "Note 2" first. Plain character
    // order would put "Note 10" first, so the test pins this number-aware order.
    auto beta = NoteFolder::make(q("Note 10"), NoteColor::blue);
    auto alpha = NoteFolder::make(q("Note 2"), NoteColor::blue);
    auto tag = NoteTag::make(q("ideas"), NoteColor::yellow);
    context->insert(beta);
    context->insert(alpha);
    context->insert(tag);
    QList<NotesMenuEntry> show = notes_section::showMenu(*notes);
    EXPECT_EQ(titles(show), (QStringList{q("All Notes"), q("---"), q("Note 2"), q("Note 10"), q("---"), q("ideas")}));
    // Folders carry the "folder" symbol and tags the "tag" symbol.
    EXPECT_EQ(show[2].symbol, q("folder"));
    EXPECT_EQ(show[5].symbol, q("tag"));
    // With no choice made yet, All Notes is the checked filter.
    EXPECT_TRUE(show[0].checked);

    // The choice is the folder's id: renaming it keeps it chosen, under its new name.
    show[3].run();
    // The filter becomes the folder filter built from beta, so the name shown follows beta's later
    // rename.
    EXPECT_EQ(notes->filter(), NotesController::folderFilter(*beta));
    beta->setName(q("Archive"));
    EXPECT_EQ(notes_section::showTitle(*notes), q("Archive"));
    EXPECT_TRUE(entryTitled(notes_section::showMenu(*notes), q("Archive")).checked);

    QList<NotesMenuEntry> organize = notes_section::organizeMenu(*notes, yes);
    // Once folders and tags exist, Organize gains Edit and Delete submenus for each, each group
    // set off by a separator.
    EXPECT_EQ(titles(organize), (QStringList{q("New Folder\u2026"), q("New Tag\u2026"), q("---"), q("Edit Folder"),
                                             q("Delete Folder"), q("---"), q("Edit Tag"), q("Delete Tag")}));
    // "Archive" now sorts before "Note 2".
    EXPECT_EQ(titles(entryTitled(organize, q("Edit Folder")).children), (QStringList{q("Archive"), q("Note 2")}));
    entryTitled(entryTitled(organize, q("Edit Tag")).children, q("ideas")).run();
    // Edit Tag opens the editTag sheet for that very tag.
    EXPECT_EQ(*notes->labelSheet(), LabelSheet::editTag(tag));
    entryTitled(entryTitled(organize, q("Delete Folder")).children, q("Archive")).run();
    // Deleting the folder being shown resets the filter to "all".
    EXPECT_EQ(notes->filter(), q("all")) << "deleting the shown folder shows every note";
    // A deleted folder drops out of later menus.
    EXPECT_EQ(titles(entryTitled(notes_section::organizeMenu(*notes, yes), q("Delete Folder")).children),
              (QStringList{q("Note 2")}));
}

TEST_F(NotesSectionTest, DeletingAFolderOrTagAsksFirstNamingItAndWhatBecomesOfItsNotes) {
    struct Case {
        int notes;
        const char* folderMessage;
        const char* tagMessage;
    };
    // Zero, one and three live notes check the singular, plural and empty wordings of both
    // questions.
    const Case cases[] = {
        {0, "It holds no notes.", "No note carries it."},
        {1, "Its note is kept and is no longer in a folder.", "It is taken off 1 note; the note is kept."},
        {3, "Its 3 notes are kept and are no longer in a folder.", "It is taken off 3 notes; the notes are kept."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notes);
        auto folder = NoteFolder::make(q("Work"), NoteColor::blue);
        auto tag = NoteTag::make(q("urgent"), NoteColor::red);
        for (int i = 0; i < c.notes; ++i) {
            // Ages start at one minute so no note shares the clock's current instant.
            NotePtr note = dictated("filed", std::chrono::minutes(i + 1));
            note->setFolder(folder);
            note->setTags({tag});
        }
        // A deleted note is no longer the user's to count.
        NotePtr deleted = dictated("deleted", 1h);
        deleted->setFolder(folder);
        deleted->setTags({tag});
        deleted->setDeletedAt(clock.now());

        // A Question compares as title, message and action. The names are set in curly quotes.
        EXPECT_EQ(notes_section::deleteFolderQuestion(*notes, *folder),
                  (Question{q("Delete the folder \u201cWork\u201d?"), q(c.folderMessage), q("Delete Folder")}));
        EXPECT_EQ(notes_section::deleteTagQuestion(*notes, *tag),
                  (Question{q("Delete the tag \u201curgent\u201d?"), q(c.tagMessage), q("Delete Tag")}));
        // Both labels are removed so the next case builds fresh ones, free of the previous case's
        // notes.
        context->remove(folder);
        context->remove(tag);
    }

    // The menu's entries ask, and only a yes deletes.
    auto folder = NoteFolder::make(q("Work"), NoteColor::blue);
    auto tag = NoteTag::make(q("urgent"), NoteColor::red);
    context->insert(folder);
    context->insert(tag);
    QList<Question> asked;
    bool answer = false;
    // The ask callback records each question and returns `answer`, which is false at first.
    Ask ask = [&](const Question& question) {
        asked.append(question);
        return answer;
    };
    entryTitled(entryTitled(notes_section::organizeMenu(*notes, ask), q("Delete Folder")).children, q("Work")).run();
    entryTitled(entryTitled(notes_section::organizeMenu(*notes, ask), q("Delete Tag")).children, q("urgent")).run();
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[0].action, q("Delete Folder"));
    EXPECT_EQ(asked[1].action, q("Delete Tag"));
    // After a no, neither the folder nor the tag is deleted.
    EXPECT_FALSE(folder->isDeleted());
    EXPECT_FALSE(tag->isDeleted());
    answer = true;
    entryTitled(entryTitled(notes_section::organizeMenu(*notes, ask), q("Delete Folder")).children, q("Work")).run();
    entryTitled(entryTitled(notes_section::organizeMenu(*notes, ask), q("Delete Tag")).children, q("urgent")).run();
    // After a yes, both entries delete their label.
    EXPECT_TRUE(folder->isDeleted());
    EXPECT_TRUE(tag->isDeleted());
}

TEST_F(NotesSectionTest, TheTableShowsEachColumnAndFollowsChangesWithoutResettingForAnEdit) {
    // `older` is 90 minutes old. `typed` is made at the clock's current time with empty text and
    // the source "Mac".
    NotePtr older = dictated("Buy milk", 90min);
    NotePtr typed = Note::make(QUuid::createUuid(), QString(), q("Mac"), clock.now());
    context->insert(typed);
    auto folder = NoteFolder::make(q("Errands"), NoteColor::green);
    auto odd = NoteFolder::make(q("Odd"), NoteColor::green);
    // A colour name that is not one of the note colours exercises the fallback colours checked
    // below.
    odd->setColorName(q("chartreuse"));
    auto tagA = NoteTag::make(q("shop"), NoteColor::teal);
    auto tagB = NoteTag::make(q("odd"), NoteColor::teal);
    tagB->setColorName(q("chartreuse"));
    older->setFolder(folder);
    // The tags are set as odd then shop, and the table keeps that order rather than sorting by
    // name.
    older->setTags({tagB, tagA});
    typed->setFolder(odd);

    NotesTableModel model(*notes, QLocale(QLocale::English, QLocale::UnitedStates));
    // The newer note, `typed`, is row 0.
    ASSERT_EQ(model.rowCount(), 2);
    QStringList headers;
    for (int column = 0; column < model.columnCount(); ++column)
        headers.append(model.headerData(column, Qt::Horizontal).toString());
    EXPECT_EQ(headers, (QStringList{q("Time"), q("Note"), q("Folder"), q("From"), q("Status")}));

    auto cell = [&](int row, int column, int role = Qt::DisplayRole) { return model.index(row, column).data(role); };
    // An empty typed note shows as "New note".
    EXPECT_EQ(cell(0, NotesTableModel::noteColumn).toString(), q("New note")) << "an empty typed note";
    EXPECT_EQ(cell(0, NotesTableModel::statusColumn).toString(), q("Saved"));
    // The source "Mac" is shown as "This computer".
    EXPECT_EQ(cell(0, NotesTableModel::fromColumn).toString(), q("This computer")) << "typed here, stored as of old";
    EXPECT_EQ(cell(0, NotesTableModel::folderColumn, NotesTableModel::ColorRole).toInt(),
              static_cast<int>(NoteColor::blue))
        << "an unknown folder colour is drawn blue";
    EXPECT_EQ(cell(1, NotesTableModel::noteColumn).toString(), q("Buy milk"));
    EXPECT_EQ(cell(1, NotesTableModel::noteColumn, NotesTableModel::TagNamesRole).toStringList(),
              (QStringList{q("odd"), q("shop")}))
        << "in the note's own order";
    // Unknown colours fall back differently by kind: blue for a folder and orange for a tag chip.
    EXPECT_EQ(notes_section::chips(*older),
              (QList<TagChipData>{{q("odd"), NoteColor::orange}, {q("shop"), NoteColor::teal}}))
        << "an unknown tag colour is drawn orange";
    EXPECT_EQ(cell(1, NotesTableModel::folderColumn).toString(), q("Errands"));
    EXPECT_EQ(cell(1, NotesTableModel::fromColumn).toString(), q("Anna's Watch"));
    EXPECT_EQ(cell(1, NotesTableModel::statusColumn).toString(), q("On computer"));
    // The time comes from the fixture clock in en_US, with a narrow no-break space before PM.
    EXPECT_EQ(cell(1, NotesTableModel::timeColumn).toString(), q("Dec 13, 2025, 2:15\u202fPM"));
    // The accessible text appends the note's tags in their own order.
    EXPECT_EQ(cell(1, NotesTableModel::noteColumn, Qt::AccessibleTextRole).toString(), q("Buy milk, tags: odd, shop"));

    // An edit changes a row in place; a new note replaces the rows, once for the whole burst.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy replaced(&model, &NotesTableModel::rowsReplaced);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    older->setEditedText(q("Buy oat milk"));
    // Every check waits until events are processed, so the model may defer its reaction to the
    // event loop.
    QCoreApplication::processEvents();
    EXPECT_EQ(resets.count(), 0);
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(cell(1, NotesTableModel::noteColumn).toString(), q("Buy oat milk"));
    // Three inserts in one burst cause one reset and one rowsReplaced, not three.
    for (int i = 0; i < 3; ++i)
        dictated("burst", std::chrono::minutes(i + 1));
    QCoreApplication::processEvents();
    EXPECT_EQ(model.rowCount(), 5);
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(replaced.count(), 1);
    // With three newer notes added, `older` is the oldest of five, in row 4.
    EXPECT_EQ(model.rowOf(older->id()), 4);

    // The search matches the edited text. refreshNow applies it without waiting for the event
    // loop.
    notes->setSearch(q("oat"));
    model.refreshNow();
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.rowOf(older->id()), 0);
}

TEST(NotesSectionTexts, EmptyStatesEditorsAndColours) {
    // Only an empty search gives the "No notes" texts. Any other string, even a single space,
    // counts as a search.
    EXPECT_EQ(notes_section::emptyTitle({}), QStringLiteral("No notes"));
    EXPECT_EQ(notes_section::emptyDescription({}),
              QStringLiteral("Dictate on your phone or watch, or press Ctrl+N to write one."));
    EXPECT_EQ(notes_section::emptyTitle(QStringLiteral(" ")), QStringLiteral("No results")) << "a space is a search";
    EXPECT_EQ(notes_section::emptyDescription(QStringLiteral("x")), QStringLiteral("Try another word."));
    EXPECT_EQ(notes_section::copyTitle(1), QStringLiteral("Copy"));
    EXPECT_EQ(notes_section::deleteTitle(2), QStringLiteral("Delete 2 Notes"));
    EXPECT_EQ(notes_section::labelEditorTitle(LabelSheet::newFolder()), QStringLiteral("New Folder"));
    // The editFolder sheet's title does not depend on its folder, so a null one still reads "Edit
    // Folder".
    EXPECT_EQ(notes_section::labelEditorTitle(LabelSheet::editFolder(nullptr)), QStringLiteral("Edit Folder"));
    QStringList names;
    // allNoteColors gives the twelve colours in this fixed order, and each maps to its display
    // name.
    for (NoteColor color : allNoteColors)
        names.append(notes_section::colorName(color));
    EXPECT_EQ(names, (QStringList{QStringLiteral("Red"), QStringLiteral("Orange"), QStringLiteral("Yellow"),
                                  QStringLiteral("Green"), QStringLiteral("Mint"), QStringLiteral("Teal"),
                                  QStringLiteral("Blue"), QStringLiteral("Indigo"), QStringLiteral("Purple"),
                                  QStringLiteral("Pink"), QStringLiteral("Brown"), QStringLiteral("Gray")}));
}

} // namespace
} // namespace murmelo::ui
