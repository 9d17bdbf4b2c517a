#include "notes/note.h"

#include "notes/notes_context.h"

namespace murmelo {

QString rawValue(NoteColor color) {
    switch (color) {
    case NoteColor::red:
        return QStringLiteral("red");
    case NoteColor::orange:
        return QStringLiteral("orange");
    case NoteColor::yellow:
        return QStringLiteral("yellow");
    case NoteColor::green:
        return QStringLiteral("green");
    case NoteColor::mint:
        return QStringLiteral("mint");
    case NoteColor::teal:
        return QStringLiteral("teal");
    case NoteColor::blue:
        return QStringLiteral("blue");
    case NoteColor::indigo:
        return QStringLiteral("indigo");
    case NoteColor::purple:
        return QStringLiteral("purple");
    case NoteColor::pink:
        return QStringLiteral("pink");
    case NoteColor::brown:
        return QStringLiteral("brown");
    case NoteColor::gray:
        return QStringLiteral("gray");
    }
    return QStringLiteral("blue");
}

std::optional<NoteColor> noteColorFromRaw(const QString& raw) {
    for (NoteColor color : allNoteColors)
        if (rawValue(color) == raw)
            return color;
    return std::nullopt;
}

NoteDelivery noteDeliveryFromRaw(qint64 raw) {
    switch (raw) {
    case 1:
        return NoteDelivery::waitingForMac;
    case 2:
        return NoteDelivery::onMac;
    case 3:
        return NoteDelivery::notSent;
    default:
        return NoteDelivery::saved;
    }
}

QString label(NoteDelivery delivery) {
    switch (delivery) {
    case NoteDelivery::saved:
        return QStringLiteral("Saved");
    case NoteDelivery::waitingForMac:
        return QStringLiteral("Waiting for computer");
    case NoteDelivery::onMac:
        return QStringLiteral("On computer");
    case NoteDelivery::notSent:
        return QStringLiteral("Not sent yet");
    }
    return QStringLiteral("Saved");
}

QString symbol(NoteDelivery delivery) {
    switch (delivery) {
    case NoteDelivery::saved:
        return QStringLiteral("tray");
    case NoteDelivery::waitingForMac:
        return QStringLiteral("clock");
    case NoteDelivery::onMac:
        return QStringLiteral("checkmark.circle");
    case NoteDelivery::notSent:
        return QStringLiteral("exclamationmark.circle");
    }
    return QStringLiteral("tray");
}

QString uuidText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

void NoteRecord::changed(bool listing) {
    if (context_)
        context_->recordChanged(*this, listing);
}

Note::Note(Clock::time_point now) : Note(QUuid::createUuid(), now) {}

Note::Note(QUuid id, Clock::time_point now) : id_(id), createdAt_(now), updatedAt_(now) {}

std::shared_ptr<Note> Note::make(QUuid id, const QString& text, const QString& sourceDevice,
                                 Clock::time_point createdAt) {
    auto note = std::make_shared<Note>(id, createdAt);
    note->text_ = text;
    note->sourceDevice_ = sourceDevice;
    note->createdAt_ = createdAt;
    note->updatedAt_ = createdAt;
    return note;
}

void Note::setId(QUuid id) {
    if (id_ == id)
        return;
    QUuid old = id_;
    id_ = id;
    if (context())
        context()->noteIdChanged(*this, old);
    changed(true);
}

void Note::setUpdatedAt(Clock::time_point time) {
    if (updatedAt_ == time)
        return;
    // Of notes sharing an id the one updated last is listed: an update can put another copy in its place.
    NotesContext* owner = context();
    bool shared = owner && owner->sharesId(*this);
    bool wasCurrent = shared && owner->isCurrentCopy(*this);
    updatedAt_ = time;
    changed(shared && owner->isCurrentCopy(*this) != wasCurrent);
}

void Note::textChanging() {
    if (context())
        Q_EMIT context()->noteTextChanging(this);
}

const QString& Note::foldedCurrentText() const {
    if (!folded_)
        folded_ = currentText().toCaseFolded();
    return *folded_;
}

bool Note::hasTag(const NoteTag& tag) const {
    for (const NoteTagPtr& mine : tags_)
        if (mine.get() == &tag)
            return true;
    return false;
}

void Note::setFolder(NoteFolderPtr folder) {
    // A deleted folder cannot take notes: its row is gone or about to go.
    if (folder && folder->isDeleted())
        folder = nullptr;
    if (folder_ == folder)
        return;
    if (folder && context() && !folder->context())
        context()->insert(folder);
    folder_ = std::move(folder);
    changed();
}

void Note::setTags(QList<NoteTagPtr> tags) {
    tags.removeIf([](const NoteTagPtr& tag) { return !tag || tag->isDeleted(); });
    if (tags_ == tags)
        return;
    if (context())
        for (const NoteTagPtr& tag : tags)
            if (!tag->context())
                context()->insert(tag);
    tags_ = std::move(tags);
    changed();
}

QString thisComputerSource() {
    return QStringLiteral("This computer");
}

QString sourceLabel(const Note& note) {
    // A dictation always carries a delivery status other than `saved`, so a device that calls itself "Mac" keeps
    // its name.
    if (note.delivery() == NoteDelivery::saved && note.sourceDevice() == QStringLiteral("Mac"))
        return thisComputerSource();
    return note.sourceDevice();
}

void Note::setDelivery(NoteDelivery status, Clock::time_point now) {
    setDeliveryRaw(static_cast<qint64>(status));
    setUpdatedAt(now);
    if (status == NoteDelivery::onMac)
        setDeliveredAt(now);
}

} // namespace murmelo
