#pragma once

// What happens on the desktop when a dictation is accepted, whichever way it came: the clipboard, the optional
// paste into the application in front, the note, the recent senders, the last-delivery line and one activity
// event, at most once per dictation behind the delivery journal. Also the paste permission and the catch-up of
// dictations that only reached this machine as synced notes. Main thread only.

#include "activity/activity_log.h"
#include "harbor/delivery_journal.h"
#include "harbor/dictation.h"
#include "notes/notes_context.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

class QSettings;

namespace murmelo {

/// A device that delivered recently; its identity in lists is its name.
struct Sender {
    QString name;
    harbor::Clock::time_point date;
    QString route;

    bool operator==(const Sender&) const = default;
};

/// The application in front, as far as the desktop can tell.
struct FrontApplication {
    qint64 processID = 0;
    std::optional<QString> name;
};

/// The desktop services the effect needs, as plain functions so that the engine binds them to whichever
/// platform layer is in use and tests bind them to recorders.
struct DeliveryServices {
    std::function<bool(const QString& text)> writeClipboard;
    /// Whether this process may post key events to other applications.
    std::function<bool()> isTrusted;
    /// Asks the desktop for that trust, showing whatever the desktop offers to grant it.
    std::function<void()> requestTrust;
    std::function<std::optional<FrontApplication>()> frontApplication;
    /// Calls its function with true once a paste would take the text written last, or with false when it would
    /// not within the bound (see Clipboard::whenPasteable); unset, the text counts as pasteable at once.
    std::function<void(std::chrono::milliseconds bound, std::function<void(bool pasteable)>)> whenPasteable;
    /// Presses the paste chord in the application in front; false when the keys could not be made or posted.
    std::function<bool()> postPaste;
    /// Whether the application is registered to open at login.
    std::function<bool()> loginItemEnabled;
    /// Why this desktop offers no way to paste at all, in one line for the user; empty while it does.
    std::function<QString()> pasteUnavailableReason;
};

class Delivery : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        bool pasteIntoActiveApp READ pasteIntoActiveApp WRITE setPasteIntoActiveApp NOTIFY pasteIntoActiveAppChanged)
    Q_PROPERTY(bool accessibilityAllowed READ accessibilityAllowed NOTIFY accessibilityAllowedChanged)
    Q_PROPERTY(bool loginItemEnabled READ loginItemEnabled NOTIFY loginItemEnabledChanged)
    Q_PROPERTY(QString pasteUnavailableReason READ pasteUnavailableReason NOTIFY pasteUnavailableReasonChanged)
    Q_PROPERTY(QString lastDelivery READ lastDeliveryText NOTIFY lastDeliveryChanged)

public:
    using ClockFunction = std::function<harbor::Clock::time_point()>;

    static constexpr const char* pasteSettingKey = "pasteIntoActiveApp";
    static constexpr double pasteWindowMilliseconds = 15000;
    /// How long the paste keys wait for the clipboard to hold the dictation: a paste any later could land in
    /// another window than the one in front now, and one sooner would paste what the clipboard held before.
    static constexpr auto pasteableWithin = std::chrono::milliseconds(500);
    static constexpr auto catchUpLookBack = std::chrono::seconds(604800);
    static constexpr auto catchUpQuietTime = std::chrono::seconds(60);

    /// The name a dictation without `from` is listed under.
    static QString unnamedDevice();
    /// The route label of a dictation picked up from the notes file rather than sent here.
    static QString syncRoute();

    /// `coordinator` may be null (the journal could not be opened): every delivery is then `uncertain` and
    /// changes nothing. `notes`, `settings` and `log` must outlive this object. Reads the trust without an event.
    Delivery(harbor::DeliveryCoordinator* coordinator, NotesContext& notes, QSettings& settings, ActivityLog& log,
             DeliveryServices services, ClockFunction clock = harbor::Clock::now, QObject* parent = nullptr);
    /// Saves a note change still waiting for its save.
    ~Delivery() override;

    /// How long after a delivery its note is saved: the sender's reply goes out first, and a burst of dictations
    /// shares one save. Zero (the default): as soon as the event loop is free.
    void setNoteSaveDelay(std::chrono::milliseconds delay) { noteSaveTimer_.setInterval(delay); }

    /// The coordinator arrives once the journal is open.
    void setCoordinator(harbor::DeliveryCoordinator* coordinator) { coordinator_ = coordinator; }

    /// Runs the effect at most once for the dictation's id and returns the outcome for the sender's receipt;
    /// on the first sighting also records the note, the sender, the last-delivery line and one event.
    harbor::DeliveryOutcome deliver(const harbor::Dictation& dictation, const QString& route);

    /// The effect itself: clipboard, then the paste when everything allows it. The paste keys go out once the
    /// clipboard holds the text, which may be after this returns `pasteRequested`; if it does not within
    /// `pasteableWithin`, no key is pressed and the activity log says so.
    harbor::DeliveryOutcome applyEffect(const QString& text, bool allowPaste);

    /// Delivers notes that reached the notes file while still waiting for this machine. Does nothing while asleep.
    void catchUpFromSync(bool awake);

    /// Re-reads the paste trust (one event per change), why pasting is unavailable, and the login-item status.
    void refreshPermissions();
    void requestPastePermission();

    bool pasteIntoActiveApp() const { return pasteIntoActiveApp_; }
    /// Stores the setting; turning it on without trust asks for the permission.
    void setPasteIntoActiveApp(bool enabled);
    bool accessibilityAllowed() const { return accessibilityAllowed_; }
    bool loginItemEnabled() const { return loginItemEnabled_; }
    /// Empty while the desktop offers a way to paste (allowed or not yet).
    const QString& pasteUnavailableReason() const { return pasteUnavailableReason_; }
    const QList<Sender>& senders() const { return senders_; }
    const std::optional<QString>& lastDelivery() const { return lastDelivery_; }
    QString lastDeliveryText() const { return lastDelivery_.value_or(QString()); }

Q_SIGNALS:
    void pasteIntoActiveAppChanged();
    void accessibilityAllowedChanged();
    void loginItemEnabledChanged();
    void pasteUnavailableReasonChanged();
    void sendersChanged();
    void lastDeliveryChanged();

private:
    void setLastDelivery(const QString& text);
    /// Presses the paste chord for a dictation whose clipboard write is `pasteable` or not. Failures found after
    /// the outcome went out (`late`) are logged; the others are the outcome.
    bool paste(const QString& into, bool pasteable, bool late);
    void saveNotesSoon();
    void insertNote(const QUuid& id, const QString& text, const QString& from, double createdAt, NoteDelivery status,
                    harbor::Clock::time_point now);
    /// Reports a journal error, once while the same error repeats.
    void noteJournalResult(const harbor::Result<harbor::DeliveryOutcome, harbor::StorageError>& accepted);

    harbor::DeliveryCoordinator* coordinator_;
    NotesContext& notes_;
    QSettings& settings_;
    ActivityLog& log_;
    DeliveryServices services_;
    ClockFunction clock_;
    bool pasteIntoActiveApp_ = false;
    bool accessibilityAllowed_ = false;
    bool loginItemEnabled_ = false;
    QString pasteUnavailableReason_;
    QList<Sender> senders_;
    std::optional<QString> lastDelivery_;
    std::optional<QString> lastJournalError_;
    QTimer noteSaveTimer_;
};

} // namespace murmelo
