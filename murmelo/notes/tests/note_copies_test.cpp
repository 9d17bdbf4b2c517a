// One note stored twice, as when two processes (or a sync) wrote the same id: every list, lookup and operation
// must take the same copy, and nothing done to the note may let the other copy show.

#include "notes/notes_controller.h"
#include "notes_test_support.h"
#include "platform/fake/fake_clipboard.h"

#include <functional>

namespace murmelo {
namespace {

using namespace std::chrono_literals;
using namespace murmelo::testing;
using Clock = harbor::Clock;
namespace fs = std::filesystem;

/// How the two copies were stored. The copy that findNote keeps has the text "current"; the other one, "stale",
/// was created later, so that a list keeping the newest copy of an id would show it instead.
struct Copies {
    const char* name;
    bool currentStoredFirst;
    Clock::duration currentUpdatedLater; // zero: both were updated at the same moment
};

const Copies copiesCases[] = {
    {"current updated later and stored first", true, 5min},
    {"current updated later and stored second", false, 5min},
    {"same update time, the first stored is current", true, 0min},
};

class NoteCopiesTest : public StoreFixture {
protected:
    const QUuid id = QUuid::fromString(q("0E1D3F4A-5B6C-4D7E-8F90-A1B2C3D4E5F6"));
    fake::FakeClipboard clipboard;
    NotesContext* context = nullptr;
    std::unique_ptr<NotesController> controller;

    /// Each copy saved through a store handle of its own, as two processes would; both filed in "Inbox", next to
    /// an unrelated note.
    void writeCopies(const Copies& c) {
        auto write = [&](bool current) {
            auto handle = NotesStore::open(options());
            NotesContext& writer = handle->mainContext();
            NoteFolderPtr inbox = writer.folders().empty() ? NoteFolder::make(q("Inbox"), NoteColor::blue, clock.now())
                                                           : writer.folders().front();
            NotePtr note =
                Note::make(id, current ? q("current") : q("stale"), q("Mac"), clock.now() - (current ? 2h : 1h));
            note->setUpdatedAt(clock.now() - 30min + (current ? c.currentUpdatedLater : 0min));
            note->setFolder(inbox);
            writer.insert(note);
            writer.insert(Note::make(QUuid::createUuid(), q("other"), q("Mac"), clock.now() - 3h));
            ASSERT_TRUE(writer.save().ok());
        };
        write(c.currentStoredFirst);
        write(!c.currentStoredFirst);
    }

    /// A controller on the store as it is in the file, with the note's id selected.
    void start() {
        controller.reset();
        context = &reopen();
        controller = std::make_unique<NotesController>(*context, clipboard, QLocale(QLocale::English));
        controller->setSelection({id});
    }

    template <class Label>
    static std::shared_ptr<Label> named(const std::vector<std::shared_ptr<Label>>& all, const char* name) {
        for (const auto& label : all)
            if (label->name() == q(name))
                return label;
        return nullptr;
    }
    /// Filters that list nothing when the label is missing.
    QString folderFilter(const char* name) {
        auto folder = named(context->folders(), name);
        EXPECT_TRUE(folder) << name;
        return folder ? NotesController::folderFilter(*folder) : q("f:");
    }
    QString tagFilter(const char* name) {
        auto tag = named(context->tags(), name);
        EXPECT_TRUE(tag) << name;
        return tag ? NotesController::tagFilter(*tag) : q("t:");
    }

    /// The rows of the id in the list: none, or one showing `shown` that is the current copy, the same record
    /// findNote returns; `found` is the received text of that copy.
    void expectListed(const char* shown, const char* found = "current") {
        std::vector<NotePtr> rows;
        for (const NotePtr& note : controller->visibleNotes())
            if (note->id() == id)
                rows.push_back(note);
        NotePtr kept = context->findNote(id);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->text().toStdString(), found)
            << "findNote keeps the copy updated last, the first stored on a tie";
        if (!shown) {
            EXPECT_TRUE(rows.empty()) << "shows " << rows.front()->text().toStdString();
            return;
        }
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.front()->text().toStdString(), "current") << "the listed copy";
        EXPECT_EQ(rows.front()->currentText().toStdString(), shown);
        EXPECT_TRUE(rows.front() == kept) << "findNote returns " << kept->text().toStdString();
    }

    /// The copies of the id in the file, by text, with their deletion marks.
    std::string storedCopies() {
        return RawConnection(url).text(
            "SELECT group_concat(text || CASE WHEN deletedAt IS NULL THEN '' ELSE ' (deleted)' END, ',') FROM "
            "(SELECT text, deletedAt FROM note WHERE id = '" +
            uuidText(id).toStdString() + "' ORDER BY text)");
    }
};

TEST_F(NoteCopiesTest, EveryListLookupAndOperationTakesTheCurrentCopyAndKeepsToItAfterAReload) {
    struct Operation {
        const char* name;
        std::function<void()> act;
        std::function<void()> view; // the filter and search the result is looked at with
        const char* shown;          // the listed note's current text; none: the id is not listed
        const char* found;          // the received text of the copy findNote returns
        const char* stored;         // the copies in the file afterwards
    };
    const Operation operations[] = {
        {"list and count a folder", [&] { EXPECT_EQ(context->notesIn(*context->folders().front()).size(), 1u); },
         [&] { controller->setFilter(folderFilter("Inbox")); }, "current", "current", "current,stale"},
        {"search finds the current copy", [] {}, [&] { controller->setSearch(q("CURR")); }, "current", "current",
         "current,stale"},
        {"search passes over the other copy", [] {}, [&] { controller->setSearch(q("stale")); }, nullptr, "current",
         "current,stale"},
        {"findNote merges and the save removes the other copy",
         [&] {
             NotePtr found = context->findNote(id);
             ASSERT_TRUE(found);
             EXPECT_EQ(found->text().toStdString(), "current");
             ASSERT_TRUE(context->save().ok());
         },
         [] {}, "current", "current", "current"},
        {"copy",
         [&] {
             controller->copySelected();
             ASSERT_FALSE(clipboard.writes.isEmpty());
             EXPECT_EQ(clipboard.writes.back().toStdString(), "current");
         },
         [] {}, "current", "current", "current,stale"},
        {"edit",
         [&] {
             ASSERT_TRUE(controller->openSelected());
             EXPECT_EQ(controller->editorText().toStdString(), "current");
             controller->setEditorText(q("current, edited"));
             controller->closeEditor();
         },
         [] {}, "current, edited", "current", "current,stale"},
        {"move to a folder", [&] { controller->moveSelected(NoteFolder::make(q("Work"), NoteColor::red)); },
         [&] { controller->setFilter(folderFilter("Work")); }, "current", "current", "current,stale"},
        {"tag",
         [&] {
             auto urgent = NoteTag::make(q("urgent"), NoteColor::red);
             EXPECT_FALSE(controller->tagChecked(*urgent));
             controller->setTag(urgent, true);
             EXPECT_TRUE(controller->tagChecked(*urgent));
         },
         [&] { controller->setFilter(tagFilter("urgent")); }, "current", "current", "current,stale"},
        {"delete leaves both copies in the store, marked",
         [&] {
             controller->deleteSelected();
             EXPECT_TRUE(controller->selection().isEmpty());
         },
         [] {}, nullptr, "current", "current (deleted),stale (deleted)"},
        {"emptied in the editor: gone for good, the other copy marked",
         [&] {
             ASSERT_TRUE(controller->openSelected());
             controller->setEditorText(QString());
             controller->closeEditor();
         },
         [] {}, nullptr, "stale", "stale (deleted)"},
        {"the current copy deleted elsewhere hides the id",
         [&] {
             RawConnection(url).execute("UPDATE note SET deletedAt = updatedAt WHERE text = 'current'");
             start();
         },
         [] {}, nullptr, "current", "current (deleted),stale"},
    };
    for (const Copies& copies : copiesCases) {
        for (const Operation& operation : operations) {
            SCOPED_TRACE(std::string(copies.name) + ", " + operation.name);
            store.reset();
            fs::remove_all(dataFolder);
            writeCopies(copies);
            start();
            clock.advance(1min);
            operation.act();
            operation.view();
            {
                SCOPED_TRACE("in the same session");
                expectListed(operation.shown, operation.found);
            }
            start(); // drops the merge that expectListed's findNote made without saving
            operation.view();
            {
                SCOPED_TRACE("after reopening");
                expectListed(operation.shown, operation.found);
            }
            EXPECT_EQ(storedCopies(), operation.stored);
        }
    }
}

} // namespace
} // namespace murmelo
