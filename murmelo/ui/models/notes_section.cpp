/*
 * Supplies the Notes section's texts and menus as data: fixed labels, previews, tag chips,
 * confirmation questions and colour values. The context, show and organize menus are trees of
 * NotesMenuEntry whose actions are closures over the NotesController. They read the controller's
 * selection, folders, tags and filter when they are built, so a menu must be built again after
 * these change. The closures hold the controller by reference, so it must outlive any menu made
 * from it. Deleting a folder or tag first asks through the Ask callback, with a message that
 * counts the notes affected.
 */
#include "ui/models/notes_section.h"

#include "activity/activity_log.h"

#include <QRegularExpression>

namespace murmelo::ui::notes_section {

QString title() {
    return QStringLiteral("Notes");
}

QString subtitle() {
    return QStringLiteral("Kept on this computer \u00b7 double-click to edit");
}

QString searchPrompt() {
    return QStringLiteral("Search notes");
}

// An empty note reads "New note", so a list row is never blank.
QString noteText(const Note& note) {
    return note.currentText().isEmpty() ? QStringLiteral("New note") : note.currentText();
}

QString previewText(const Note& note) {
    // \R is any line break, CR LF counted once.
    static const QRegularExpression breaks(QStringLiteral("\\R|\\t"));
    // Works on noteText's result, so an empty note previews as "New note"; "a\r\nb\tc" becomes "a
    // b c".
    return noteText(note).replace(breaks, QStringLiteral(" "));
}

QString copyTitle(int count) {
    // Only exactly 1 takes the short form; 0 would read "Copy 0 Notes".
    return count == 1 ? QStringLiteral("Copy") : QStringLiteral("Copy %1 Notes").arg(count);
}

QString deleteTitle(int count) {
    return count == 1 ? QStringLiteral("Delete") : QStringLiteral("Delete %1 Notes").arg(count);
}

QString copyToolTip() {
    return QStringLiteral("Copy selected (Ctrl+C)");
}

QString deleteToolTip() {
    return QStringLiteral("Delete selected (Del)");
}

// An empty search means there are no notes at all; any search text means the filter matched none.
QString emptyTitle(const QString& search) {
    return search.isEmpty() ? QStringLiteral("No notes") : QStringLiteral("No results");
}

QString emptyDescription(const QString& search) {
    return search.isEmpty() ? QStringLiteral("Dictate on your phone or watch, or press Ctrl+N to write one.")
                            : QStringLiteral("Try another word.");
}

QList<TagChipData> chips(const Note& note) {
    QList<TagChipData> result;
    // Null tag pointers are skipped, so the chip list can be shorter than the note's tag list.
    for (const NoteTagPtr& tag : note.tags())
        if (tag)
            result.append({tag->name(), tag->color()});
    return result;
}

QList<NotesMenuEntry> contextMenu(NotesController& notes, std::function<void()> editNote) {
    std::vector<NotePtr> chosen = notes.selectedNotes();
    // With nothing selected the menu is empty, so the view has nothing to show.
    if (chosen.empty())
        return {};
    int count = static_cast<int>(chosen.size());
    QList<NotesMenuEntry> menu;
    // Editing is offered only for a single chosen note, and the given editNote callback becomes
    // its action.
    if (count == 1)
        menu.append({NotesMenuEntry::Kind::command,
                     QStringLiteral("Edit Note\u2026"),
                     {},
                     false,
                     false,
                     std::move(editNote),
                     {}});
    // The copy action captures the controller by reference and acts on whatever is selected when
    // it runs.
    menu.append(
        {NotesMenuEntry::Kind::command, copyTitle(count), {}, false, false, [&notes] { notes.copySelected(); }, {}});
    NotesMenuEntry move{NotesMenuEntry::Kind::submenu, QStringLiteral("Move to Folder"), {}, false, false, {}, {}};
    // "None" passes a null folder, which takes the selection out of every folder.
    move.children.append({NotesMenuEntry::Kind::command,
                          QStringLiteral("None"),
                          {},
                          false,
                          false,
                          [&notes] { notes.moveSelected(nullptr); },
                          {}});
    // Each entry captures its own folder pointer, so choosing it moves the selection into that
    // folder even if the list is later rebuilt.
    for (const NoteFolderPtr& folder : notes.folderList())
        move.children.append({NotesMenuEntry::Kind::command,
                              folder->name(),
                              {},
                              false,
                              false,
                              [&notes, folder] { notes.moveSelected(folder); },
                              {}});
    menu.append(move);
    NotesMenuEntry tags{NotesMenuEntry::Kind::submenu, QStringLiteral("Tags"), {}, false, false, {}, {}};
    for (const NoteTagPtr& tag : notes.tagList()) {
        // The checked state is read once, when the menu is built, and captured; choosing the entry
        // then flips that state, taking a checked tag off and putting an unchecked one on.
        bool checked = notes.tagChecked(*tag);
        tags.children.append({NotesMenuEntry::Kind::check,
                              tag->name(),
                              {},
                              checked,
                              false,
                              [&notes, tag, checked] { notes.setTag(tag, !checked); },
                              {}});
    }
    menu.append(tags);
    menu.append(NotesMenuEntry::separator());
    // Delete comes last, after a separator, and is the only entry in this menu with its fifth
    // field set to true.
    menu.append(
        {NotesMenuEntry::Kind::command, deleteTitle(count), {}, false, true, [&notes] { notes.deleteSelected(); }, {}});
    return menu;
}

QList<NotesMenuEntry> showMenu(NotesController& notes) {
    QList<NotesMenuEntry> menu;
    // Builds a check entry that is marked when the controller's filter equals `value`; with filter
    // "all", for example, only "All Notes" is checked.
    auto choice = [&notes](const QString& title, const QString& symbol, const QString& value) {
        return NotesMenuEntry{NotesMenuEntry::Kind::check,
                              title,
                              symbol,
                              notes.filter() == value,
                              false,
                              [&notes, value] { notes.setFilter(value); },
                              {}};
    };
    menu.append(choice(QStringLiteral("All Notes"), QStringLiteral("note.text"), QStringLiteral("all")));
    menu.append(NotesMenuEntry::separator());
    // The folder and tag values come from folderFilter and tagFilter, the same strings that
    // filter() is compared against above.
    for (const NoteFolderPtr& folder : notes.folderList())
        menu.append(choice(folder->name(), QStringLiteral("folder"), NotesController::folderFilter(*folder)));
    menu.append(NotesMenuEntry::separator());
    for (const NoteTagPtr& tag : notes.tagList())
        menu.append(choice(tag->name(), QStringLiteral("tag"), NotesController::tagFilter(*tag)));
    return menu;
}

QString showTitle(NotesController& notes) {
    // The title is the first checked entry in showMenu's order; when the filter matches no entry,
    // the title falls back to "All Notes".
    for (const NotesMenuEntry& entry : showMenu(notes))
        if (entry.checked)
            return entry.title;
    return QStringLiteral("All Notes");
}

QList<NotesMenuEntry> organizeMenu(NotesController& notes, Ask ask) {
    QList<NotesMenuEntry> menu;
    menu.append({NotesMenuEntry::Kind::command,
                 QStringLiteral("New Folder\u2026"),
                 {},
                 false,
                 false,
                 [&notes] { notes.openLabelSheet(LabelSheet::newFolder()); },
                 {}});
    menu.append({NotesMenuEntry::Kind::command,
                 QStringLiteral("New Tag\u2026"),
                 {},
                 false,
                 false,
                 [&notes] { notes.openLabelSheet(LabelSheet::newTag()); },
                 {}});
    auto submenu = [](const QString& title, QList<NotesMenuEntry> children) {
        return NotesMenuEntry{NotesMenuEntry::Kind::submenu, title, {}, false, false, {}, std::move(children)};
    };
    // The edit and delete submenus for folders appear only when at least one folder exists, behind
    // their own separator.
    if (!notes.folderList().empty()) {
        QList<NotesMenuEntry> edit, remove;
        for (const NoteFolderPtr& folder : notes.folderList()) {
            edit.append({NotesMenuEntry::Kind::command,
                         folder->name(),
                         {},
                         false,
                         false,
                         [&notes, folder] { notes.openLabelSheet(LabelSheet::editFolder(folder)); },
                         {}});
            remove.append({NotesMenuEntry::Kind::command,
                           folder->name(),
                           {},
                           false,
                           false,
                           [&notes, folder, ask] {
                               // The question is built when the entry is chosen, so its note count
                               // is current. Without an ask callback, or when it answers false,
                               // the folder is kept.
                               if (ask && ask(deleteFolderQuestion(notes, *folder)))
                                   notes.deleteFolder(folder);
                           },
                           {}});
        }
        menu.append(NotesMenuEntry::separator());
        menu.append(submenu(QStringLiteral("Edit Folder"), edit));
        menu.append(submenu(QStringLiteral("Delete Folder"), remove));
    }
    if (!notes.tagList().empty()) {
        QList<NotesMenuEntry> edit, remove;
        for (const NoteTagPtr& tag : notes.tagList()) {
            edit.append({NotesMenuEntry::Kind::command,
                         tag->name(),
                         {},
                         false,
                         false,
                         [&notes, tag] { notes.openLabelSheet(LabelSheet::editTag(tag)); },
                         {}});
            remove.append({NotesMenuEntry::Kind::command,
                           tag->name(),
                           {},
                           false,
                           false,
                           [&notes, tag, ask] {
                               // The same rule as for folders: the tag is deleted only when an ask
                               // callback exists and returns true.
                               if (ask && ask(deleteTagQuestion(notes, *tag)))
                                   notes.deleteTag(tag);
                           },
                           {}});
        }
        menu.append(NotesMenuEntry::separator());
        menu.append(submenu(QStringLiteral("Edit Tag"), edit));
        menu.append(submenu(QStringLiteral("Delete Tag"), remove));
    }
    return menu;
}

namespace {

QString quoted(const QString& name) {
    return QStringLiteral("\u201c") + name + QStringLiteral("\u201d");
}

} // namespace

Question deleteFolderQuestion(NotesController& notes, const NoteFolder& folder) {
    int count = notes.noteCount(folder);
    // The message is chosen by count: 0, 1 or more; 4, for example, gives "Its 4 notes are kept
    // and are no longer in a folder."
    QString message = count == 0   ? QStringLiteral("It holds no notes.")
                      : count == 1 ? QStringLiteral("Its note is kept and is no longer in a folder.")
                                   : QStringLiteral("Its %1 notes are kept and are no longer in a folder.").arg(count);
    // For a folder named Work, the title reads "Delete the folder “Work”?".
    return {QStringLiteral("Delete the folder ") + quoted(folder.name()) + QLatin1Char('?'), message,
            QStringLiteral("Delete Folder")};
}

Question deleteTagQuestion(NotesController& notes, const NoteTag& tag) {
    int count = notes.noteCount(tag);
    QString message = count == 0   ? QStringLiteral("No note carries it.")
                      : count == 1 ? QStringLiteral("It is taken off 1 note; the note is kept.")
                                   : QStringLiteral("It is taken off %1 notes; the notes are kept.").arg(count);
    return {QStringLiteral("Delete the tag ") + quoted(tag.name()) + QLatin1Char('?'), message,
            QStringLiteral("Delete Tag")};
}

QString undoBarText(std::size_t count) {
    // Only exactly 1 is singular; 3 gives "3 notes deleted", and 0 gives "0 notes deleted".
    return count == 1 ? QStringLiteral("1 note deleted") : QStringLiteral("%1 notes deleted").arg(count);
}

QString undoTitle() {
    return QStringLiteral("Undo");
}

QString undoToolTip() {
    return QStringLiteral("Bring the deleted notes back (Ctrl+Z)");
}

QString editorCaption(const Note& note, const QLocale& locale) {
    // Joins the note's source label and its creation date with a short time, formatted in
    // `locale`, with a middle dot between them.
    return sourceLabel(note) + QStringLiteral(" \u00b7 ") +
           ActivityDateFormatter(locale, ActivityDateFormatter::Style::dateAndShortTime)(note.createdAt());
}

QString labelEditorTitle(const LabelSheet& sheet) {
    switch (sheet.kind) {
    case LabelSheet::Kind::newFolder:
        return QStringLiteral("New Folder");
    case LabelSheet::Kind::newTag:
        return QStringLiteral("New Tag");
    case LabelSheet::Kind::folder:
        return QStringLiteral("Edit Folder");
    case LabelSheet::Kind::tag:
        return QStringLiteral("Edit Tag");
    }
    // Reached only for a kind outside the enumerators, which gets an empty title.
    return {};
}

QString colorName(NoteColor color) {
    QString raw = rawValue(color);
    // Upper-cases only the first character of the raw value, so a raw value of "mint" gives "Mint"
    // and an empty one stays empty.
    return raw.left(1).toUpper() + raw.mid(1);
}

quint32 colorRGB(NoteColor color) {
    // Each colour is a 0xRRGGBB value with no alpha byte, so the top eight bits are always zero.
    switch (color) {
    case NoteColor::red:
        return 0xff3b30;
    case NoteColor::orange:
        return 0xff9500;
    case NoteColor::yellow:
        return 0xffcc00;
    case NoteColor::green:
        return 0x34c759;
    case NoteColor::mint:
        return 0x00c7be;
    case NoteColor::teal:
        return 0x30b0c7;
    case NoteColor::blue:
        return 0x007aff;
    case NoteColor::indigo:
        return 0x5856d6;
    case NoteColor::purple:
        return 0xaf52de;
    case NoteColor::pink:
        return 0xff2d55;
    case NoteColor::brown:
        return 0xa2845e;
    case NoteColor::gray:
        return 0x8e8e93;
    }
    // A value outside the enumerators gets the same value as gray.
    return 0x8e8e93;
}

} // namespace murmelo::ui::notes_section
