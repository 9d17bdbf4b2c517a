#include "platform/linux/portal_paste_keys.h"

#include "harbor/bytes.h"

#include <QDBusObjectPath>
#include <QLoggingCategory>

namespace murmelo::linux_platform {
namespace {

Q_LOGGING_CATEGORY(pasteLog, "murmelo.paste")

const QString remoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");

constexpr uint keyboardDevice = 1;
// persist_mode: the grant lasts until the user revokes it, and each start hands out a restore token.
constexpr uint persistUntilRevoked = 2;
// Restore tokens and persist_mode came with version 2 of the interface.
constexpr uint persistenceVersion = 2;
// X keysyms, which the portal takes in the desktop's current keyboard layout.
constexpr int keysymControlL = 0xffe3;
constexpr int keysymV = 0x0076;
constexpr uint released = 0;
constexpr uint pressed = 1;

} // namespace

PortalPasteKeys::PortalPasteKeys(QDBusConnection bus, harbor::SecureStore secureStore, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), secureStore_(std::move(secureStore)) {
    checkInterface();
    // A grant from an earlier launch comes back without a dialog, as the portal promises for a valid token.
    if (available_ && !storedRestoreToken().isEmpty())
        startSession();
}

PortalPasteKeys::~PortalPasteKeys() {
    endSession(true);
}

void PortalPasteKeys::checkInterface() {
    std::optional<uint> version = portal::interfaceVersion(bus_, remoteDesktop);
    version_ = version.value_or(0);
    available_ = version.has_value();
    if (!available_)
        return;
    // A portal whose backend can only move the pointer cannot press keys. Older portals do not say; they have one.
    QVariant devices = portal::property(bus_, remoteDesktop, QStringLiteral("AvailableDeviceTypes"));
    if (devices.isValid() && (devices.toUInt() & keyboardDevice) == 0)
        available_ = false;
}

QString PortalPasteKeys::unavailableReason() {
    if (available_)
        return {};
    return QStringLiteral("Pasting needs a desktop portal with remote desktop support (GNOME, KDE Plasma); the text is "
                          "still copied.");
}

void PortalPasteKeys::requestTrust() {
    if (!available_) {
        checkInterface();
        if (!available_)
            return;
    }
    if (isTrusted() || step_)
        return;
    startSession();
}

bool PortalPasteKeys::postPaste() {
    if (!isTrusted())
        return false;
    const std::pair<int, uint> keys[] = {
        {keysymControlL, pressed}, {keysymV, pressed}, {keysymV, released}, {keysymControlL, released}};
    bool queued = true;
    // One connection keeps the order; nothing waits for the replies.
    for (auto [keysym, state] : keys) {
        QDBusMessage key = QDBusMessage::createMethodCall(portal::service, portal::path, remoteDesktop,
                                                          QStringLiteral("NotifyKeyboardKeysym"));
        key << QVariant::fromValue(QDBusObjectPath(session_)) << QVariantMap() << keysym << state;
        queued = bus_.send(key) && queued;
    }
    return queued;
}

void PortalPasteKeys::call(const QString& method, QVariantList arguments, portal::Request::Done done) {
    step_ = new portal::Request(bus_, remoteDesktop, method, std::move(arguments), std::move(done), this);
}

void PortalPasteKeys::startSession() {
    endSession(true);
    QVariantMap options{{QStringLiteral("session_handle_token"), portal::newToken()}};
    call(QStringLiteral("CreateSession"), {options},
         [this](portal::Response response, const QVariantMap& results) { created(response, results); });
}

void PortalPasteKeys::created(portal::Response response, const QVariantMap& results) {
    QString session = portal::sessionHandle(results);
    if (response != portal::Response::success || session.isEmpty()) {
        qCWarning(pasteLog, "The desktop portal did not create a remote desktop session");
        endSession(false);
        return;
    }
    session_ = session;
    bus_.connect(portal::service, session_, portal::sessionInterface, QStringLiteral("Closed"), this,
                 SLOT(sessionClosed(QVariantMap)));
    QVariantMap options{{QStringLiteral("types"), keyboardDevice}};
    if (version_ >= persistenceVersion) {
        options.insert(QStringLiteral("persist_mode"), persistUntilRevoked);
        QString token = storedRestoreToken();
        if (!token.isEmpty())
            options.insert(QStringLiteral("restore_token"), token);
    }
    call(QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(session_)), options},
         [this](portal::Response response, const QVariantMap&) { devicesSelected(response); });
}

void PortalPasteKeys::devicesSelected(portal::Response response) {
    if (response != portal::Response::success) {
        endSession(true);
        return;
    }
    // Here the desktop shows its dialog, unless the restore token stands for an earlier "yes".
    call(QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(session_)), QString(), QVariantMap()},
         [this](portal::Response response, const QVariantMap& results) { started(response, results); });
}

void PortalPasteKeys::started(portal::Response response, const QVariantMap& results) {
    // Either way the token this start was given is spent. A grant without the keyboard is worth nothing to restore.
    bool keyboard = response == portal::Response::success &&
                    (results.value(QStringLiteral("devices")).toUInt() & keyboardDevice) != 0;
    if (!keyboard) {
        keepRestoreToken({});
        endSession(true);
        return;
    }
    // Only the new token is any good, and only if the user let the grant persist.
    keepRestoreToken(results.value(QStringLiteral("restore_token")).toString());
    keyboard_ = true;
}

void PortalPasteKeys::sessionClosed(const QVariantMap&) {
    keepRestoreToken({});
    endSession(false);
}

void PortalPasteKeys::endSession(bool closeAtPortal) {
    if (step_)
        step_->abandon();
    step_ = nullptr;
    if (!session_.isEmpty()) {
        bus_.disconnect(portal::service, session_, portal::sessionInterface, QStringLiteral("Closed"), this,
                        SLOT(sessionClosed(QVariantMap)));
        if (closeAtPortal)
            bus_.send(QDBusMessage::createMethodCall(portal::service, session_, portal::sessionInterface,
                                                     QStringLiteral("Close")));
    }
    session_.clear();
    keyboard_ = false;
}

QString PortalPasteKeys::storedRestoreToken() const {
    auto stored = secureStore_.read(restoreTokenService);
    if (!stored) {
        qCWarning(pasteLog, "Cannot read the remote desktop grant: %s", harbor::describe(stored.error()).c_str());
        return {};
    }
    if (!*stored)
        return {};
    std::string_view text = harbor::asText(**stored);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void PortalPasteKeys::keepRestoreToken(const QString& token) {
    // The token itself never goes to the log.
    if (token.isEmpty()) {
        if (auto removed = secureStore_.remove(restoreTokenService); !removed)
            qCWarning(pasteLog, "Cannot remove the spent remote desktop grant: %s",
                      harbor::describe(removed.error()).c_str());
        return;
    }
    std::string text = token.toStdString();
    if (auto written = secureStore_.write(harbor::asBytes(text), restoreTokenService); !written)
        qCWarning(pasteLog, "Cannot keep the remote desktop grant for the next launch: %s",
                  harbor::describe(written.error()).c_str());
}

} // namespace murmelo::linux_platform
