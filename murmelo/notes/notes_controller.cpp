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

/// Substring search that jumps between occurrences of the needle's first unit with Qt's vectorised character
/// search.
bool containsText(QStringView text, QStringView needle) {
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
    connect(&context_, &NotesContext::noteTextChanging, this, &NotesController::markTextStale);
    undoTimer_.setSingleShot(true);
    connect(&undoTimer_, &QTimer::timeout, this, &NotesController::finishDeletion);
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
            // Notes came, went or moved: the texts are laid out again on the next search.
            corpus_.reset();
            lastMatchesValid_ = false;
        }
        folderList_.reset();
        tagList_.reset();
    }
    visibleValid_ = false;
    visibleNotesValid_ = false;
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
        listable_ = std::make_shared<const std::vector<NotePtr>>(std::move(notes));
    }
    return *listable_;
}

const NotesController::SearchCorpus& NotesController::searchCorpus() {
    if (!corpus_) {
        const std::vector<NotePtr>& notes = listable();
        SearchCorpus corpus;
        qsizetype total = 0;
        for (const NotePtr& note : notes)
            total += note->currentText().size() + 1;
        corpus.text.reserve(total);
        corpus.starts.reserve(notes.size() + 1);
        for (const NotePtr& note : notes) {
            corpus.starts.push_back(corpus.text.size());
            corpus.text += foldedText(*note);
            corpus.text += QChar(0);
        }
        corpus.starts.push_back(corpus.text.size());
        corpus.stale.assign(notes.size(), 0);
        corpus.unitCounts.assign(65536, 0);
        for (QChar unit : std::as_const(corpus.text))
            ++corpus.unitCounts[unit.unicode()];
        corpus_ = std::move(corpus);
    }
    return *corpus_;
}

void NotesController::markTextStale(const Note* note) {
    // Laying out a hundred thousand texts again for one edited note would stall typing in the editor: the note is
    // searched by itself instead, until the notes change.
    lastMatchesValid_ = false;
    if (!corpus_ || !listable_)
        return;
    SearchCorpus& corpus = *corpus_;
    if (corpus.positions.isEmpty()) {
        corpus.positions.reserve(static_cast<qsizetype>(listable_->size()));
        for (std::size_t i = 0; i < listable_->size(); ++i)
            corpus.positions.insert((*listable_)[i].get(), i);
    }
    auto position = corpus.positions.constFind(note);
    if (position == corpus.positions.constEnd())
        return;
    if (!corpus.stale[*position]) {
        corpus.stale[*position] = 1;
        corpus.staleNotes.push_back(*position);
    }
    lastMatchesValid_ = false;
}

QString NotesController::foldedText(const Note& note) const {
    return hasOwnCaseRules(locale_) ? locale_.toLower(note.currentText()) : note.foldedCurrentText();
}

qsizetype NotesController::SearchCorpus::anchor(QStringView needle) const {
    qsizetype best = 0;
    for (qsizetype i = 1; i < needle.size(); ++i)
        if (unitCounts[needle[i].unicode()] < unitCounts[needle[best].unicode()])
            best = i;
    return best;
}

void NotesController::SearchCorpus::matchesAmong(QStringView needle, const std::vector<std::size_t>& candidates,
                                                 std::vector<std::size_t>& found) const {
    found.clear();
    QStringView all(text);
    const qsizetype offset = anchor(needle);
    const QChar unit = needle[offset];
    const qsizetype length = needle.size();
    for (std::size_t note : candidates) {
        if (stale[note])
            continue;
        QStringView own = all.sliced(starts[note], starts[note + 1] - 1 - starts[note]);
        const qsizetype last = own.size() - length; // the last place the needle can start
        for (qsizetype at = offset; at - offset <= last;) {
            at = own.indexOf(unit, at);
            if (at < 0 || at - offset > last)
                break;
            if (own.sliced(at - offset, length) == needle) {
                found.push_back(note);
                break;
            }
            ++at;
        }
    }
}

void NotesController::SearchCorpus::matches(QStringView needle, std::vector<std::size_t>& found) const {
    // One pass over every text laid end to end: the scan streams through memory instead of visiting a hundred
    // thousand separate strings. It jumps between occurrences of the needle's rarest unit in these texts, so
    // that few places are compared; a hit that would start in one note's text and end in the next is no hit,
    // whatever the separator is.
    found.clear();
    QStringView all(text);
    const qsizetype offset = anchor(needle);
    const QChar unit = needle[offset];
    const qsizetype length = needle.size();
    std::size_t note = 0;
    for (qsizetype at = offset;;) {
        at = all.indexOf(unit, at);
        if (at < 0)
            break;
        qsizetype start = at - offset;
        while (starts[note + 1] <= start)
            ++note;
        qsizetype end = starts[note + 1] - 1;
        if (start >= starts[note] && start + length <= end && all.sliced(start, length) == needle) {
            if (!stale[note])
                found.push_back(note);
            at = starts[note + 1] + offset;
        } else {
            ++at;
        }
    }
}

NotesController::VisibleList NotesController::visibleList() {
    if (visibleValid_)
        return {listable_, visibleRows_};
    bool byFolder = filter_.startsWith(QLatin1String("f:"));
    bool byTag = filter_.startsWith(QLatin1String("t:"));
    std::optional<QUuid> wanted = canonicalId(filter_.mid(2));
    auto passesFilter = [&](const Note& note) {
        if (byFolder && (!wanted || !note.folder() || note.folder()->id() != *wanted))
            return false;
        if (byTag && (!wanted || std::none_of(note.tags().begin(), note.tags().end(),
                                              [&](const NoteTagPtr& tag) { return tag->id() == *wanted; })))
            return false;
        return true;
    };

    // The list holds plain pointers to the listed notes' entries, so that making it touches no note and no
    // reference count. Its memory is used again when no table holds the previous list any more: a list this long
    // in fresh memory costs more in page faults than the search itself.
    const std::vector<NotePtr>& notes = listable();
    if (!visibleRows_ || visibleRows_.use_count() > 1)
        visibleRows_ = std::make_shared<std::vector<const NotePtr*>>();
    std::vector<const NotePtr*>& visible = *visibleRows_;
    visible.clear();
    bool filtered = byFolder || byTag;
    if (search_.isEmpty()) {
        for (const NotePtr& note : notes)
            if (!filtered || passesFilter(*note))
                visible.push_back(&note);
    } else {
        QString foldedSearch = hasOwnCaseRules(locale_) ? locale_.toLower(search_) : search_.toCaseFolded();
        // Typing on narrows the list: a note without the shorter term cannot hold the longer one that contains
        // it, so only the last matches are looked at again.
        bool narrowing = lastMatchesValid_ && foldedSearch.contains(lastFoldedSearch_);
        // The texts are laid out end to end for someone typing a search term; a list recomputed for a change of
        // the notes under an unchanged term (a dictation arriving, a note deleted) is searched note by note,
        // which costs less than laying out every text again for one search.
        bool typing = foldedSearch != previousSearch_;
        previousSearch_ = foldedSearch;
        if (!corpus_ && !typing) {
            scratchMatches_.clear();
            bool ownRules = hasOwnCaseRules(locale_);
            auto consider = [&](std::size_t index) {
                const Note& note = *notes[index];
                if (ownRules ? containsText(locale_.toLower(note.currentText()), foldedSearch)
                             : containsText(note.foldedCurrentText(), foldedSearch))
                    scratchMatches_.push_back(index);
            };
            if (narrowing)
                std::for_each(lastMatches_.begin(), lastMatches_.end(), consider);
            else
                for (std::size_t index = 0; index < notes.size(); ++index)
                    consider(index);
        } else {
            searchLaidOut(foldedSearch, narrowing);
        }
        std::swap(lastMatches_, scratchMatches_);
        lastFoldedSearch_ = foldedSearch;
        lastMatchesValid_ = true;
        for (std::size_t index : lastMatches_)
            if (!filtered || passesFilter(*notes[index]))
                visible.push_back(&notes[index]);
    }
    visibleValid_ = true;
    visibleNotesValid_ = false;
    return {listable_, visibleRows_};
}

void NotesController::searchLaidOut(const QString& foldedSearch, bool narrowing) {
    const std::vector<NotePtr>& notes = listable();
    const SearchCorpus& corpus = searchCorpus();
    if (narrowing)
        corpus.matchesAmong(foldedSearch, lastMatches_, scratchMatches_);
    else
        corpus.matches(foldedSearch, scratchMatches_);
    // Notes whose text changed since the layout are searched as they read now, and join in their place.
    if (!corpus.staleNotes.empty()) {
        auto middle = static_cast<std::ptrdiff_t>(scratchMatches_.size());
        for (std::size_t index : corpus.staleNotes) {
            if (narrowing && !std::binary_search(lastMatches_.begin(), lastMatches_.end(), index))
                continue;
            if (foldedText(*notes[index]).contains(foldedSearch))
                scratchMatches_.push_back(index);
        }
        std::sort(scratchMatches_.begin() + middle, scratchMatches_.end());
        std::inplace_merge(scratchMatches_.begin(), scratchMatches_.begin() + middle, scratchMatches_.end());
    }
}

const std::vector<NotePtr>& NotesController::visibleNotes() {
    VisibleList list = visibleList();
    if (!visibleNotesValid_) {
        visibleNotes_.clear();
        visibleNotes_.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i)
            visibleNotes_.push_back(list[i]);
        visibleNotesValid_ = true;
    }
    return visibleNotes_;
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
    if (selection_.isEmpty())
        return selected;
    VisibleList list = visibleList();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (selection_.contains(list[i]->id()))
            selected.push_back(list[i]);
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
    if (selected.empty())
        return;
    // Only the last deletion can be taken back; the one before goes for good now.
    finishDeletion();
    std::vector<QUuid> ids;
    ids.reserve(selected.size());
    for (const NotePtr& note : selected)
        ids.push_back(note->id());
    NoteDeletion deletion = context_.deleteFromList(ids);
    (void)context_.save();
    QSet<QUuid> remaining = selection_;
    for (const NotePtr& note : selected)
        remaining.remove(note->id());
    setSelection(remaining);
    if (deletion.empty())
        return;
    undoable_ = std::move(deletion);
    undoTimer_.start(undoTime_);
    Q_EMIT undoableDeletionChanged();
}

bool NotesController::undoDelete() {
    if (!undoable_)
        return false;
    undoTimer_.stop();
    std::vector<QUuid> back = context_.undoDeletion(*undoable_);
    undoable_.reset();
    (void)context_.save();
    setSelection(QSet<QUuid>(back.begin(), back.end()));
    Q_EMIT undoableDeletionChanged();
    return true;
}

void NotesController::finishDeletion() {
    undoTimer_.stop();
    if (!undoable_)
        return;
    // The notes stay marked deleted in the store, as every deleted note does; only the way back ends.
    undoable_.reset();
    Q_EMIT undoableDeletionChanged();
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

int NotesController::noteCount(const NoteFolder& folder) const {
    std::vector<NotePtr> notes = context_.notesIn(folder);
    return static_cast<int>(
        std::count_if(notes.begin(), notes.end(), [](const NotePtr& n) { return !n->deletedAt(); }));
}

int NotesController::noteCount(const NoteTag& tag) const {
    std::vector<NotePtr> notes = context_.notesTagged(tag);
    return static_cast<int>(
        std::count_if(notes.begin(), notes.end(), [](const NotePtr& n) { return !n->deletedAt(); }));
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
