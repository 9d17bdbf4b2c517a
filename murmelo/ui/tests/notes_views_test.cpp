// The Notes section's widgets on the offscreen platform: typing into a new note and closing the editor every
// way, tagging and moving a selection through the menus, the label editor, and changes from elsewhere that
// must not disturb the selection or the editor. The store file is read back to see what was saved.

#include "notes/notes_controller.h"
#include "notes_test_support.h"
#include "platform/fake/fake_clipboard.h"
#include "ui/views/label_editor.h"
#include "ui/views/note_editor.h"
#include "ui/views/notes_view.h"
#include "ui/views/tag_chip.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QToolButton>

namespace murmelo::ui {
namespace {

using namespace murmelo::testing;

// Returns the first action whose text equals the title exactly, so titles with an ellipsis or a
// count, such as "New Folder…" or "Copy 2 Notes", must be given in full. On no match it records a
// non-fatal failure naming the title and returns null.
QAction* actionTitled(QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions())
        if (action->text() == title)
            return action;
    ADD_FAILURE() << "no " << title.toStdString();
    return nullptr;
}

// Each test starts from a reopened store context, a controller over it that writes to the fake
// clipboard, and a NotesView inside a shown top-level window.
class NotesViewsTest : public StoreFixture {
protected:
    // Copies land in its writes list, so a test can read back exactly what Ctrl+C produced.
    fake::FakeClipboard clipboard;
    NotesContext* context = nullptr;
    // The view is a child of this window and is deleted with it; view below is only a pointer into
    // that tree.
    std::unique_ptr<NotesController> notes;
    std::unique_ptr<QWidget> window;
    NotesView* view = nullptr;

    void SetUp() override {
        // The fixture owns the context; only its address is kept here.
        context = &reopen();
        notes = std::make_unique<NotesController>(*context, clipboard);
        window = std::make_unique<QWidget>();
        window->resize(860, 620);
        view = new NotesView(*notes, window.get());
        view->resize(860, 620);
        // The window is shown so that focus, visibility and key-event checks have real on-screen
        // widgets to act on.
        window->show();
    }

    // The window, and the view inside it, go first because the view was built over *notes and must
    // not outlive the controller.
    void TearDown() override {
        window.reset();
        notes.reset();
    }

    // The note gets a fresh id, the sender "Anna's Watch" and a time minutesAgo before the fixture
    // clock, so a smaller minutesAgo means a newer note. It is saved to the file and events are
    // drained so the view has picked it up before the caller looks.
    NotePtr dictated(const char* text, int minutesAgo = 1) {
        NotePtr note =
            Note::make(QUuid::createUuid(), q(text), q("Anna's Watch"), clock.now() - std::chrono::minutes(minutesAgo));
        note->setDeliveryRaw(static_cast<qint64>(NoteDelivery::onMac));
        context->insert(note);
        (void)context->save();
        settle();
        return note;
    }

    // Three rounds let queued work that queues more work run through, but no time passes, so
    // timers are not waited for; the undo timeout below uses qWaitFor instead.
    static void settle() {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    // Each call opens its own connection to the store file at url, so it sees what reached the
    // file rather than what the context holds in memory. Multi-value checks join their values with
    // || into one text result.
    std::string stored(const std::string& sql) {
        RawConnection file(url);
        return file.text(sql);
    }

    // Each listed row is selected from column 0 to the last column, and ClearAndSelect replaces
    // whatever was chosen before.
    void selectRows(std::initializer_list<int> rows) {
        QItemSelection selection;
        for (int row : rows)
            selection.select(view->model().index(row, 0), view->model().index(row, NotesTableModel::columnCount_ - 1));
        view->table()->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }

    NoteEditor* openNewNote() {
        // Returns null if triggering the action left the view without an editor, which the callers
        // assert on.
        view->newNoteAction()->trigger();
        settle();
        return view->noteEditor();
    }
};

TEST_F(NotesViewsTest, ANewNoteIsTypedSavedAndClosedEveryWay) {
    // With an empty store the table's empty state reads "No notes".
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("emptyTitle"))->text(), q("No notes"));

    // Typed, then Done: the text is in the file.
    NoteEditor* editor = openNewNote();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->width(), 560);
    QTest::keyClicks(editor->textEditor(), q("Pick up the parcel"));
    QPushButton* done = nullptr;
    // If several buttons were titled "Done", the last one found would win.
    for (QPushButton* button : editor->findChildren<QPushButton*>())
        if (button->text() == q("Done"))
            done = button;
    ASSERT_NE(done, nullptr);
    // Being the default button is what lets Return in the dialog act as Done.
    EXPECT_TRUE(done->isDefault());
    QTest::mouseClick(done, Qt::LeftButton);
    settle();
    EXPECT_EQ(notes->editing(), nullptr);
    EXPECT_EQ(view->noteEditor(), nullptr);
    // coalesce prefers editedText and falls back to text, so this holds whichever column the new
    // note's typing was saved in.
    EXPECT_EQ(stored("SELECT coalesce(editedText, text) FROM note"), "Pick up the parcel");
    EXPECT_EQ(view->model().rowCount(), 1);

    // Untouched, then Return, Escape or the window's close button: the empty note is gone from the list and the
    // file at that moment.
    for (const char* way : {"return", "escape", "close"}) {
        SCOPED_TRACE(way);
        editor = openNewNote();
        ASSERT_NE(editor, nullptr);
        // The open editor's new note is already a row: one saved note plus the empty one makes 2.
        EXPECT_EQ(view->model().rowCount(), 2);
        if (std::string(way) == "return")
            QTest::keyClick(editor->textEditor(), Qt::Key_Return);
        else if (std::string(way) == "escape")
            QTest::keyClick(editor, Qt::Key_Escape);
        else
            editor->close();
        settle();
        EXPECT_EQ(notes->editing(), nullptr);
        // Closing an untouched note removes it from the list again, so the count is back to the
        // one typed note, and the file agrees.
        EXPECT_EQ(view->model().rowCount(), 1);
        EXPECT_EQ(stored("SELECT count(*) FROM note WHERE deletedAt IS NULL"), "1");
    }

    // Shift+Return is a line break, not Done.
    editor = openNewNote();
    QTest::keyClicks(editor->textEditor(), q("one"));
    QTest::keyClick(editor->textEditor(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(editor->textEditor(), q("two"));
    EXPECT_TRUE(editor->isVisible());
    // The controller's copy of the editor text holds the break as a single "\n".
    EXPECT_EQ(notes->editorText(), q("one\ntwo"));

    // The program quits with the editor open: the edit is saved all the same.
    view->keepOpenEdit();
    settle();
    // The newline is built with char(10) because the SQL string literal holds only "one" and
    // "two".
    EXPECT_EQ(stored("SELECT count(*) FROM note WHERE coalesce(editedText, text) = 'one' || char(10) || 'two'"), "1");
}

TEST_F(NotesViewsTest, EditingADictationKeepsTheOriginalAndTheEditorFollowsTheNote) {
    NotePtr note = dictated("Buy milk");
    auto work = NoteFolder::make(q("Work"), NoteColor::indigo);
    auto urgent = NoteTag::make(q("urgent"), NoteColor::red);
    context->insert(work);
    context->insert(urgent);
    settle();
    // Return on the table with row 0 chosen opens the editor on that note.
    selectRows({0});
    QTest::keyClick(view->table(), Qt::Key_Return);
    settle();
    NoteEditor* editor = view->noteEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->textEditor()->toPlainText(), q("Buy milk"));
    // The cursor is moved to the end so the typed words are appended after "Buy milk" instead of
    // being inserted at the start.
    editor->textEditor()->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor->textEditor(), q(" and eggs"));
    // Typing writes only editedText; text keeps the dictation as received, and that difference is
    // what makes the restore button appear.
    EXPECT_EQ(note->editedText(), q("Buy milk and eggs"));
    EXPECT_EQ(note->text(), q("Buy milk"));
    EXPECT_TRUE(editor->restoreButton()->isVisibleTo(editor));

    // Folder, pin and tag through the controls.
    editor->folderPicker()->setCurrentIndex(1);
    // Changing the index in code does not emit activated, so the test emits it to mimic a user's
    // pick; the check below expects index 1 to be the Work folder.
    Q_EMIT editor->folderPicker()->activated(1);
    editor->pinned()->click();
    // One tag exists, so the editor offers exactly one toggle.
    ASSERT_EQ(editor->tagToggles().size(), 1);
    QTest::mouseClick(editor->tagToggles()[0], Qt::LeftButton);
    EXPECT_EQ(note->folder(), work);
    EXPECT_TRUE(note->isPinned());
    EXPECT_TRUE(note->hasTag(*urgent));

    // A dictation arriving meanwhile neither resets the text nor closes the editor.
    dictated("Another one");
    EXPECT_EQ(view->noteEditor(), editor);
    EXPECT_EQ(editor->textEditor()->toPlainText(), q("Buy milk and eggs"));

    // Restoring drops the edit: the editor shows the original again, editedText is emptied and the
    // button hides.
    QTest::mouseClick(editor->restoreButton(), Qt::LeftButton);
    EXPECT_EQ(editor->textEditor()->toPlainText(), q("Buy milk"));
    EXPECT_FALSE(note->editedText());
    EXPECT_FALSE(editor->restoreButton()->isVisibleTo(editor));
    editor->accept();
    settle();
    // The row is found by its original text, which still holds after the edit was dropped.
    EXPECT_EQ(stored("SELECT isPinned FROM note WHERE text = 'Buy milk'"), "1");
}

TEST_F(NotesViewsTest, ASelectionIsTaggedMovedCopiedAndDeletedThroughMenusAndKeys) {
    // Note i is i+1 minutes old, so "note 0" is the newest and sits in row 0.
    for (int i = 0; i < 5; ++i)
        dictated(QStringLiteral("note %1").arg(i).toUtf8().constData(), i + 1);
    auto work = NoteFolder::make(q("Work"), NoteColor::indigo);
    auto urgent = NoteTag::make(q("urgent"), NoteColor::red);
    context->insert(work);
    context->insert(urgent);
    settle();
    // With nothing chosen, Copy and Delete are both off.
    EXPECT_FALSE(view->copyAction()->isEnabled());
    EXPECT_FALSE(view->deleteAction()->isEnabled());

    // Focus is put on the search field first, to show that choosing rows moves the keys back to
    // the table.
    view->searchField()->setFocus();
    selectRows({0, 1});
    settle();
    EXPECT_TRUE(view->table()->hasFocus()) << "with rows chosen, the keys act on the table";
    EXPECT_TRUE(view->copyAction()->isEnabled());

    // The caller owns the returned menu; here the unique_ptr frees it.
    std::unique_ptr<QMenu> menu(view->makeContextMenu());
    ASSERT_TRUE(menu);
    ASSERT_NE(actionTitled(*menu, q("Copy 2 Notes")), nullptr);
    QMenu* move = actionTitled(*menu, q("Move to Folder"))->menu();
    actionTitled(*move, q("Work"))->trigger();
    QMenu* tags = actionTitled(*menu, q("Tags"))->menu();
    actionTitled(*tags, q("urgent"))->trigger();
    settle();
    // Both chosen notes went into the folder and each got one tag link, 2 and 2.
    EXPECT_EQ(stored("SELECT count(*) FROM note WHERE folder IS NOT NULL"), "2");
    EXPECT_EQ(stored("SELECT count(*) FROM noteTagLink"), "2");
    // The menu is built again so the tag's check mark reflects the new state.
    menu.reset(view->makeContextMenu());
    EXPECT_TRUE(actionTitled(*actionTitled(*menu, q("Tags"))->menu(), q("urgent"))->isChecked());

    // A dictation arriving keeps the chosen rows chosen, though they moved down a row.
    QSet<QUuid> chosen = notes->selection();
    dictated("newest", 0);
    EXPECT_EQ(notes->selection(), chosen);
    QList<int> rows;
    for (const QModelIndex& index : view->table()->selectionModel()->selectedRows())
        rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    // "newest" is 0 minutes old and takes row 0, pushing "note 0" and "note 1" from rows 0 and 1
    // to rows 1 and 2 while the ids stay chosen.
    EXPECT_EQ(rows, (QList<int>{1, 2}));

    QTest::keyClick(view->table(), Qt::Key_C, Qt::ControlModifier);
    ASSERT_EQ(clipboard.writes.size(), 1);
    // Copied texts are joined with "\n" in table order.
    EXPECT_EQ(clipboard.writes[0], q("note 0\nnote 1"));
    QTest::keyClick(view->table(), Qt::Key_Delete);
    settle();
    // Five notes plus "newest" made 6; deleting the two chosen leaves 4 rows, while the file keeps
    // both, marked with deletedAt.
    EXPECT_EQ(view->model().rowCount(), 4);
    EXPECT_EQ(stored("SELECT count(*) FROM note WHERE deletedAt IS NOT NULL"), "2");
    EXPECT_FALSE(view->deleteAction()->isEnabled());

    // The Show menu narrows the table to the folder; a search that finds nothing says so.
    view->showButton()->menu()->aboutToShow();
    actionTitled(*view->showButton()->menu(), q("Work"))->trigger();
    settle();
    EXPECT_EQ(view->showButton()->text(), q("Work"));
    // The only notes in Work were the two just deleted, so the filtered table is empty.
    EXPECT_EQ(view->model().rowCount(), 0);
    view->showButton()->menu()->aboutToShow();
    actionTitled(*view->showButton()->menu(), q("All Notes"))->trigger();
    QTest::keyClicks(view->searchField(), q("zzz"));
    settle();
    // An empty search result uses its own title and description instead of "No notes".
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("emptyTitle"))->text(), q("No results"));
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("emptyDescription"))->text(), q("Try another word."));
}

TEST_F(NotesViewsTest, DeletedNotesComeBackWithCtrlZOrUndoAndTheKeysStayWhereTheyWere) {
    for (int i = 0; i < 3; ++i)
        dictated(QStringLiteral("note %1").arg(i).toUtf8().constData(), i + 1);
    // Another part of the window, as the sidebar is.
    auto* sidebar = new QListWidget(window.get());
    sidebar->show();
    window->activateWindow();
    // Shortcuts and focus checks need an active window, so the test waits until the platform
    // reports it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    EXPECT_FALSE(view->undoBar()->isVisible());
    EXPECT_FALSE(view->undoAction()->isEnabled());

    // Delete, then Ctrl+Z from elsewhere in the window.
    selectRows({0, 1});
    settle();
    ASSERT_TRUE(view->table()->hasFocus());
    QTest::keyClick(view->table(), Qt::Key_Delete);
    settle();
    // 3 notes minus the 2 chosen leaves 1 row.
    EXPECT_EQ(view->model().rowCount(), 1);
    EXPECT_TRUE(view->undoBar()->isVisible());
    EXPECT_EQ(view->undoText()->text(), q("2 notes deleted"));
    EXPECT_EQ(view->undoButton()->text(), q("Undo"));
    EXPECT_EQ(QApplication::focusWidget(), view->table()) << "the bar does not take the keys";
    sidebar->setFocus();
    QTest::keyClick(sidebar, Qt::Key_Z, Qt::ControlModifier);
    settle();
    EXPECT_EQ(view->model().rowCount(), 3);
    EXPECT_FALSE(view->undoBar()->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), sidebar);
    // The two restored notes come back chosen.
    EXPECT_EQ(notes->selection().size(), 2) << "what came back is selected";
    EXPECT_EQ(stored("SELECT count(*) FROM note WHERE deletedAt IS NULL"), "3");

    // Backspace, then the Undo button.
    selectRows({2});
    view->table()->setFocus();
    QTest::keyClick(view->table(), Qt::Key_Backspace);
    settle();
    EXPECT_EQ(view->undoText()->text(), q("1 note deleted"));
    QTest::mouseClick(view->undoButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(view->model().rowCount(), 3);
    EXPECT_FALSE(view->undoBar()->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), view->table());

    // Left alone, the bar goes and the deletion stays: the note is kept in the file, marked deleted.
    notes->setUndoTime(std::chrono::milliseconds(1));
    selectRows({0});
    view->deleteAction()->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->undoBar()->isVisible(); }));
    // This deletion was not undone: 3 rows minus 1 is 2.
    EXPECT_EQ(view->model().rowCount(), 2);
    EXPECT_FALSE(view->undoAction()->isEnabled());
    // Only this note counts, since both earlier deletions were undone.
    EXPECT_EQ(stored("SELECT count(*) FROM note WHERE deletedAt IS NOT NULL"), "1");
}

TEST_F(NotesViewsTest, DeletingAFolderOrATagAsksFirstAndCancelChangesNothing) {
    NotePtr note = dictated("filed and tagged");
    auto work = NoteFolder::make(q("Work"), NoteColor::indigo);
    auto urgent = NoteTag::make(q("urgent"), NoteColor::red);
    note->setFolder(work);
    note->setTags({urgent});
    ASSERT_TRUE(context->save().ok());
    QList<Question> asked;
    bool answer = false;
    // The confirmation is replaced by a lambda that records each question and gives back answer,
    // so no dialog is shown.
    view->setAsk([&](const Question& question) {
        asked.append(question);
        return answer;
    });
    // Fills the Organize menu, opens the named submenu and triggers the named item, then drains
    // events.
    auto deleteThrough = [&](const char* submenu, const char* name) {
        view->organizeButton()->menu()->aboutToShow();
        actionTitled(*actionTitled(*view->organizeButton()->menu(), q(submenu))->menu(), q(name))->trigger();
        settle();
    };

    deleteThrough("Delete Folder", "Work");
    deleteThrough("Delete Tag", "urgent");
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[0].title, q("Delete the folder \u201cWork\u201d?"));
    EXPECT_EQ(asked[0].message, q("Its note is kept and is no longer in a folder."));
    EXPECT_EQ(asked[1].title, q("Delete the tag \u201curgent\u201d?"));
    // The four counts are joined as digits: one folder, one tag, one tag link and one note in a
    // folder, all untouched by the refusals.
    EXPECT_EQ(stored("SELECT (SELECT count(*) FROM noteFolder) || (SELECT count(*) FROM noteTag) || "
                     "(SELECT count(*) FROM noteTagLink) || (SELECT count(*) FROM note WHERE folder IS NOT NULL)"),
              "1111");

    answer = true;
    // With answer true the same two deletions go through.
    deleteThrough("Delete Folder", "Work");
    deleteThrough("Delete Tag", "urgent");
    EXPECT_EQ(stored("SELECT (SELECT count(*) FROM noteFolder) || (SELECT count(*) FROM noteTag) || "
                     "(SELECT count(*) FROM noteTagLink) || (SELECT count(*) FROM note WHERE folder IS NOT NULL)"),
              "0000");
    // Removing the folder and the tag empties the note's folder and tag link, but the note itself
    // is not deleted.
    EXPECT_EQ(view->model().rowCount(), 1) << "the note itself stays";
}

TEST_F(NotesViewsTest, TheLabelEditorSavesTrimmedNamesWithTheChosenColourAndCancelChangesNothing) {
    view->organizeButton()->menu()->aboutToShow();
    // With no folders or tags the Organize menu has only its two top-level actions.
    EXPECT_EQ(view->organizeButton()->menu()->actions().size(), 2) << "without folders or tags";
    actionTitled(*view->organizeButton()->menu(), q("New Folder\u2026"))->trigger();
    settle();
    LabelEditor* editor = view->labelEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->windowTitle(), q("New Folder"));
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    // A name made only of spaces keeps Save off.
    QTest::keyClicks(editor->nameField(), q("   "));
    EXPECT_FALSE(editor->saveButton()->isEnabled()) << "a name of spaces";
    // keyClicks appends, so the field now holds "   Errands "; the file later holds "Errands",
    // trimmed on both sides.
    QTest::keyClicks(editor->nameField(), q("Errands "));
    EXPECT_TRUE(editor->saveButton()->isEnabled());
    QAbstractButton* red = nullptr;
    // Swatches are found by their accessible name, not by their position.
    for (QAbstractButton* swatch : editor->swatches())
        if (swatch->accessibleName() == q("Red"))
            red = swatch;
    ASSERT_NE(red, nullptr);
    EXPECT_EQ(editor->swatches().size(), 12);
    QTest::mouseClick(red, Qt::LeftButton);
    EXPECT_TRUE(red->isChecked());
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(view->labelEditor(), nullptr);
    // Name and colour name are joined with "|" into one result.
    EXPECT_EQ(stored("SELECT name || '|' || colorName FROM noteFolder"), "Errands|red");

    // Editing it and cancelling leaves it as it was.
    view->organizeButton()->menu()->aboutToShow();
    QMenu* edit = actionTitled(*view->organizeButton()->menu(), q("Edit Folder"))->menu();
    actionTitled(*edit, q("Errands"))->trigger();
    settle();
    editor = view->labelEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->nameField()->text(), q("Errands"));
    editor->nameField()->setText(q("Chores"));
    // Escape closes the editor without saving, so the rename to "Chores" never reaches the file.
    QTest::keyClick(editor, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(notes->labelSheet());
    EXPECT_EQ(stored("SELECT name FROM noteFolder"), "Errands");
}

} // namespace
} // namespace murmelo::ui
