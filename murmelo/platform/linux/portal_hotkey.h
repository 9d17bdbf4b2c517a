#pragma once

#include "platform/hotkey.h"
#include "platform/linux/desktop_portal.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QPointer>

namespace murmelo::linux_platform {

/// The shortcut on a Wayland desktop, through the desktop portal's GlobalShortcuts interface: one session with one
/// shortcut, "dictate", preferring Control+Alt+Super+D. The desktop may show the user a dialog before it binds it, so
/// the answer comes later than registerHotkey returns: that returns `registered` once the portal offers the interface
/// and the request is on its way, and the registration handler hears `taken` (the desktop bound nothing) or
/// `unavailable` (the dialog was dismissed, the portal failed, or it closed the session) when that is how it ends.
/// Which keys the user finally chose is the desktop's business; a press of them arrives as the Activated signal.
class PortalHotkey : public QObject, public Hotkey {
    Q_OBJECT

public:
    /// The application's id of the shortcut at the portal.
    static QString shortcutId() { return QStringLiteral("dictate"); }

    /// Reads which GlobalShortcuts version the portal on `bus` offers (one round trip).
    explicit PortalHotkey(QDBusConnection bus, QObject* parent = nullptr);
    ~PortalHotkey() override;

    /// The portal offers a GlobalShortcuts interface.
    bool available() const { return available_; }

    Registration registerHotkey(Action action) override;
    void unregisterHotkey() override;
    void setRegistrationHandler(RegistrationHandler handler) override { handler_ = std::move(handler); }
    QString unavailableReason() override { return reason_; }

private Q_SLOTS:
    void activated(const QDBusObjectPath& session, const QString& shortcut, qulonglong timestamp,
                   const QVariantMap& options);
    void sessionClosed(const QVariantMap& details);

private:
    void created(portal::Response response, const QVariantMap& results);
    void bound(portal::Response response, const QVariantMap& results);
    /// Ends the session and any step under way.
    void endSession(bool closeAtPortal);
    void settle(Registration registration, const QString& reason);

    QDBusConnection bus_;
    bool available_ = false;
    QPointer<portal::Request> step_;
    QString session_;
    Action action_;
    RegistrationHandler handler_;
    Registration registration_ = Registration::unavailable;
    QString reason_;
};

} // namespace murmelo::linux_platform
