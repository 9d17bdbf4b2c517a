#pragma once

// The Settings form as data: its six groups' texts (five without a releases page), what each switch shows and
// does, and the two questions it can ask (reset the pairing, reset the token). Shown both as the main window's
// section and as the settings window; every change takes effect at once.

#include "engine/local_api.h"
#include "engine/receiver.h"
#include "platform/clipboard.h"
#include "platform/updater.h"
#include "ui/models/question.h"
#include "ui/models/status_texts.h"

#include <QObject>
#include <QSettings>

namespace murmelo::ui {

class SettingsModel : public QObject {
    Q_OBJECT

public:
    /// The settings key of "Show in system tray" (the tray icon). Absent, or not a boolean, reads as shown.
    static constexpr const char* showMenuBarItemKey = "showMenuBarItem";

    /// `localAPI` may be null (not wired): its group then says it is not running. `updater` is null in a build that
    /// names no releases page: the package manager updates the program, and the form has no "Updates" group. All
    /// must outlive the model.
    SettingsModel(Receiver& receiver, LocalAPI* localAPI, QSettings& settings, Clipboard& clipboard, Updater* updater,
                  QObject* parent = nullptr);
    SettingsModel(Receiver& receiver, LocalAPI* localAPI, QSettings& settings, Clipboard& clipboard, Updater& updater,
                  QObject* parent = nullptr)
        : SettingsModel(receiver, localAPI, settings, clipboard, &updater, parent) {}

    // Receiving
    static QString pasteLabel() { return QStringLiteral("When text arrives"); }
    static QString copyOnlyOption() { return QStringLiteral("Copy to clipboard"); }
    static QString copyAndPasteOption() { return QStringLiteral("Copy and paste into the active app"); }
    bool pasteIntoActiveApp() const;
    void setPasteIntoActiveApp(bool enabled);
    /// Only while pasting is on.
    std::optional<StatusRow> permissionRow() const;
    /// "Open Settings" beside the row, while the permission is missing.
    bool offersPermissionButton() const;
    static QString permissionButtonTitle() { return QStringLiteral("Open Settings"); }
    void askForPermission();
    /// Under the permission row, while this desktop offers no way to paste at all: why, from the paste backend.
    std::optional<QString> pasteUnavailableReason() const;
    static QString receivingFooter();

    // Cloud
    static QString cloudLabel() { return QStringLiteral("Cloud backup"); }
    static QString cloudFooter();
    bool cloudEnabled() const;
    void setCloudEnabled(bool enabled);
    static QString relayLabel() { return QStringLiteral("Relay address"); }
    static QString relayPlaceholder() { return QStringLiteral("https://relay.example.com/"); }
    /// What the relay field shows: the override while one is in force, else the stored address (empty: none).
    QString relayAddress() const;
    /// False while an override is in force for this run: the field then only shows it.
    bool relayEditable() const;
    /// Beside the field: that the override sets it, the rule the last committed (or the stored) address breaks,
    /// or the built-in relay that an empty field stands for; nothing otherwise.
    std::optional<QString> relayNote() const;
    /// The field's text, committed (Enter, or leaving the field): stored and in force at once when it keeps the
    /// rules, removed when empty. Otherwise nothing is stored, relayNote() names the broken rule, and this
    /// returns false; also while the field is read-only.
    bool commitRelayAddress(const QString& text);

    // Launchers and scripts (the local API)
    static QString raycastTitle() { return QStringLiteral("Launchers and scripts"); }
    QString raycastStatus() const;
    static QString raycastFooter();
    /// Puts the token (made when missing) on the clipboard; false when the clipboard refused it.
    bool copyToken();
    /// A new token: callers holding the old one are refused from now on.
    void resetToken();
    /// Asked before resetToken.
    static Question resetTokenQuestion();

    // Pairing
    static QString showPairingTitle() { return QStringLiteral("Show pairing code\u2026"); }
    static QString resetPairingTitle() { return QStringLiteral("Reset pairing\u2026"); }
    static QString resetQuestionTitle() { return QStringLiteral("Reset pairing?"); }
    static QString resetQuestionMessage();
    static QString resetActionTitle() { return QStringLiteral("Reset"); }
    void resetPairing();

    // Desktop
    static QString showInMenuBarLabel() { return QStringLiteral("Show in system tray"); }
    bool showMenuBarItem() const;
    void setShowMenuBarItem(bool shown);
    static QString openAtLoginLabel() { return QStringLiteral("Open at login"); }
    bool openAtLogin() const;
    void setOpenAtLogin(bool enabled);

    // Updates, only when the build names a releases page
    bool offersUpdates() const { return updater_ != nullptr; }
    static QString updatesTitle() { return QStringLiteral("Updates"); }
    static QString automaticUpdatesLabel() { return QStringLiteral("Check for updates automatically"); }
    /// False without updates.
    bool automaticallyChecksForUpdates() const;
    /// Does nothing without updates.
    void setAutomaticallyChecksForUpdates(bool enabled);

Q_SIGNALS:
    void changed();

private:
    Receiver& receiver_;
    LocalAPI* localAPI_;
    QSettings& settings_;
    Clipboard& clipboard_;
    Updater* updater_;
    /// Why the last committed relay address was refused; cleared by one that is taken.
    std::optional<QString> relayProblem_;
};

/// "showMenuBarItem" as stored: absent or not a boolean reads as true.
bool storedShowMenuBarItem(QSettings& settings);

} // namespace murmelo::ui
