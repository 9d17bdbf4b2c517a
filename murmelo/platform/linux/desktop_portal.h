#pragma once

// The pieces every backend on the XDG desktop portal needs: whether the portal offers an interface, and calls whose
// answer comes later through a Request object's Response signal (the desktop may first ask the user).

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <optional>

namespace murmelo::linux_platform::portal {

inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

/// The Response codes of a Request.
enum class Response : uint {
    success = 0,
    cancelled = 1, ///< the user dismissed the desktop's dialog
    failed = 2,    ///< ended some other way, including a call the portal refused at once
};

/// The version of `interface` that the portal on `bus` offers, read from the interface's "version" property; nothing
/// when no portal runs (or can be started), its backends leave the interface out, or no answer comes within
/// `timeout`. Blocks for that round trip: meant for start-up, before anything else waits on the main thread.
std::optional<uint> interfaceVersion(const QDBusConnection& bus, const QString& interface,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// A property of `interface` on the portal object, read the same way; an invalid QVariant when it cannot be read.
QVariant property(const QDBusConnection& bus, const QString& interface, const QString& name,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// A token for handle_token or session_handle_token: unique within this process, valid as an object path element.
QString newToken();

/// The object path the portal gives a request or session made with `token` by this connection:
/// /org/freedesktop/portal/desktop/KIND/SENDER/TOKEN, SENDER being the unique bus name without its ':' and with '.'
/// turned into '_'.
QString handlePath(const QDBusConnection& bus, const QString& kind, const QString& token);

/// The session handle in a CreateSession response: documented as an object path, sent as a string by the portal.
QString sessionHandle(const QVariantMap& results);

/// One entry of a GlobalShortcuts shortcut list (D-Bus a(sa{sv})): the application's id for it and its properties
/// ("description", "preferred_trigger" going in; "description", "trigger_description" coming back).
struct Shortcut {
    QString id;
    QVariantMap properties;
};

/// Registers Shortcut and its list with QtDBus; safe to call more than once.
void registerTypes();

QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut);

/// One portal method call answered by a Response signal. The signal is subscribed on the predicted request path
/// before the call goes out, so that an answer given at once (a remembered grant, a restore token) is not missed;
/// an older portal that answers with another path is followed there. `done` runs once, on the main thread: with
/// failed when the call itself is refused. The request deletes itself once answered; abandon() drops the answer.
class Request : public QObject {
    Q_OBJECT

public:
    using Done = std::function<void(Response, const QVariantMap& results)>;

    /// Calls `method` of `interface` on the portal with `arguments`, the last of which is the options map; its
    /// handle_token is set here.
    Request(QDBusConnection bus, const QString& interface, const QString& method, QVariantList arguments, Done done,
            QObject* parent = nullptr);
    ~Request() override;

    /// No answer is wanted any more: `done` will not run, and the request goes once control is back in the event loop.
    void abandon();

private Q_SLOTS:
    void response(uint code, const QVariantMap& results);

private:
    void follow(const QString& handle);
    void finish(Response code, const QVariantMap& results);

    QDBusConnection bus_;
    QString handle_;
    Done done_;
};

} // namespace murmelo::linux_platform::portal

Q_DECLARE_METATYPE(murmelo::linux_platform::portal::Shortcut)
