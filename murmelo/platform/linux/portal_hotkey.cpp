/*
 * Binds one global shortcut through the desktop portal's GlobalShortcuts interface on D-Bus, as a
 * chain of asynchronous requests: registerHotkey sends CreateSession, created subscribes to the
 * portal's signals and sends BindShortcuts, and bound checks which shortcuts the desktop kept.
 * step_ holds the request whose answer is awaited and session_ the session handle; endSession
 * drops both and unsubscribes. Every way of ending other than success goes through settle, which
 * tears the session down, drops the action and tells the handler only when the registration value
 * changes. Presses arrive later through activated, filtered by session and id.
 */
#include "platform/linux/portal_hotkey.h"

#include <QDBusArgument>
#include <QLoggingCategory>
#include <QTimer>

namespace murmelo::linux_platform {
namespace {

Q_LOGGING_CATEGORY(hotkeyLog, "murmelo.hotkey")

const QString globalShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// The same text serves the constructor and registerHotkey whenever the interface is missing.
QString noPortalReason() {
    return QStringLiteral("Global shortcuts need a desktop portal that offers them (KDE Plasma, GNOME 48 or later); "
                          "ask from Murmelo's window or menu instead.");
}

} // namespace

PortalHotkey::PortalHotkey(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    portal::registerTypes();
    // Availability is read only here; registerHotkey does not ask the portal again, so a portal
    // that appears later needs a new object.
    available_ = portal::interfaceVersion(bus_, globalShortcuts).has_value();
    if (!available_)
        reason_ = noPortalReason();
}

PortalHotkey::~PortalHotkey() {
    endSession(true);
}

Hotkey::Registration PortalHotkey::registerHotkey(Action action) {
    // Clearing first ends any earlier session and pending step, so a second call starts over
    // rather than running two sessions side by side.
    unregisterHotkey();
    if (!available_) {
        registration_ = Registration::unavailable;
        reason_ = noPortalReason();
        return registration_;
    }
    action_ = std::move(action);
    // This first answer is provisional and does not reach the handler; created and bound correct
    // it through settle.
    registration_ = Registration::registered;
    reason_.clear();
    QVariantMap options{{QStringLiteral("session_handle_token"), portal::newToken()}};
    // The callback captures this; endSession calls abandon on the stored request before the
    // session or the object goes away.
    step_ = new portal::Request(
        bus_, globalShortcuts, QStringLiteral("CreateSession"), {options},
        [this](portal::Response response, const QVariantMap& results) { created(response, results); }, this);
    return registration_;
}

void PortalHotkey::unregisterHotkey() {
    endSession(true);
    action_ = {};
}

void PortalHotkey::created(portal::Response response, const QVariantMap& results) {
    QString session = portal::sessionHandle(results);
    // An empty handle counts as failure even on success, since the Closed subscription and every
    // later call are keyed by it.
    if (response != portal::Response::success || session.isEmpty()) {
        settle(Registration::unavailable,
               QStringLiteral("The desktop portal could not make a shortcut session; ask from Murmelo's window or menu "
                              "instead."));
        return;
    }
    session_ = session;
    // Activated comes from the portal object for every session, so activated compares the session
    // path with session_.
    bus_.connect(portal::service, portal::path, globalShortcuts, QStringLiteral("Activated"), this,
                 SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    bus_.connect(portal::service, session_, portal::sessionInterface, QStringLiteral("Closed"), this,
                 SLOT(sessionClosed(QVariantMap)));
    portal::Shortcut dictate{shortcutId(),
                             {{QStringLiteral("description"), QStringLiteral("Ask Device to Start Dictation")},
                              // Control+Alt+Super+D as freedesktop.org's shortcut syntax writes it (xkbcommon names).
                              {QStringLiteral("preferred_trigger"), QStringLiteral("CTRL+ALT+LOGO+d")}}};
    // BindShortcuts takes the session path, the shortcut list, an empty parent window and empty
    // options, in that order.
    step_ = new portal::Request(
        bus_, globalShortcuts, QStringLiteral("BindShortcuts"),
        {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(QList<portal::Shortcut>{dictate}),
         QString(), QVariantMap()},
        [this](portal::Response response, const QVariantMap& results) { bound(response, results); }, this);
}

void PortalHotkey::bound(portal::Response response, const QVariantMap& results) {
    switch (response) {
    case portal::Response::success:
        break;
    case portal::Response::cancelled:
        settle(Registration::unavailable,
               QStringLiteral("The shortcut was turned down in the desktop's dialog; restart Murmelo to be asked "
                              "again."));
        return;
    case portal::Response::failed:
        settle(Registration::unavailable, QStringLiteral("The desktop portal could not bind the shortcut; ask from "
                                                         "Murmelo's window or menu instead."));
        return;
    }
    // A missing "shortcuts" entry casts to an empty list, so the loop finds nothing and the result
    // is taken.
    const auto bound = qdbus_cast<QList<portal::Shortcut>>(results.value(QStringLiteral("shortcuts")));
    for (const portal::Shortcut& shortcut : bound) {
        if (shortcut.id == shortcutId())
            return; // registered, as answered at first
    }
    // The desktop bound none of it: the keys are someone else's, or the user left the shortcut out.
    settle(Registration::taken, {});
}

// For example, unavailable after unavailable tears down again and replaces the reason but does not
// call the handler, because the value did not change.
void PortalHotkey::settle(Registration registration, const QString& reason) {
    if (registration != Registration::registered) {
        endSession(true);
        action_ = {};
    }
    reason_ = reason;
    if (registration == registration_)
        return;
    registration_ = registration;
    if (handler_)
        handler_(registration);
}

void PortalHotkey::activated(const QDBusObjectPath& session, const QString& shortcut, qulonglong, const QVariantMap&) {
    // Drops presses from an older session, for another id, or arriving after the action was
    // cleared.
    if (session.path() != session_ || shortcut != shortcutId() || !action_)
        return;
    // A task of its own, so that the action may unregister or register again.
    QTimer::singleShot(0, this, action_);
}

void PortalHotkey::sessionClosed(const QVariantMap&) {
    qCWarning(hotkeyLog, "The desktop portal closed the shortcut session");
    // The portal has closed the session already, so no Close is sent; the endSession inside settle
    // then finds session_ empty and only clears the step.
    endSession(false);
    settle(Registration::unavailable,
           QStringLiteral("The desktop ended Murmelo's shortcut session; restart Murmelo to bind the shortcut again."));
}

void PortalHotkey::endSession(bool closeAtPortal) {
    if (step_)
        step_->abandon();
    step_ = nullptr;
    // With no session yet, such as while CreateSession is pending, only the step is dropped and no
    // signals are unsubscribed.
    if (session_.isEmpty())
        return;
    bus_.disconnect(portal::service, portal::path, globalShortcuts, QStringLiteral("Activated"), this,
                    SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    bus_.disconnect(portal::service, session_, portal::sessionInterface, QStringLiteral("Closed"), this,
                    SLOT(sessionClosed(QVariantMap)));
    if (closeAtPortal)
        bus_.send(QDBusMessage::createMethodCall(portal::service, session_, portal::sessionInterface,
                                                 QStringLiteral("Close")));
    session_.clear();
}

} // namespace murmelo::linux_platform
