#pragma once

#include "harbor/secure_store.h"
#include "platform/linux/desktop_portal.h"
#include "platform/paste_keys.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <string_view>

namespace murmelo::linux_platform {

/// Control+V on a Wayland desktop, through the desktop portal's RemoteDesktop interface: a session with the keyboard
/// only, started with the desktop's own permission dialog. The dialog is the paste permission: a started session
/// that was granted the keyboard is "trusted". Apart from the check for the interface when it is made, nothing here
/// blocks: every answer of the portal arrives in the event loop.
///
/// The portal hands out a restore token with each started session; with it the next launch gets the keyboard back
/// without a dialog. The token re-grants key injection to whoever presents it, so it is kept like the pairing key, in
/// the user's secure store, never in the settings file and never printed. It is good for one use: each start
/// replaces it. A session the desktop closes (the user stopped it from the desktop's indicator, say) makes this
/// process untrusted and forgets the token, so that the user's "stop" is not undone quietly at the next launch.
class PortalPasteKeys : public QObject, public PasteKeys {
    Q_OBJECT

public:
    /// The secure-store item that holds the restore token.
    static constexpr std::string_view restoreTokenService = "com.brenik.voxrelay.mac.remote-desktop.v1";

    /// Reads which RemoteDesktop version the portal on `bus` offers (one round trip; no portal means unavailable).
    /// When a restore token is stored, starts getting the session back at once.
    PortalPasteKeys(QDBusConnection bus, harbor::SecureStore secureStore, QObject* parent = nullptr);
    /// Closes the session.
    ~PortalPasteKeys() override;

    /// The portal offers a RemoteDesktop interface with a keyboard.
    bool available() const { return available_; }

    bool isTrusted() override { return !session_.isEmpty() && keyboard_; }
    /// Starts the permission dialog, unless trusted already or a dialog is open. Without the interface, looks again
    /// for a portal that offers it.
    void requestTrust() override;
    /// Queues Control down, v down, v up, Control up as key symbols, so that the desktop's current layout decides
    /// which keys they are. False when not trusted.
    bool postPaste() override;
    QString unavailableReason() override;

private Q_SLOTS:
    void sessionClosed(const QVariantMap& details);

private:
    void checkInterface();
    void startSession();
    void created(portal::Response response, const QVariantMap& results);
    void devicesSelected(portal::Response response);
    void started(portal::Response response, const QVariantMap& results);
    /// Ends the session (closing it at the portal when it is still open there) and any step under way.
    void endSession(bool closeAtPortal);
    void keepRestoreToken(const QString& token);
    QString storedRestoreToken() const;
    void call(const QString& method, QVariantList arguments, portal::Request::Done done);

    QDBusConnection bus_;
    harbor::SecureStore secureStore_;
    uint version_ = 0;
    bool available_ = false;
    QPointer<portal::Request> step_; ///< the call whose answer is awaited
    QString session_;                ///< the session handle once created
    bool keyboard_ = false;          ///< the session was started with the keyboard granted
};

} // namespace murmelo::linux_platform
