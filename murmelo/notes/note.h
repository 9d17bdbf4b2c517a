#pragma once

// The three kinds of record in the notes store and their small vocabularies. Records have identity: the
// context that holds them tracks every change made through their setters until it is saved.

#include "harbor/time.h"

#include <QList>
#include <QString>
#include <QUuid>
#include <array>
#include <memory>
#include <optional>

namespace murmelo {

class NotesContext;

enum class NoteColor { red, orange, yellow, green, mint, teal, blue, indigo, purple, pink, brown, gray };

inline constexpr std::array<NoteColor, 12> allNoteColors = {
    NoteColor::red,  NoteColor::orange, NoteColor::yellow, NoteColor::green, NoteColor::mint,  NoteColor::teal,
    NoteColor::blue, NoteColor::indigo, NoteColor::purple, NoteColor::pink,  NoteColor::brown, NoteColor::gray,
};

/// The case name, which is also the stored `colorName`.
QString rawValue(NoteColor color);
std::optional<NoteColor> noteColorFromRaw(const QString& raw);

/// The meaning of `deliveryRaw`. Any value outside the four is read as `saved`.
enum class NoteDelivery : qint64 { saved = 0, waitingForMac = 1, onMac = 2, notSent = 3 };

NoteDelivery noteDeliveryFromRaw(qint64 raw);
/// "Saved", "Waiting for computer", "On computer", "Not sent yet".
QString label(NoteDelivery delivery);
/// The symbol name the notes table shows beside the label.
QString symbol(NoteDelivery delivery);

/// What the three record types share: the context that tracks them and their place in the file.
class NoteRecord {
public:
    virtual ~NoteRecord() = default;
    NoteRecord(const NoteRecord&) = delete;
    NoteRecord& operator=(const NoteRecord&) = delete;

    /// True once the record was deleted from its context (saved or not).
    bool isDeleted() const { return deleted_; }
    /// The context the record was inserted into; none before insertion.
    NotesContext* context() const { return context_; }

protected:
    NoteRecord() = default;
    /// Tells the context that a stored property changed, so that the next save writes it. `listing`: the
    /// change can move the note in the list or take it out (its id, creation time or deletion).
    void changed(bool listing = false);

private:
    friend class NotesContext;
    NotesContext* context_ = nullptr;
    qint64 rowId_ = 0; // 0 until the record is in the file
    bool dirty_ = false;
    bool deleted_ = false;
};

/// NoteFolder and NoteTag have the same shape; only the default colour differs.
template <NoteColor defaultColor> class NoteLabel : public NoteRecord {
public:
    /// Every property at its default: a new id, an empty name, the default colour, created now.
    explicit NoteLabel(harbor::Clock::time_point now = harbor::Clock::now()) : NoteLabel(QUuid::createUuid(), now) {}
    /// The same with a known id.
    NoteLabel(QUuid id, harbor::Clock::time_point now) : id_(id), colorName_(rawValue(defaultColor)), createdAt_(now) {}

    /// A label with `name` and `color`, the rest at defaults.
    static std::shared_ptr<NoteLabel> make(const QString& name, NoteColor color,
                                           harbor::Clock::time_point now = harbor::Clock::now()) {
        auto label = std::make_shared<NoteLabel>(now);
        label->name_ = name;
        label->colorName_ = rawValue(color);
        return label;
    }

    QUuid id() const { return id_; }
    const QString& name() const { return name_; }
    const QString& colorName() const { return colorName_; }
    harbor::Clock::time_point createdAt() const { return createdAt_; }
    /// The colour drawn for `colorName`: a name outside the twelve draws as the default colour.
    NoteColor color() const { return noteColorFromRaw(colorName_).value_or(defaultColor); }

    void setId(QUuid id) { assign(id_, id); }
    void setName(const QString& name) { assign(name_, name); }
    void setColorName(const QString& colorName) { assign(colorName_, colorName); }
    void setColor(NoteColor color) { assign(colorName_, rawValue(color)); }
    void setCreatedAt(harbor::Clock::time_point createdAt) { assign(createdAt_, createdAt); }

private:
    template <class T> void assign(T& field, const T& value) {
        if (field == value)
            return;
        field = value;
        changed();
    }

    QUuid id_;
    QString name_;
    QString colorName_;
    harbor::Clock::time_point createdAt_;
};

using NoteFolder = NoteLabel<NoteColor::blue>;
using NoteTag = NoteLabel<NoteColor::orange>;
using NoteFolderPtr = std::shared_ptr<NoteFolder>;
using NoteTagPtr = std::shared_ptr<NoteTag>;

class Note : public NoteRecord {
public:
    using Clock = harbor::Clock;

    /// Every property at its default: a new id, created and updated now, empty text, `saved`, unfiled.
    explicit Note(Clock::time_point now = Clock::now());
    /// The same with a known id.
    Note(QUuid id, Clock::time_point now);

    /// A note with the given identity, text and origin; `updatedAt` equals `createdAt`. The caller inserts it
    /// into a context.
    static std::shared_ptr<Note> make(QUuid id, const QString& text, const QString& sourceDevice,
                                      Clock::time_point createdAt);

    QUuid id() const { return id_; }
    Clock::time_point createdAt() const { return createdAt_; }
    Clock::time_point updatedAt() const { return updatedAt_; }
    /// The text as it arrived.
    const QString& text() const { return text_; }
    /// The user's edited version; none while unedited.
    const std::optional<QString>& editedText() const { return editedText_; }
    const QString& sourceDevice() const { return sourceDevice_; }
    qint64 deliveryRaw() const { return deliveryRaw_; }
    std::optional<Clock::time_point> deliveredAt() const { return deliveredAt_; }
    bool isPinned() const { return isPinned_; }
    /// Set when the note was deleted from the list; such a note is never shown.
    std::optional<Clock::time_point> deletedAt() const { return deletedAt_; }
    const NoteFolderPtr& folder() const { return folder_; }
    const QList<NoteTagPtr>& tags() const { return tags_; }

    /// The edited text when there is one, else the text as received: what is shown and copied.
    const QString& currentText() const { return editedText_ ? *editedText_ : text_; }
    NoteDelivery delivery() const { return noteDeliveryFromRaw(deliveryRaw_); }
    /// currentText with Unicode case folding, made on first use and kept until the text changes: searching
    /// a hundred thousand notes cannot afford to fold every text on every keystroke.
    const QString& foldedCurrentText() const;
    bool hasTag(const NoteTag& tag) const;

    void setId(QUuid id);
    void setCreatedAt(Clock::time_point time) { assign(createdAt_, time, true); }
    void setUpdatedAt(Clock::time_point time);
    void setText(const QString& text) {
        if (text_ == text)
            return;
        folded_.reset();
        textChanging();
        assign(text_, text);
    }
    void setEditedText(std::optional<QString> text) {
        if (editedText_ == text)
            return;
        folded_.reset();
        textChanging();
        assign(editedText_, text);
    }
    void setSourceDevice(const QString& device) { assign(sourceDevice_, device); }
    void setDeliveryRaw(qint64 raw) { assign(deliveryRaw_, raw); }
    void setDeliveredAt(std::optional<Clock::time_point> time) { assign(deliveredAt_, time); }
    void setPinned(bool pinned) { assign(isPinned_, pinned); }
    void setDeletedAt(std::optional<Clock::time_point> time) { assign(deletedAt_, time, true); }
    /// Files the note; a folder not yet in the note's context is inserted into it.
    void setFolder(NoteFolderPtr folder);
    /// Tags not yet in the note's context are inserted into it.
    void setTags(QList<NoteTagPtr> tags);

    /// Sets the status and `updatedAt` to `now`; `onMac` also sets `deliveredAt`. Does not save.
    void setDelivery(NoteDelivery status, Clock::time_point now);

private:
    friend class NotesContext;
    // Tells the context, before the change is recorded, that what a search finds in this note changes.
    void textChanging();
    template <class T> void assign(T& field, const T& value, bool listing = false) {
        if (field == value)
            return;
        field = value;
        changed(listing);
    }

    QUuid id_;
    Clock::time_point createdAt_;
    Clock::time_point updatedAt_;
    QString text_;
    std::optional<QString> editedText_;
    QString sourceDevice_;
    qint64 deliveryRaw_ = 0;
    std::optional<Clock::time_point> deliveredAt_;
    bool isPinned_ = false;
    std::optional<Clock::time_point> deletedAt_;
    NoteFolderPtr folder_;
    QList<NoteTagPtr> tags_;
    mutable std::optional<QString> folded_;
};

using NotePtr = std::shared_ptr<Note>;

/// The `sourceDevice` of a note typed on this computer.
QString thisComputerSource();
/// Where a note came from, as the table, the editor and the local API show it: the sending device's name as it
/// arrived, or "This computer" for a note typed here, also one that an older version stored as "Mac".
QString sourceLabel(const Note& note);

/// The canonical upper-case 8-4-4-4-12 form in which ids are stored and written into filters.
QString uuidText(const QUuid& id);

} // namespace murmelo
