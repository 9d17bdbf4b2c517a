// Deleting notes from the list so that the deletion can be taken back: undo brings back exactly what was there,
// never older data over a later change, and a deletion that can no longer be taken back stays marked in the store.

#include "notes/notes_controller.h"
#include "notes_test_support.h"
#include "platform/fake/fake_clipboard.h"

#include <algorithm>

namespace murmelo {
namespace {

using namespace std::chrono_literals;
using namespace murmelo::testing;
using Clock = harbor::Clock;

/// Every stored property of one note record, with its folder and tags by name.
struct Snapshot {
    QUuid id;
    Clock::time_point createdAt, updatedAt;
    QString text;
    std::optional<QString> editedText;
    QString sourceDevice;
    qint64 deliveryRaw;
    std::optional<Clock::time_point> deliveredAt;
    bool isPinned;
    std::optional<Clock::time_point> deletedAt;
    QString folder;
    QStringList tags;

    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const Note& note) {
    QStringList tags;
    for (const NoteTagPtr& tag : note.tags())
        tags.append(tag->name());
    return {note.id(),
            note.createdAt(),
            note.updatedAt(),
            note.text(),
            note.editedText(),
            note.sourceDevice(),
            note.deliveryRaw(),
            note.deliveredAt(),
            note.isPinned(),
            note.deletedAt(),
            note.folder() ? note.folder()->name() : QString(),
            tags};
}

std::vector<Snapshot> snapshots(const NotesContext& context) {
    std::vector<Snapshot> all;
    for (const NotePtr& note : context.noteCopies())
        all.push_back(snapshot(*note));
    return all;
}

QStringList listed(NotesController& controller) {
    QStringList texts;
    for (const NotePtr& note : controller.visibleNotes())
        texts.append(note->currentText());
    return texts;
}

class NoteDeletionTest : public StoreFixture {
protected:
    NotesContext* context = nullptr;
    NoteFolderPtr work = NoteFolder::make(q("Work"), NoteColor::teal, clock.now() - 5h);
    NoteTagPtr urgent = NoteTag::make(q("urgent"), NoteColor::red, clock.now() - 5h);
    NoteTagPtr later = NoteTag::make(q("later"), NoteColor::mint, clock.now() - 5h);

    void SetUp() override { context = &reopen(); }

    NotePtr add(const char* text, Clock::duration age, QUuid id = QUuid::createUuid()) {
        NotePtr note = Note::make(id, q(text), q("Anna's Watch"), clock.now() - age);
        note->setDelivery(NoteDelivery::onMac, clock.now() - age + 1s);
        context->insert(note);
        return note;
    }

    /// A dictation filed, tagged, pinned and edited; a plain one; two copies of one id as a sync leaves them (the
    /// later updated one is current); and one deleted long ago.
    void fill() {
        NotePtr full = add("as received", 3h);
        full->setEditedText(q("as edited"));
        full->setFolder(work);
        full->setTags({later, urgent});
        full->setPinned(true);
        full->setUpdatedAt(clock.now() - 2h);
        add("plain", 2h);
        QUuid shared = QUuid::createUuid();
        add("older copy", 1h, shared)->setUpdatedAt(clock.now() - 50min);
        add("current copy", 1h, shared)->setUpdatedAt(clock.now() - 40min);
        add("deleted long ago", 4h)->setDeletedAt(clock.now() - 1h);
        ASSERT_TRUE(context->save().ok());
        clock.advance(1min);
    }

    std::vector<QUuid> idsOf(std::initializer_list<const char*> texts) {
        std::vector<QUuid> ids;
        for (const char* text : texts)
            for (const NotePtr& note : context->noteCopies())
                if (note->text() == q(text))
                    ids.push_back(note->id());
        return ids;
    }
};

TEST_F(NoteDeletionTest, UndoBringsBackEveryCopyExactlyAsItWasInTheListAndTheFile) {
    fill();
    fake::FakeClipboard clipboard;
    NotesController controller(*context, clipboard);
    QStringList listedBefore = listed(controller);
    std::vector<Snapshot> before = snapshots(*context);

    // Ids given twice, without a note, or of a note deleted already are no part of the deletion.
    std::vector<QUuid> ids = idsOf({"as received", "current copy", "deleted long ago", "as received"});
    ids.push_back(QUuid::createUuid());
    NoteDeletion deletion = context->deleteFromList(ids);
    ASSERT_TRUE(context->save().ok());
    EXPECT_EQ(deletion.size(), 2u);
    EXPECT_EQ(deletion.ids(), idsOf({"as received", "current copy"}));
    EXPECT_EQ(listed(controller), QStringList{q("plain")}) << "every copy of a deleted id is hidden";

    clock.advance(1min);
    std::vector<QUuid> back = context->undoDeletion(deletion);
    EXPECT_EQ(back, deletion.ids());
    EXPECT_TRUE(snapshots(*context) == before);
    EXPECT_EQ(listed(controller), listedBefore);

    ASSERT_TRUE(context->save().ok());
    NotesContext& reopened = reopen();
    EXPECT_TRUE(snapshots(reopened) == before) << "the file holds the notes as they were too";
}

TEST_F(NoteDeletionTest, UndoKeepsLaterChangesAndLeavesNotesThatWentMeanwhileGone) {
    NotePtr changed = add("changed meanwhile", 2h);
    NotePtr erased = add("erased meanwhile", 3h);
    NotePtr again = add("deleted again", 4h);
    ASSERT_TRUE(context->save().ok());
    clock.advance(1min);
    NoteDeletion deletion = context->deleteFromList({changed->id(), erased->id(), again->id()});

    // A repeated delivery marks the first note again; the second is erased for good; the third is undeleted and
    // deleted once more, by a deletion of its own.
    clock.advance(1s);
    changed->setDelivery(NoteDelivery::onMac, clock.now());
    context->remove(erased);
    again->setDeletedAt(std::nullopt);
    NoteDeletion second = context->deleteFromList({again->id()});
    ASSERT_EQ(second.size(), 1u);

    clock.advance(1s);
    EXPECT_EQ(context->undoDeletion(deletion), std::vector<QUuid>{changed->id()});
    EXPECT_FALSE(changed->deletedAt());
    EXPECT_EQ(changed->updatedAt(), clock.now() - 1s) << "the later change is kept, not the time before deleting";
    EXPECT_TRUE(erased->isDeleted());
    EXPECT_EQ(context->notes().size(), 2u);
    EXPECT_TRUE(again->deletedAt()) << "only the second deletion can bring it back";
    EXPECT_EQ(context->undoDeletion(second), std::vector<QUuid>{again->id()});
}

} // namespace
} // namespace murmelo
