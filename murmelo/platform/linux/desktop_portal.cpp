/*
 * Helpers for the XDG desktop portal over D-Bus, plus the Request class that carries one
 * asynchronous call. The blocking helpers read interface properties through Properties.Get and
 * build the tokens and object paths from which the portal derives its request and session handles.
 * A Request adds a fresh handle_token to the caller's options, subscribes to Response on the
 * predicted path, then sends the call, and resubscribes if the reply names another path. finish()
 * runs the callback at most once and schedules deletion; abandon() clears the callback so that
 * late answers do nothing.
 */
#include "platform/linux/desktop_portal.h"

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QRandomGenerator>

namespace murmelo::linux_platform::portal {
namespace {

const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

} // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

void registerTypes() {
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
}

QVariant property(const QDBusConnection& bus, const QString& interface, const QString& name,
                  std::chrono::milliseconds timeout) {
    if (!bus.isConnected())
        return {};
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, propertiesInterface, QStringLiteral("Get"));
    get << interface << name;
    QDBusMessage reply = bus.call(get, QDBus::Block, static_cast<int>(timeout.count()));
    // An error reply, a timeout or a reply without arguments gives an invalid QVariant; otherwise
    // the D-Bus variant wrapper is unwrapped below.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

std::optional<uint> interfaceVersion(const QDBusConnection& bus, const QString& interface,
                                     std::chrono::milliseconds timeout) {
    QVariant version = property(bus, interface, QStringLiteral("version"), timeout);
    // An invalid QVariant from property() converts with ok false, so an unreachable portal also
    // yields nothing; a version of 0 is treated the same way.
    bool ok = false;
    uint value = version.toUInt(&ok);
    // The portal leaves out interfaces that none of its backends implement, so an error answer means "not offered".
    if (!ok || value == 0)
        return std::nullopt;
    return value;
}

QString newToken() {
    // The counter is a function-local static, so it is shared by every caller in the process;
    // masking keeps the random part to 24 bits, giving tokens like murmelo_3_12345.
    static uint counter = 0;
    // Tokens only need to be unique per connection; the random part keeps two runs of this program apart in a
    // portal log.
    return QStringLiteral("murmelo_%1_%2").arg(++counter).arg(QRandomGenerator::global()->generate() & 0xffffff);
}

QString handlePath(const QDBusConnection& bus, const QString& kind, const QString& token) {
    // Example: the unique name ":1.42" becomes "1_42", giving
    // /org/freedesktop/portal/desktop/request/1_42/TOKEN.
    QString sender = bus.baseService();
    if (sender.startsWith(QLatin1Char(':')))
        sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return path + QLatin1Char('/') + kind + QLatin1Char('/') + sender + QLatin1Char('/') + token;
}

QString sessionHandle(const QVariantMap& results) {
    QVariant handle = results.value(QStringLiteral("session_handle"));
    // Accepts either an object path or a plain string; a missing key yields an empty string.
    if (handle.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return handle.value<QDBusObjectPath>().path();
    return handle.toString();
}

Request::Request(QDBusConnection bus, const QString& interface, const QString& method, QVariantList arguments,
                 Done done, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), done_(std::move(done)) {
    QString token = newToken();
    // takeLast removes the caller's options map so it can be re-appended carrying handle_token;
    // with no arguments, a new map becomes the only argument.
    QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);
    // This must come before asyncCall below; in the other order, the portal could emit Response
    // before anyone listens.
    follow(handlePath(bus_, QStringLiteral("request"), token));

    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    // The watcher is a child of the request, so destroying the request also destroys the watcher
    // of a still pending reply.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *finished;
        // A refused call reports failed with empty results through finish(), which also schedules
        // deletion.
        if (reply.isError()) {
            finish(Response::failed, {});
            return;
        }
        QString handle = reply.value().path();
        // Resubscribes only when the portal chose another path and an answer is still wanted;
        // after finish() or abandon(), done_ is empty.
        if (handle != handle_ && done_)
            follow(handle);
    });
}

Request::~Request() {
    // Drops the Response subscription so the bus stops delivering to this object once it is gone.
    if (!handle_.isEmpty())
        bus_.disconnect(service, handle_, requestInterface, QStringLiteral("Response"), this,
                        SLOT(response(uint, QVariantMap)));
}

void Request::abandon() {
    // With done_ cleared, finish() returns at once and the reply handler stops following new
    // paths.
    done_ = nullptr;
    deleteLater();
}

void Request::follow(const QString& handle) {
    if (!handle_.isEmpty())
        bus_.disconnect(service, handle_, requestInterface, QStringLiteral("Response"), this,
                        SLOT(response(uint, QVariantMap)));
    handle_ = handle;
    bus_.connect(service, handle_, requestInterface, QStringLiteral("Response"), this,
                 SLOT(response(uint, QVariantMap)));
}

void Request::response(uint code, const QVariantMap& results) {
    // Codes above 2 are outside the enum and are reported as failed; for example, 7 becomes failed
    // with its results passed along.
    finish(code <= 2 ? static_cast<Response>(code) : Response::failed, results);
}

void Request::finish(Response code, const QVariantMap& results) {
    if (!done_)
        return;
    // done_ is moved out and cleared before the call, so a second Response, even one arriving
    // during done(), finds no callback; deleteLater takes effect only back in the event loop, so
    // the object outlives the call.
    Done done = std::move(done_);
    done_ = nullptr;
    deleteLater();
    done(code, results);
}

} // namespace murmelo::linux_platform::portal
