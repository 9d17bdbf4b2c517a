/*
 * Backs the Settings section with the receiver, its delivery, the QSettings store, the clipboard,
 * and an optional local API and updater. Most getters read at call time, and most setters pass
 * straight to the receiver or delivery, whose signals the constructor turns into changed. Some
 * changes emit changed here instead: a new or cleared relay refusal kept in relayProblem_, the
 * menu bar flag stored in QSettings, a token reset and the update setting. A null localAPI reads
 * as "Not running", and a null updater as updates off.
 */
#include "ui/models/settings_model.h"

#include "platform/stored_setting.h"

namespace murmelo::ui {

// A key with no stored value counts as shown.
bool storedShowMenuBarItem(QSettings& settings) {
    return storedBool(settings, QString::fromLatin1(SettingsModel::showMenuBarItemKey)).value_or(true);
}

SettingsModel::SettingsModel(Receiver& receiver, LocalAPI* localAPI, QSettings& settings, Clipboard& clipboard,
                             Updater* updater, QObject* parent)
    : QObject(parent), receiver_(receiver), localAPI_(localAPI), settings_(settings), clipboard_(clipboard),
      updater_(updater) {
    auto notify = [this] { Q_EMIT changed(); };
    connect(&receiver_, &Receiver::cloudEnabledChanged, this, notify);
    connect(&receiver_, &Receiver::relayChanged, this, notify);
    Delivery* delivery = receiver_.delivery();
    connect(delivery, &Delivery::pasteIntoActiveAppChanged, this, notify);
    connect(delivery, &Delivery::accessibilityAllowedChanged, this, notify);
    connect(delivery, &Delivery::pasteUnavailableReasonChanged, this, notify);
    connect(delivery, &Delivery::loginItemEnabledChanged, this, notify);
}

bool SettingsModel::pasteIntoActiveApp() const {
    return receiver_.delivery()->pasteIntoActiveApp();
}

void SettingsModel::setPasteIntoActiveApp(bool enabled) {
    receiver_.delivery()->setPasteIntoActiveApp(enabled);
}

std::optional<StatusRow> SettingsModel::permissionRow() const {
    if (!pasteIntoActiveApp())
        return std::nullopt;
    return pastePermissionRow(receiver_.delivery()->accessibilityAllowed());
}

bool SettingsModel::offersPermissionButton() const {
    return pasteIntoActiveApp() && !receiver_.delivery()->accessibilityAllowed();
}

void SettingsModel::askForPermission() {
    receiver_.delivery()->requestPastePermission();
}

std::optional<QString> SettingsModel::pasteUnavailableReason() const {
    const Delivery& delivery = *receiver_.delivery();
    return unavailableLine(offersPermissionButton(), delivery.pasteUnavailableReason());
}

QString SettingsModel::receivingFooter() {
    return QStringLiteral("Clipboard managers keep a copy of every dictation.");
}

QString SettingsModel::cloudFooter() {
    return QStringLiteral("Off means dictation only arrives when your devices share a Wi\u2011Fi that lets them see "
                          "each other.");
}

bool SettingsModel::cloudEnabled() const {
    return receiver_.cloudEnabled();
}

void SettingsModel::setCloudEnabled(bool enabled) {
    receiver_.setCloudEnabled(enabled);
}

QString SettingsModel::relayAddress() const {
    // With an overridden relay, the field shows the effective URL read-only. Otherwise it shows
    // the stored address, which is empty when none is stored.
    if (!relayEditable())
        return receiver_.relay().url;
    return storedRelayAddress(settings_).value_or(QString());
}

bool SettingsModel::relayEditable() const {
    return receiver_.relay().source != RelayAddress::Source::override;
}

std::optional<QString> SettingsModel::relayNote() const {
    if (!relayEditable())
        return QStringLiteral("Set by MURMELO_CLOUD_URL for this run");
    // The first character is put in upper case, so a refusal worded as a lowercase clause reads as
    // a sentence.
    auto sentence = [](QString rule) {
        if (!rule.isEmpty())
            rule[0] = rule[0].toUpper();
        return rule;
    };
    // Precedence: the refusal of the last typed address, then a problem with the stored address,
    // then the hint about the built-in relay.
    if (relayProblem_)
        return sentence(*relayProblem_);
    if (auto stored = storedRelayAddress(settings_))
        if (auto problem = relayAddressProblem(*stored))
            return sentence(*problem);
    if (receiver_.relay().source == RelayAddress::Source::builtIn)
        return QStringLiteral("Empty: the built-in relay, ") + receiver_.relay().url;
    return std::nullopt;
}

bool SettingsModel::commitRelayAddress(const QString& text) {
    if (!relayEditable())
        return false;
    // Blank or whitespace-only text clears the stored address instead of trying to set it.
    auto done = text.trimmed().isEmpty() ? receiver_.clearRelayAddress() : receiver_.setRelayAddress(text);
    std::optional<QString> problem;
    if (!done)
        problem = done.error();
    // The optionals are compared, so repeating the same refusal, or succeeding again after a
    // success, emits nothing.
    bool refusalChanged = problem != relayProblem_;
    relayProblem_ = std::move(problem);
    // The receiver's own signal covers a change of relay; a new or mended refusal is this form's alone.
    if (refusalChanged)
        Q_EMIT changed();
    return done.ok();
}

QString SettingsModel::raycastStatus() const {
    // && binds tighter than ?:, so a null localAPI_ reads as "Not running" without being
    // dereferenced.
    return localAPI_ && localAPI_->isRunning() ? QStringLiteral("Ready on this computer only")
                                               : QStringLiteral("Not running");
}

QString SettingsModel::raycastFooter() {
    return QStringLiteral("Launchers and scripts on this computer use this token with the local API (as murmelo notes "
                          "does) to search notes, copy the latest dictation or ask your device to dictate. Only "
                          "programs with the token can connect.");
}

bool SettingsModel::copyToken() {
    return clipboard_.writeText(localAPIToken(settings_));
}

void SettingsModel::resetToken() {
    // The key is removed and synced to storage before localAPIToken reads the store again, so that
    // read cannot see the old token.
    settings_.remove(QString::fromLatin1(localAPITokenKey));
    settings_.sync();
    localAPIToken(settings_);
    Q_EMIT changed();
}

Question SettingsModel::resetTokenQuestion() {
    return {QStringLiteral("Reset the local API token?"),
            QStringLiteral("Launchers and scripts that use the current token can no longer connect until you give "
                           "them the new one with Copy Token. Your notes are not touched."),
            QStringLiteral("Reset Token")};
}

QString SettingsModel::resetQuestionMessage() {
    return QStringLiteral("Your phone and watch stop sending until you scan the new code.");
}

void SettingsModel::resetPairing() {
    receiver_.resetPairing();
}

bool SettingsModel::showMenuBarItem() const {
    return storedShowMenuBarItem(settings_);
}

void SettingsModel::setShowMenuBarItem(bool shown) {
    // Writing is skipped only when the same value is already stored explicitly. For example, with
    // shown true and no key, showMenuBarItem() gives the default true but contains is false, so
    // the value is still written.
    if (shown == showMenuBarItem() && settings_.contains(QString::fromLatin1(showMenuBarItemKey)))
        return;
    settings_.setValue(QString::fromLatin1(showMenuBarItemKey), shown);
    Q_EMIT changed();
}

bool SettingsModel::openAtLogin() const {
    return receiver_.delivery()->loginItemEnabled();
}

void SettingsModel::setOpenAtLogin(bool enabled) {
    // This goes through the receiver rather than the delivery; changed arrives through
    // loginItemEnabledChanged.
    receiver_.setOpenAtLogin(enabled);
}

bool SettingsModel::automaticallyChecksForUpdates() const {
    // Without an updater, automatic checks read as off and the setter does nothing.
    return updater_ && updater_->automaticallyChecksForUpdates();
}

void SettingsModel::setAutomaticallyChecksForUpdates(bool enabled) {
    if (!updater_)
        return;
    updater_->setAutomaticallyChecksForUpdates(enabled);
    // No updater signal is connected, so changed is emitted here.
    Q_EMIT changed();
}

} // namespace murmelo::ui
