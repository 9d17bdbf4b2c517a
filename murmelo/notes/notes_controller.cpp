#include "notes/notes_controller.h"

#include <QCollator>
#include <algorithm>

namespace murmelo {

namespace {

/// Turkish and Azerbaijani pair dotted and dotless i differently from every other language; there the search
/// folds with the locale's own rules, elsewhere with Unicode's, which needs no copies of the notes' texts.
bool hasOwnCaseRules(const QLocale& locale) {
    return locale.language() == QLocale::Turkish || locale.language() == QLocale::Azerbaijani;
}

/// Exact substring search that jumps between occurrences of the needle's first unit with Qt's vectorised
/// character search; on short texts this beats QString::contains, which hashes every position.
bool containsExactly(QStringView text, QStringView needle) {
    if (needle.isEmpty())
        return true;
    const QChar first = needle.front();
    const qsizetype last = text.size() - needle.size();
    for (qsizetype at = 0; at <= last;) {
        at = text.indexOf(first, at);
        if (at < 0 || at > last)
            return false;
        if (text.sliced(at, needle.size()) == needle)
            return true;
        ++at;
    }
    return false;
}

bool isHorizontalSpace(QChar c) {
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

/// `text` read as an id when it is one in canonical upper-case form; anything else names no folder or tag.
std::optional<QUuid> canonicalId(const QString& text) {
    QUuid id = QUuid::fromString(text);
    if (uuidText(id) != text)
        return std::nullopt;
    return id;
}

template <class Label>
std::vector<std::shared_ptr<Label>> sortedByName(const std::vector<std::shared_ptr<Label>>& all,
                                                 const QLocale& locale) {
    std::vector<std::shared_ptr<Label>> list;
    QSet<QUuid> seen;
    for (const auto& label : all) {
        if (seen.contains(label->id()))
            continue;
        seen.insert(label->id());
        list.push_back(label);
    }
    // The order a file browser uses: case-insensitive, numbers by value.
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(list.begin(), list.end(),
                     [&](const auto& a, const auto& b) { return collator.compare(a->name(), b->name()) < 0; });
    return list;
}

} // namespace

NotesController::NotesController(NotesContext& context, Clipboard& clipboard, QLocale locale, QObject* parent)
    : QObject(parent), context_(context), clipboard_(clipboard), locale_(std::move(locale)) {
    connect(&context_, &NotesContext::changed, this, [this] { invalidate(true); });
}

QString NotesController::folderFilter(const NoteFolder& folder) {
    return QStringLiteral("f:") + uuidText(folder.id());
}

QString NotesController::tagFilter(const NoteTag& tag) {
    return QStringLiteral("t:") + uuidText(tag.id());
}

void NotesController::setFilter(const QString& filter) {
    if (filter_ == filter)
        return;
    filter_ = filter;
    invalidate(false);
    Q_EMIT filterChanged();
}

void NotesController::setSearch(const QString& search) {
    if (search_ == search)
        return;
    search_ = search;
    invalidate(false);
    Q_EMIT searchChanged();
}

void NotesController::setSelection(const QSet<QUuid>& selection) {
    if (selection_ == selection)
        return;
    selection_ = selection;
    Q_EMIT selectionChanged();
}

void NotesController::setEditing(NotePtr note) {
    if (editing_ == note)
        return;
    editing_ = std::move(note);
    Q_EMIT editingChanged();
}

void NotesController::invalidate(bool records) {
    if (records) {
        if (context_.listingGeneration() != listedGeneration_) {
            allNotes_.reset();
            listable_.reset();
        }
        folderList_.reset();
        tagList_.reset();
    }
    visibleNotes_.reset();
    Q_EMIT listsChanged();
}

const std::vector<NotePtr>& NotesController::allNotes() {
    if (!allNotes_) {
        const std::vector<NotePtr>& fetched = context_.notes(); // one copy per id
        std::vector<NotePtr> notes;
        notes.reserve(fetched.size());
        auto olderFirst = [](const NotePtr& a, const NotePtr& b) { return a->createdAt() < b->createdAt(); };
        if (std::is_sorted(fetched.begin(), fetched.end(), olderFirst)) {
            // The usual case: notes are stored as they arrive. Newest first is the reverse, except that notes
            // made at the same moment keep their fetch order.
            for (auto end = fetched.end(); end != fetched.begin();) {
                auto begin = end - 1;
                while (begin != fetched.begin() && (*(begin - 1))->createdAt() == (*begin)->createdAt())
                    --begin;
                notes.insert(notes.end(), begin, end);
                end = begin;
            }
        } else {
            // Sorting keys next to positions keeps the comparisons in cache; ties keep the fetch order.
            std::vector<std::pair<Note::Clock::time_point, std::size_t>> order;
            order.reserve(fetched.size());
            for (std::size_t i = 0; i < fetched.size(); ++i)
                order.emplace_back(fetched[i]->createdAt(), i);
            std::stable_sort(order.begin(), order.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            for (const auto& entry : order)
                notes.push_back(fetched[entry.second]);
        }
        allNotes_ = std::move(notes);
        listedGeneration_ = context_.listingGeneration();
    }
    return *allNotes_;
}

const std::vector<NotePtr>& NotesController::listable() {
    // The first two tests of the visible list depend only on the records, not on filter or search. All notes hold
    // one copy per id already; the deletion test comes after that choice, so that a deleted copy hides its id
    // rather than let an older copy show in its place.
    if (!listable_) {
        std::vector<NotePtr> notes;
        notes.reserve(allNotes().size());
        for (const NotePtr& note : allNotes())
            if (!note->deletedAt())
                notes.push_back(note);
        listable_ = std::move(notes);
    }
    return *listable_;
}

bool NotesController::matchesSearch(const Note& note, const QString& foldedSearch) const {
    if (hasOwnCaseRules(locale_))
        return locale_.toLower(note.currentText()).contains(foldedSearch);
    return containsExactly(note.foldedCurrentText(), foldedSearch);
}

const std::vector<NotePtr>& NotesController::visibleNotes() {
    if (visibleNotes_)
        return *visibleNotes_;
    bool byFolder = filter_.startsWith(QLatin1String("f:"));
    bool byTag = filter_.startsWith(QLatin1String("t:"));
    std::optional<QUuid> wanted = canonicalId(filter_.mid(2));
    QString foldedSearch = hasOwnCaseRules(locale_) ? locale_.toLower(search_) : search_.toCaseFolded();

    std::vector<NotePtr> visible;
    for (const NotePtr& note : listable()) {
        if (byFolder && (!wanted || !note->folder() || note->folder()->id() != *wanted))
            continue;
        if (byTag && (!wanted || std::none_of(note->tags().begin(), note->tags().end(),
                                              [&](const NoteTagPtr& tag) { return tag->id() == *wanted; })))
            continue;
        if (!search_.isEmpty() && !matchesSearch(*note, foldedSearch))
            continue;
        visible.push_back(note);
    }
    visibleNotes_ = std::move(visible);
    return *visibleNotes_;
}

const std::vector<NoteFolderPtr>& NotesController::folderList() {
    if (!folderList_)
        folderList_ = sortedByName(context_.folders(), locale_);
    return *folderList_;
}

const std::vector<NoteTagPtr>& NotesController::tagList() {
    if (!tagList_)
        tagList_ = sortedByName(context_.tags(), locale_);
    return *tagList_;
}

std::vector<NotePtr> NotesController::selectedNotes() {
    std::vector<NotePtr> selected;
    if (selection_.isEmpty())
        return selected;
    for (const NotePtr& note : visibleNotes())
        if (selection_.contains(note->id()))
            selected.push_back(note);
    return selected;
}

void NotesController::copySelected() {
    QStringList texts;
    bool anyText = false;
    for (const NotePtr& note : selectedNotes()) {
        texts.append(note->currentText());
        anyText = anyText || !note->currentText().isEmpty();
    }
    // Line breaks alone are no text: empty notes leave the clipboard as it was.
    if (!anyText)
        return;
    (void)clipboard_.writeText(texts.join(QLatin1Char('\n')));
}

void NotesController::deleteSelected() {
    std::vector<NotePtr> selected = selectedNotes();
    for (const NotePtr& note : selected)
        context_.markDeleted(note->id());
    (void)context_.save();
    QSet<QUuid> remaining = selection_;
    for (const NotePtr& note : selected)
        remaining.remove(note->id());
    setSelection(remaining);
}

void NotesController::moveSelected(const NoteFolderPtr& folder) {
    for (const NotePtr& note : selectedNotes()) {
        note->setFolder(folder);
        note->setUpdatedAt(context_.now());
    }
    (void)context_.save();
}

bool NotesController::tagChecked(const NoteTag& tag) {
    std::vector<NotePtr> selected = selectedNotes();
    return !selected.empty() &&
           std::all_of(selected.begin(), selected.end(), [&](const NotePtr& note) { return note->hasTag(tag); });
}

void NotesController::setTag(const NoteTagPtr& tag, bool on) {
    if (!tag)
        return;
    for (const NotePtr& note : selectedNotes()) {
        QList<NoteTagPtr> tags = note->tags();
        if (on && !note->hasTag(*tag))
            tags.append(tag);
        else if (!on)
            tags.removeAll(tag);
        note->setTags(std::move(tags));
        note->setUpdatedAt(context_.now());
    }
    (void)context_.save();
}

void NotesController::newNoteHere() {
    NoteFolderPtr folder;
    NoteTagPtr tag;
    if (filter_.startsWith(QLatin1String("f:"))) {
        for (const NoteFolderPtr& candidate : folderList())
            if (folderFilter(*candidate) == filter_)
                folder = candidate;
    } else if (filter_.startsWith(QLatin1String("t:"))) {
        for (const NoteTagPtr& candidate : tagList())
            if (tagFilter(*candidate) == filter_)
                tag = candidate;
    }
    setEditing(context_.newNote(folder, tag));
}

void NotesController::openNote(const NotePtr& note) {
    // Edits go to the copy the lists show; one they hide would take them out of sight.
    setEditing(note && note->context() == &context_ ? context_.currentCopy(note->id()) : note);
}

bool NotesController::openSelected() {
    std::vector<NotePtr> selected = selectedNotes();
    if (selected.size() != 1)
        return false;
    setEditing(selected.front());
    return true;
}

QString NotesController::editorText() const {
    return editing_ ? editing_->currentText() : QString();
}

void NotesController::setEditorText(const QString& text) {
    if (!editing_ || text == editing_->currentText())
        return;
    Note& note = *editing_;
    if (note.text().isEmpty() && !note.editedText() && note.delivery() == NoteDelivery::saved) {
        note.setText(text); // a note typed here: there is no received text to keep apart
    } else if (text == note.text()) {
        note.setEditedText(std::nullopt);
    } else {
        note.setEditedText(text);
    }
    note.setUpdatedAt(context_.now());
}

void NotesController::setEditorFolder(const NoteFolderPtr& folder) {
    if (!editing_)
        return;
    editing_->setFolder(folder);
    editing_->setUpdatedAt(context_.now());
}

void NotesController::setEditorPinned(bool pinned) {
    if (!editing_)
        return;
    editing_->setPinned(pinned);
    editing_->setUpdatedAt(context_.now());
}

void NotesController::setEditorTag(const NoteTagPtr& tag, bool on) {
    if (!editing_ || !tag)
        return;
    QList<NoteTagPtr> tags = editing_->tags();
    if (on && !editing_->hasTag(*tag))
        tags.append(tag);
    else if (!on)
        tags.removeAll(tag);
    editing_->setTags(std::move(tags));
    editing_->setUpdatedAt(context_.now());
}

bool NotesController::canRestoreOriginal() const {
    return editing_ && editing_->editedText().has_value();
}

void NotesController::restoreOriginal() {
    if (!canRestoreOriginal())
        return;
    editing_->setEditedText(std::nullopt);
    editing_->setUpdatedAt(context_.now());
}

void NotesController::closeEditor() {
    if (editing_ && !editing_->isDeleted() && editing_->currentText().trimmed().isEmpty() &&
        editing_->delivery() == NoteDelivery::saved) {
        // An emptied dictated note is kept: its status still means something. Copies of this one are marked
        // deleted, so that none shows in its place.
        context_.remove(editing_);
        context_.markDeleted(editing_->id());
    }
    (void)context_.save();
    setEditing(nullptr);
}

void NotesController::openLabelSheet(const LabelSheet& sheet) {
    if (labelSheet_ == sheet)
        return;
    labelSheet_ = sheet;
    Q_EMIT labelSheetChanged();
}

void NotesController::dismissLabelSheet() {
    if (!labelSheet_)
        return;
    labelSheet_.reset();
    Q_EMIT labelSheetChanged();
}

LabelDraft NotesController::labelDraft(const LabelSheet& sheet) {
    switch (sheet.kind) {
    case LabelSheet::Kind::newFolder:
        return {QString(), NoteColor::blue};
    case LabelSheet::Kind::newTag:
        return {QString(), NoteColor::orange};
    case LabelSheet::Kind::folder:
        return sheet.folder ? LabelDraft{sheet.folder->name(), sheet.folder->color()}
                            : LabelDraft{QString(), NoteColor::blue};
    case LabelSheet::Kind::tag:
        return sheet.tag ? LabelDraft{sheet.tag->name(), sheet.tag->color()} : LabelDraft{QString(), NoteColor::orange};
    }
    return {};
}

QString NotesController::trimmedLabelName(const QString& name) {
    qsizetype begin = 0;
    qsizetype end = name.size();
    while (begin < end && isHorizontalSpace(name[begin]))
        ++begin;
    while (end > begin && isHorizontalSpace(name[end - 1]))
        --end;
    return name.mid(begin, end - begin);
}

bool NotesController::saveLabel(const LabelSheet& sheet, const QString& name, NoteColor color) {
    QString trimmed = trimmedLabelName(name);
    if (trimmed.isEmpty())
        return false;
    switch (sheet.kind) {
    case LabelSheet::Kind::newFolder:
        context_.insert(NoteFolder::make(trimmed, color, context_.now()));
        break;
    case LabelSheet::Kind::newTag:
        context_.insert(NoteTag::make(trimmed, color, context_.now()));
        break;
    case LabelSheet::Kind::folder:
        if (!sheet.folder || sheet.folder->isDeleted())
            return false;
        sheet.folder->setName(trimmed);
        sheet.folder->setColor(color);
        break;
    case LabelSheet::Kind::tag:
        if (!sheet.tag || sheet.tag->isDeleted())
            return false;
        sheet.tag->setName(trimmed);
        sheet.tag->setColor(color);
        break;
    }
    (void)context_.save();
    dismissLabelSheet();
    return true;
}

void NotesController::deleteFolder(const NoteFolderPtr& folder) {
    context_.remove(folder);
    (void)context_.save();
    setFilter(QStringLiteral("all"));
}

void NotesController::deleteTag(const NoteTagPtr& tag) {
    context_.remove(tag);
    (void)context_.save();
    setFilter(QStringLiteral("all"));
}

} // namespace murmelo
