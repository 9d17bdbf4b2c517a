#include "engine/delivery.h"

#include "harbor/text.h"
#include "platform/stored_setting.h"
#include "platform/utf8_text.h"

#include <QPointer>
#include <QSettings>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <memory>
#include <unistd.h>

namespace murmelo {

namespace {

QString titleOf(harbor::DeliveryOutcome outcome) {
    return QString::fromUtf8(harbor::title(outcome));
}

const QString separator = QStringLiteral(" \u00b7 ");

} // namespace

QString Delivery::unnamedDevice() {
    return QStringLiteral("a device");
}

QString Delivery::syncRoute() {
    // Notes do not sync through a cloud here: such a note came in through the notes file, not from a sender.
    return QStringLiteral("Notes file");
}

Delivery::Delivery(harbor::DeliveryCoordinator* coordinator, NotesContext& notes, QSettings& settings, ActivityLog& log,
                   DeliveryServices services, ClockFunction clock, QObject* parent)
    : QObject(parent), coordinator_(coordinator), notes_(notes), settings_(settings), log_(log),
      services_(std::move(services)), clock_(std::move(clock)) {
    pasteIntoActiveApp_ = storedBool(settings_, QString::fromLatin1(pasteSettingKey)).value_or(false);
    noteSaveTimer_.setSingleShot(true);
    noteSaveTimer_.setInterval(0);
    connect(&noteSaveTimer_, &QTimer::timeout, this,
            [this] { (void)notes_.save(); }); // failures are ignored: the changes stay for the next save
    accessibilityAllowed_ = services_.isTrusted && services_.isTrusted();
    loginItemEnabled_ = services_.loginItemEnabled && services_.loginItemEnabled();
    if (services_.pasteUnavailableReason)
        pasteUnavailableReason_ = services_.pasteUnavailableReason();
}

Delivery::~Delivery() {
    if (noteSaveTimer_.isActive())
        (void)notes_.save();
}

harbor::DeliveryOutcome Delivery::applyEffect(const QString& text, bool allowPaste) {
    if (!services_.writeClipboard || !services_.writeClipboard(text))
        return harbor::DeliveryOutcome::uncertain;
    if (!pasteIntoActiveApp_)
        return harbor::DeliveryOutcome::copied;
    if (!allowPaste)
        return harbor::DeliveryOutcome::copiedDelayed;
    if (!services_.isTrusted || !services_.isTrusted())
        return harbor::DeliveryOutcome::copiedPasteUnavailable;
    std::optional<FrontApplication> front = services_.frontApplication ? services_.frontApplication() : std::nullopt;
    // Our own window in front would receive the paste of its own clipboard: nothing the user asked for.
    if (!front || front->processID == static_cast<qint64>(::getpid()))
        return harbor::DeliveryOutcome::copiedPasteUnavailable;
    if (!services_.postPaste)
        return harbor::DeliveryOutcome::copiedPasteUnavailable;
    QString into = front->name.value_or(QStringLiteral("the active app"));
    if (!services_.whenPasteable)
        return paste(into, true, false) ? harbor::DeliveryOutcome::pasteRequested
                                        : harbor::DeliveryOutcome::copiedPasteUnavailable;
    // Pressed before the clipboard holds the dictation, the keys would paste whatever it held before, perhaps
    // something private, into the user's document.
    auto answered = std::make_shared<std::optional<bool>>();
    auto returned = std::make_shared<bool>(false);
    QPointer<Delivery> self(this);
    services_.whenPasteable(pasteableWithin, [self, into, answered, returned](bool pasteable) {
        if (self)
            *answered = self->paste(into, pasteable, *returned);
    });
    *returned = true;
    if (answered->has_value() && !**answered)
        return harbor::DeliveryOutcome::copiedPasteUnavailable;
    return harbor::DeliveryOutcome::pasteRequested;
}

bool Delivery::paste(const QString& into, bool pasteable, bool late) {
    QString failure;
    if (!pasteable)
        failure = QStringLiteral("The dictation wasn't on the clipboard within %1 ms, so no keys were pressed.")
                      .arg(pasteableWithin.count());
    else if (!services_.postPaste())
        failure = QStringLiteral("The paste keys couldn't be posted.");
    if (failure.isEmpty()) {
        log_.add(ActivityEvent::Level::info, QStringLiteral("Pasted into ") + into);
        return true;
    }
    if (late)
        log_.add(ActivityEvent::Level::warning, QStringLiteral("Not pasted into ") + into, failure);
    return false;
}

harbor::DeliveryOutcome Delivery::deliver(const harbor::Dictation& dictation, const QString& route) {
    if (!coordinator_)
        return harbor::DeliveryOutcome::uncertain;
    auto now = clock_();
    double age = harbor::millisecondsSince1970(now) - dictation.createdAt;
    QString from = dictation.from ? QString::fromStdString(*dictation.from) : unnamedDevice();
    // The journal keeps ids in lower case; a repeat that differs only in case is still a repeat.
    bool repeat = coordinator_->journal.wasPrepared(harbor::text::lowercased(dictation.id));
    bool allowPaste = age >= 0 && age <= pasteWindowMilliseconds;

    QString text = textFromUTF8(dictation.text); // once, for the clipboard and the note
    auto accepted =
        coordinator_->acceptReceipt(dictation.id, dictation.text, allowPaste,
                                    [&](const std::string&, bool allow) { return applyEffect(text, allow); });
    noteJournalResult(accepted);
    harbor::DeliveryOutcome outcome = accepted ? *accepted : harbor::DeliveryOutcome::uncertain;
    QUuid id = QUuid::fromString(QString::fromStdString(dictation.id));
    NoteDelivery status = outcome == harbor::DeliveryOutcome::uncertain ? NoteDelivery::notSent : NoteDelivery::onMac;
    if (repeat) {
        // The journal outlives a note that was still waiting for its save when the program died; the resent
        // request carries everything the note needs.
        if (!notes_.findNote(id))
            insertNote(id, text, from, dictation.createdAt, status, now);
        return outcome;
    }

    if (NotePtr existing = notes_.findNote(id)) {
        // A note that reached this machine already (through the notes file) is never turned back from "on computer".
        if (existing->delivery() != NoteDelivery::onMac || status == NoteDelivery::onMac)
            existing->setDelivery(status, now);
        saveNotesSoon();
    } else {
        insertNote(id, text, from, dictation.createdAt, status, now);
    }
    senders_.removeIf([&](const Sender& sender) { return sender.name == from; });
    senders_.prepend(Sender{from, now, route});
    Q_EMIT sendersChanged();

    setLastDelivery(titleOf(outcome) + QStringLiteral(" \u00b7 from ") + from + separator + route);

    double shownAge = std::max(0.0, std::trunc(age));
    log_.add(outcome == harbor::DeliveryOutcome::uncertain ? ActivityEvent::Level::warning
                                                           : ActivityEvent::Level::success,
             QStringLiteral("Received from ") + from,
             route + separator + titleOf(outcome) + separator + QString::number(shownAge, 'f', 0) +
                 QStringLiteral(" ms after sending"));
    return outcome;
}

void Delivery::insertNote(const QUuid& id, const QString& text, const QString& from, double createdAt,
                          NoteDelivery status, harbor::Clock::time_point now) {
    auto note = Note::make(id, text, from, harbor::timeFromMillisecondsSince1970(createdAt));
    // The real status from the start: a note first marked "on computer" could never be marked otherwise.
    note->setDelivery(status, now);
    notes_.insert(note);
    saveNotesSoon();
}

void Delivery::noteJournalResult(const harbor::Result<harbor::DeliveryOutcome, harbor::StorageError>& accepted) {
    if (accepted) {
        lastJournalError_.reset();
        return;
    }
    // The sender only learns "uncertain"; the reason (a full disk, say) is for the user, once, not again on every
    // attempt while the disk stays full.
    QString detail = QString::fromStdString(coordinator_->journal.url().string()) + QStringLiteral(": ") +
                     QString::fromStdString(harbor::describe(accepted.error()));
    if (lastJournalError_ == detail)
        return;
    lastJournalError_ = detail;
    log_.add(ActivityEvent::Level::failure, QStringLiteral("Couldn't record a delivery"), detail);
}

void Delivery::catchUpFromSync(bool awake) {
    if (!awake || !coordinator_)
        return;
    auto now = clock_();
    std::vector<NotePtr> waiting;
    for (const NotePtr& note : notes_.notes()) {
        NoteDelivery delivery = note->delivery();
        if ((delivery == NoteDelivery::waitingForMac || delivery == NoteDelivery::notSent) && !note->deletedAt() &&
            note->createdAt() > now - catchUpLookBack && note->updatedAt() < now - catchUpQuietTime)
            waiting.push_back(note);
    }
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const NotePtr& a, const NotePtr& b) { return a->createdAt() < b->createdAt(); });

    for (const NotePtr& note : waiting) {
        std::string id = note->id().toString(QUuid::WithoutBraces).toLower().toStdString();
        if (coordinator_->journal.wasDelivered(id)) {
            note->setDelivery(NoteDelivery::onMac, now);
            continue;
        }
        // Prepared and never delivered: the journal can only ever answer "uncertain" for it, so another attempt
        // would log the same event and touch the note again on every pass.
        if (coordinator_->journal.wasPrepared(id))
            continue;
        // The note's own text goes to the clipboard: a round trip through std::string would lose a leading U+FEFF.
        QString text = note->currentText();
        auto accepted = coordinator_->acceptReceipt(
            id, text.toStdString(), false, [&](const std::string&, bool allow) { return applyEffect(text, allow); });
        noteJournalResult(accepted);
        // Nothing was recorded and nothing happened (the journal could not be written): the note keeps waiting for
        // the next pass, without an event that would repeat on every pass while the disk stays full.
        if (!accepted && !coordinator_->journal.wasPrepared(id))
            continue;
        harbor::DeliveryOutcome outcome = accepted ? *accepted : harbor::DeliveryOutcome::uncertain;
        note->setDelivery(outcome == harbor::DeliveryOutcome::uncertain ? NoteDelivery::notSent : NoteDelivery::onMac,
                          now);
        setLastDelivery(titleOf(outcome) + QStringLiteral(" \u00b7 from ") + note->sourceDevice() + separator +
                        syncRoute());
        log_.add(ActivityEvent::Level::success, QStringLiteral("Received from ") + note->sourceDevice(),
                 syncRoute() + QStringLiteral(" \u00b7 waited while this computer was away \u00b7 ") +
                     titleOf(outcome));
    }
    (void)notes_.save();
}

void Delivery::refreshPermissions() {
    bool trusted = services_.isTrusted && services_.isTrusted();
    if (trusted != accessibilityAllowed_) {
        accessibilityAllowed_ = trusted;
        Q_EMIT accessibilityAllowedChanged();
        if (trusted)
            log_.add(ActivityEvent::Level::success, QStringLiteral("Paste permission granted"));
        else
            log_.add(ActivityEvent::Level::warning, QStringLiteral("Paste permission missing"));
    }
    // After the trust: asking a desktop without a way to paste may just have found one.
    QString reason = services_.pasteUnavailableReason ? services_.pasteUnavailableReason() : QString();
    if (reason != pasteUnavailableReason_) {
        pasteUnavailableReason_ = reason;
        Q_EMIT pasteUnavailableReasonChanged();
    }
    bool loginItem = services_.loginItemEnabled && services_.loginItemEnabled();
    if (loginItem != loginItemEnabled_) {
        loginItemEnabled_ = loginItem;
        Q_EMIT loginItemEnabledChanged();
    }
}

void Delivery::requestPastePermission() {
    if (services_.requestTrust)
        services_.requestTrust();
}

void Delivery::setPasteIntoActiveApp(bool enabled) {
    settings_.setValue(QString::fromLatin1(pasteSettingKey), enabled);
    if (enabled != pasteIntoActiveApp_) {
        pasteIntoActiveApp_ = enabled;
        Q_EMIT pasteIntoActiveAppChanged();
    }
    if (enabled && !(services_.isTrusted && services_.isTrusted()))
        requestPastePermission();
}

void Delivery::saveNotesSoon() {
    // After the sender has its receipt: the journal, not the note, decides whether a dictation takes effect
    // again, so the note's own commit need not hold the reply up.
    if (!noteSaveTimer_.isActive())
        noteSaveTimer_.start();
}

void Delivery::setLastDelivery(const QString& text) {
    if (lastDelivery_ == text)
        return;
    lastDelivery_ = text;
    Q_EMIT lastDeliveryChanged();
}

} // namespace murmelo
