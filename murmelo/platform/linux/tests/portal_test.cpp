/*
 * Tests the portal backends over a private bus. PortalPasteKeys opens a RemoteDesktop session to
 * send paste keys and keeps a restore token in a SecureStore, and PortalHotkey binds one global
 * shortcut through GlobalShortcuts; the choice between portal and X11 routes is tested too.
 * FakePortal is registered as a virtual object on its own thread, answers each request with the
 * request handle and then a Response signal on that handle, and records every call under a mutex
 * for the test thread to read. PortalTest owns the bus, that thread, a temporary directory for the
 * store and the named connections, and releases them in reverse order. Tests that loop over cases
 * call TearDown and SetUp themselves, so each case gets a fresh bus and portal.
 */
#include "platform/linux/desktop_backends.h"
#include "platform/linux/desktop_portal.h"
#include "platform/linux/portal_hotkey.h"
#include "platform/linux/portal_paste_keys.h"
#include "platform/linux/wayland_frontmost_application.h"

#include "private_bus.h"
#include "testsupport/temp_dir.h"

#include "text_literal.h"

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace murmelo::linux_platform {
namespace {

using test_text::q;

// Compared with each message's interface to decide whether Settings offers the call.
const QString remoteDesktop = q("org.freedesktop.portal.RemoteDesktop");
const QString globalShortcuts = q("org.freedesktop.portal.GlobalShortcuts");

/// A stand-in for the desktop portal: the RemoteDesktop and GlobalShortcuts interfaces, answering every request by
/// its Response signal on the path the caller's handle_token names, the way the real portal does. It runs on a thread
/// of its own, because the backends read the interface versions with a blocking call on the test's thread. What it
/// was asked is recorded for the test; what it answers is set before the backend is made.
class FakePortal : public QDBusVirtualObject {
public:
    // The defaults offer both interfaces at RemoteDesktop version 2, grant the dialog and bind the
    // shortcut; tests change single fields to produce the failing cases.
    struct Settings {
        bool remoteDesktop = true;
        uint remoteDesktopVersion = 2;
        uint deviceTypes = 7;
        bool globalShortcuts = true;
        uint startResponse = 0; ///< what the user answers in the dialog
        uint grantedDevices = 1;
        uint bindResponse = 0;
        bool bindShortcuts = true; ///< whether the desktop binds the shortcut it was given
    };

    // seen() copies this whole, so the test thread reads a snapshot taken under the mutex.
    struct Seen {
        QStringList calls;                      ///< members in order
        QList<QVariantMap> selectDevices;       ///< the options of each SelectDevices
        int dialogs = 0;                        ///< Starts without a valid restore token
        int restored = 0;                       ///< Starts with one
        QList<std::pair<int, uint>> keys;       ///< keysym and state, in order
        QStringList keySessions;                ///< the session each key was posted to
        QStringList closed;                     ///< sessions closed by the client
        QStringList sessions;                   ///< sessions created, in order
        QList<portal::Shortcut> boundShortcuts; ///< what BindShortcuts was given
    };

    explicit FakePortal(Settings settings) : settings_(settings) {}

    // Copies under the lock, because handleMessage fills seen_ on the portal thread while tests
    // read it from their own thread.
    Seen seen() const {
        QMutexLocker lock(&mutex_);
        return seen_;
    }

    // Returns empty introspection data, so the object describes no interfaces to a caller that
    // asks.
    QString introspect(const QString&) const override { return {}; }

    // Returning true marks a message as handled. Every member is logged first, Get included.
    // Properties.Get and session Close are answered whatever the settings. A call on an interface
    // switched off in Settings gets UnknownInterface, keysym notifications get a plain reply, and
    // everything else goes through request().
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& constConnection) override {
        QDBusConnection connection = constConnection;
        QMutexLocker lock(&mutex_);
        const QString member = message.member();
        seen_.calls.append(member);
        if (message.interface() == q("org.freedesktop.DBus.Properties") && member == q("Get"))
            return property(message, connection);
        if (message.interface() == portal::sessionInterface && member == q("Close")) {
            seen_.closed.append(message.path());
            connection.send(message.createReply());
            return true;
        }
        bool offered = (message.interface() == remoteDesktop && settings_.remoteDesktop) ||
                       (message.interface() == globalShortcuts && settings_.globalShortcuts);
        if (!offered) {
            connection.send(message.createErrorReply(QDBusError::UnknownInterface, q("No such interface")));
            return true;
        }
        if (member == q("NotifyKeyboardKeysym")) {
            QList<QVariant> arguments = message.arguments();
            // Argument 0 names the session, and arguments 2 and 3 carry the keysym and its state,
            // in the order Seen::keys is compared.
            seen_.keySessions.append(arguments.value(0).value<QDBusObjectPath>().path());
            seen_.keys.append({arguments.value(2).toInt(), arguments.value(3).toUInt()});
            connection.send(message.createReply());
            return true;
        }
        return request(message, connection);
    }

private:
    // Only RemoteDesktop's version and AvailableDeviceTypes and GlobalShortcuts' version are
    // answered, each only when that interface is offered; GlobalShortcuts always reports version
    // 1. Values go back wrapped in a QDBusVariant, and any other property gets InvalidArgs.
    bool property(const QDBusMessage& message, QDBusConnection& connection) {
        QString interface = message.arguments().value(0).toString();
        QString name = message.arguments().value(1).toString();
        QVariant value;
        if (interface == remoteDesktop && settings_.remoteDesktop && name == q("version"))
            value = settings_.remoteDesktopVersion;
        if (interface == remoteDesktop && settings_.remoteDesktop && name == q("AvailableDeviceTypes"))
            value = settings_.deviceTypes;
        if (interface == globalShortcuts && settings_.globalShortcuts && name == q("version"))
            value = 1u;
        if (!value.isValid())
            connection.send(message.createErrorReply(QDBusError::InvalidArgs, q("No such property")));
        else
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
        return true;
    }

    // Builds the sender segment of request and session paths from the caller's unique name. The
    // first character is dropped and dots become underscores, so ":1.42" becomes "1_42".
    static QString senderPart(const QDBusMessage& message) {
        QString sender = message.service();
        sender.remove(0, 1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        return sender;
    }

    /// A method that answers through a Request: the handle now, the Response right after.
    bool request(const QDBusMessage& message, QDBusConnection& connection) {
        QList<QVariant> arguments = message.arguments();
        // The options map is the last argument of each call routed here, and its handle_token
        // becomes the final path segment of the handle.
        QVariantMap options = qdbus_cast<QVariantMap>(arguments.last());
        QString handle = portal::path + q("/request/") + senderPart(message) + QLatin1Char('/') +
                         options.value(q("handle_token")).toString();
        uint response = 0;
        QVariantMap results;
        const QString member = message.member();
        if (member == q("CreateSession")) {
            QString session = portal::path + q("/session/") + senderPart(message) + QLatin1Char('/') +
                              options.value(q("session_handle_token")).toString();
            seen_.sessions.append(session);
            // The real portal sends the handle as a string.
            results.insert(q("session_handle"), session);
        } else if (member == q("SelectDevices")) {
            seen_.selectDevices.append(options);
            // Kept until the following Start; a missing key reads as an empty string, which never
            // counts as a restore.
            pendingRestore_ = options.value(q("restore_token")).toString();
        } else if (member == q("Start")) {
            // A restore counts only when the offered token equals the last one issued. Clearing
            // issuedToken_ before deciding means a token restores once at most, and a refused
            // dialog leaves no token at all.
            bool valid = !pendingRestore_.isEmpty() && pendingRestore_ == issuedToken_;
            issuedToken_.clear(); // a token is good for one use
            if (valid) {
                ++seen_.restored;
            } else {
                ++seen_.dialogs;
                response = settings_.startResponse;
            }
            if (response == 0) {
                // A restore always grants mask 1, while a dialog grants grantedDevices. Each
                // success issues the next numbered token, so tests see token-1, then token-2.
                results.insert(q("devices"), valid ? 1u : settings_.grantedDevices);
                issuedToken_ = q("token-") + QString::number(++tokens_);
                results.insert(q("restore_token"), issuedToken_);
            }
        } else if (member == q("BindShortcuts")) {
            // Argument 1 carries the shortcut list. With bindShortcuts off, the Response lists
            // none, which plays a desktop that refuses the shortcut.
            seen_.boundShortcuts = qdbus_cast<QList<portal::Shortcut>>(arguments.value(1));
            response = settings_.bindResponse;
            QList<portal::Shortcut> bound;
            if (settings_.bindShortcuts)
                bound = seen_.boundShortcuts;
            results.insert(q("shortcuts"), QVariant::fromValue(bound));
        }
        // The reply carrying the handle goes out before the Response signal on that handle, so the
        // client learns the path before the answer arrives on it.
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(handle))));
        QDBusMessage signal = QDBusMessage::createSignal(handle, q("org.freedesktop.portal.Request"), q("Response"));
        signal << response << results;
        connection.send(signal);
        return true;
    }

    Settings settings_;
    mutable QMutex mutex_;
    Seen seen_;
    QString pendingRestore_;
    // The only token a later Start will accept; it is empty after any Start that issued none.
    QString issuedToken_;
    int tokens_ = 0;
};

/// A private bus with the stand-in portal on it, a connection for the backend under test, and a secure store.
class PortalTest : public ::testing::Test {
protected:
    testbus::PrivateBus bus;
    testsupport::TempDir dir;
    // FakePortal lives on this thread, so it can answer while the test thread sits in a blocking
    // call to it.
    QThread portalThread;
    std::unique_ptr<FakePortal> fake;
    QStringList connectionNames;
    // An unconnected placeholder until startPortal replaces it; TearDown touches it only when fake
    // exists.
    QDBusConnection portalBus{q("none")};

    void SetUp() override {
        if (!testbus::PrivateBus::installed())
            GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
        ASSERT_TRUE(bus.start()) << bus.error().toStdString();
        // Registers the portal's D-Bus types with Qt before any message carrying them, such as the
        // Shortcut list, is built or read.
        portal::registerTypes();
        portalThread.start();
    }

    // The object is unregistered while its connection still exists, and the connections are
    // dropped. The thread is stopped before fake is destroyed, so nothing is handled on it as it
    // goes away, and the bus goes last.
    void TearDown() override {
        if (fake)
            portalBus.unregisterObject(portal::path, QDBusConnection::UnregisterTree);
        for (const QString& name : connectionNames)
            QDBusConnection::disconnectFromBus(name);
        // Cleared because loop tests run TearDown themselves and the fixture runs it again after
        // the test, which then finds nothing to drop.
        connectionNames.clear();
        portalThread.quit();
        portalThread.wait();
        fake.reset();
        bus.stop();
    }

    QDBusConnection connect(const char* role) {
        // The count suffix keeps every name in a test distinct, so a second receiver never gets an
        // existing connection back.
        QString name = q("portal-test-") + q(role) + QString::number(connectionNames.size());
        connectionNames.append(name);
        QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), name);
        EXPECT_TRUE(connection.isConnected()) << role << ": " << connection.lastError().message().toStdString();
        return connection;
    }

    void startPortal(FakePortal::Settings settings = {}) {
        portalBus = connect("portal");
        fake = std::make_unique<FakePortal>(settings);
        fake->moveToThread(&portalThread);
        // From the stand-in's own thread, where QtDBus makes its helpers for it.
        bool registered = false;
        // Runs the registration on the portal thread and blocks until it is done, so registered is
        // set and the reference captures are still valid when it is read.
        QMetaObject::invokeMethod(
            fake.get(),
            [&] { registered = portalBus.registerVirtualObject(portal::path, fake.get(), QDBusConnection::SubPath); },
            Qt::BlockingQueuedConnection);
        ASSERT_TRUE(registered);
        // The service name is claimed only after the object is registered, so a client that finds
        // the name also finds the object.
        ASSERT_TRUE(portalBus.registerService(portal::service));
    }

    harbor::SecureStore store() { return harbor::SecureStore(dir / "secure-store"); }

    // The store answers in two levels; emptiness at either counts as no token and returns an empty
    // string.
    QString storedToken() {
        auto stored = store().read(PortalPasteKeys::restoreTokenService);
        if (!stored || !*stored)
            return {};
        return QString::fromStdString(std::string(harbor::asText(**stored)));
    }

    // Each instance gets a new receiver connection and a store over the same directory, so a later
    // instance reads what an earlier one saved.
    std::unique_ptr<PortalPasteKeys> pasteKeys() {
        return std::make_unique<PortalPasteKeys>(connect("receiver"), store());
    }

    /// Waits until the stand-in has seen `count` calls of `member`.
    bool waitForCalls(const char* member, int count = 1) {
        return QTest::qWaitFor([&] { return fake->seen().calls.count(q(member)) >= count; }, 20000);
    }

    /// Lets queued D-Bus traffic arrive, for checks that something did not happen.
    static void settle() { QTest::qWait(200); }

    void emitSignal(const QString& path, const QString& interface, const char* member, const QVariantList& arguments) {
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, q(member));
        signal.setArguments(arguments);
        ASSERT_TRUE(portalBus.send(signal));
    }
};

using Keys = QList<std::pair<int, uint>>;
// Pairs of keysym and state: the first key is pressed, the second is pressed and released, and
// then the first is released.
const Keys controlV{{0xffe3, 1}, {0x76, 1}, {0x76, 0}, {0xffe3, 0}};

// No session is made before requestTrust. The dialog must be asked for the keyboard only, with
// persistence and without a token, and the issued token must land in the store.
TEST_F(PortalTest, GrantingTheDialogTrustsAndPastesControlVThroughTheSession) {
    startPortal();
    auto keys = pasteKeys();
    EXPECT_TRUE(keys->available());
    EXPECT_TRUE(keys->unavailableReason().isEmpty());
    EXPECT_FALSE(keys->isTrusted());
    // While untrusted, postPaste refuses, and no key reaches the portal.
    EXPECT_FALSE(keys->postPaste());
    settle();
    EXPECT_TRUE(fake->seen().sessions.isEmpty()) << "no dialog before it is asked for";

    keys->requestTrust();
    ASSERT_TRUE(QTest::qWaitFor([&] { return keys->isTrusted(); }, 20000));
    FakePortal::Seen seen = fake->seen();
    EXPECT_EQ(seen.calls.filter(QRegularExpression(q("^(CreateSession|SelectDevices|Start)$"))),
              (QStringList{q("CreateSession"), q("SelectDevices"), q("Start")}));
    ASSERT_EQ(seen.selectDevices.size(), 1);
    EXPECT_EQ(seen.selectDevices[0].value(q("types")).toUInt(), 1u) << "the keyboard only";
    EXPECT_EQ(seen.selectDevices[0].value(q("persist_mode")).toUInt(), 2u);
    EXPECT_FALSE(seen.selectDevices[0].contains(q("restore_token")));
    EXPECT_EQ(seen.dialogs, 1);
    EXPECT_EQ(storedToken(), q("token-1"));

    EXPECT_TRUE(keys->postPaste());
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake->seen().keys.size() >= 4; }, 20000));
    seen = fake->seen();
    EXPECT_EQ(seen.keys, controlV);
    // All four keys go to the first session, the one the grant came from.
    EXPECT_EQ(seen.keySessions, QStringList(4, seen.sessions.value(0)));

    // Asking again while trusted shows no second dialog.
    keys->requestTrust();
    settle();
    EXPECT_EQ(fake->seen().sessions.size(), 1);
}

TEST_F(PortalTest, ADialogThatGrantsNoKeyboardLeavesItUntrusted) {
    struct Case {
        const char* name;
        uint response;
        uint devices;
    };
    // Responses 1 and 2 refuse the dialog, and the pointerOnly grant has no keyboard. Every case
    // must end untrusted, with its session closed and no token stored.
    for (Case c : {Case{"declined", 1, 1}, Case{"failed", 2, 1}, Case{"pointerOnly", 0, 2}}) {
        SCOPED_TRACE(c.name);
        FakePortal::Settings settings;
        settings.startResponse = c.response;
        settings.grantedDevices = c.devices;
        startPortal(settings);
        auto keys = pasteKeys();
        keys->requestTrust();
        ASSERT_TRUE(waitForCalls("Start"));
        // The session is given back once the answer is in.
        ASSERT_TRUE(QTest::qWaitFor([&] { return fake->seen().closed.size() == 1; }, 20000));
        EXPECT_EQ(fake->seen().closed, fake->seen().sessions);
        EXPECT_FALSE(keys->isTrusted());
        EXPECT_FALSE(keys->postPaste());
        EXPECT_TRUE(storedToken().isEmpty()) << "no grant to restore";
        settle();
        EXPECT_TRUE(fake->seen().keys.isEmpty());

        // The backend goes before its connection; then the bus and portal are rebuilt for the next
        // case.
        keys.reset();
        TearDown();
        SetUp();
    }
}

TEST_F(PortalTest, TheRestoreTokenBringsTheGrantBackAtTheNextLaunchWithoutADialog) {
    startPortal();
    {
        // first is destroyed at the end of this block, before next is made, like an application
        // quitting before the next launch.
        auto first = pasteKeys();
        first->requestTrust();
        ASSERT_TRUE(QTest::qWaitFor([&] { return first->isTrusted(); }, 20000));
    }
    ASSERT_EQ(storedToken(), q("token-1"));

    // The new instance restores from the stored token on its own. The portal therefore sees a
    // second SelectDevices carrying token-1 and counts a restore instead of a dialog.
    auto next = pasteKeys();
    ASSERT_TRUE(QTest::qWaitFor([&] { return next->isTrusted(); }, 20000)) << "restored without being asked";
    FakePortal::Seen seen = fake->seen();
    EXPECT_EQ(seen.dialogs, 1);
    EXPECT_EQ(seen.restored, 1);
    ASSERT_EQ(seen.selectDevices.size(), 2);
    EXPECT_EQ(seen.selectDevices[1].value(q("restore_token")).toString(), q("token-1"));
    EXPECT_EQ(storedToken(), q("token-2")) << "each start spends the token and hands out a new one";

    // The secure store keeps it from other users.
    auto status = std::filesystem::status(dir / "secure-store" /
                                          harbor::SecureStore::fileName(PortalPasteKeys::restoreTokenService));
    // Only the owner's read and write bits may be set on the token file.
    EXPECT_EQ(status.permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(PortalTest, ASessionTheDesktopClosesIsNoLongerTrustedNorRestored) {
    startPortal();
    auto keys = pasteKeys();
    keys->requestTrust();
    ASSERT_TRUE(QTest::qWaitFor([&] { return keys->isTrusted(); }, 20000));
    QString session = fake->seen().sessions.value(0);

    // Another session's end is not ours.
    emitSignal(portal::path + q("/session/other/x"), portal::sessionInterface, "Closed", {QVariantMap()});
    settle();
    EXPECT_TRUE(keys->isTrusted());

    emitSignal(session, portal::sessionInterface, "Closed", {QVariantMap()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !keys->isTrusted(); }, 20000));
    EXPECT_FALSE(keys->postPaste());
    // The token is removed from the store as well, so the session the desktop ended is not
    // restored later.
    EXPECT_TRUE(storedToken().isEmpty());

    // Asking again shows the dialog again.
    keys->requestTrust();
    ASSERT_TRUE(QTest::qWaitFor([&] { return keys->isTrusted(); }, 20000));
    EXPECT_EQ(fake->seen().dialogs, 2);
}

TEST_F(PortalTest, WithoutTheRemoteDesktopInterfacePastingIsUnavailable) {
    struct Case {
        const char* name;
        bool portal;
        bool remoteDesktop;
        uint deviceTypes;
    };
    // noPortal never starts FakePortal, so fake stays null and the session check is skipped;
    // noKeyboard offers RemoteDesktop with device types that lack the keyboard.
    for (Case c :
         {Case{"noPortal", false, false, 7}, Case{"noInterface", true, false, 7}, Case{"noKeyboard", true, true, 2}}) {
        SCOPED_TRACE(c.name);
        FakePortal::Settings settings;
        settings.remoteDesktop = c.remoteDesktop;
        settings.deviceTypes = c.deviceTypes;
        if (c.portal)
            startPortal(settings);
        auto keys = pasteKeys();
        EXPECT_FALSE(keys->available());
        EXPECT_FALSE(keys->unavailableReason().isEmpty());
        keys->requestTrust();
        settle();
        EXPECT_FALSE(keys->isTrusted());
        EXPECT_FALSE(keys->postPaste());
        if (fake) {
            EXPECT_TRUE(fake->seen().sessions.isEmpty());
        }
        keys.reset();
        TearDown();
        SetUp();
    }
}

// At RemoteDesktop version 1, SelectDevices must carry no persist_mode, yet trust is still
// granted.
TEST_F(PortalTest, AnOlderPortalIsAskedWithoutPersistence) {
    FakePortal::Settings settings;
    settings.remoteDesktopVersion = 1;
    startPortal(settings);
    auto keys = pasteKeys();
    keys->requestTrust();
    ASSERT_TRUE(QTest::qWaitFor([&] { return keys->isTrusted(); }, 20000));
    ASSERT_EQ(fake->seen().selectDevices.size(), 1);
    EXPECT_FALSE(fake->seen().selectDevices[0].contains(q("persist_mode")));
}

class PortalHotkeyTest : public PortalTest {
protected:
    int presses = 0;
    // Registration results the backend reports after registerHotkey has already returned.
    QList<Hotkey::Registration> later;

    std::unique_ptr<PortalHotkey> hotkey() {
        auto made = std::make_unique<PortalHotkey>(connect("receiver"));
        made->setRegistrationHandler([this](Hotkey::Registration registration) { later.append(registration); });
        return made;
    }

    void activate(const QString& session, const char* id) {
        emitSignal(portal::path, globalShortcuts, "Activated",
                   {QVariant::fromValue(QDBusObjectPath(session)), q(id), QVariant::fromValue(qulonglong(1234)),
                    QVariantMap()});
    }
};

TEST_F(PortalHotkeyTest, ABoundShortcutRunsTheActionOnEachActivation) {
    startPortal();
    auto shortcut = hotkey();
    ASSERT_TRUE(shortcut->available());
    // registerHotkey answers registered at once, while the bind is still pending. The portal then
    // receives one shortcut, dictate, with a preferred trigger and a description.
    EXPECT_EQ(shortcut->registerHotkey([this] { ++presses; }), Hotkey::Registration::registered);
    ASSERT_TRUE(waitForCalls("BindShortcuts"));
    FakePortal::Seen seen = fake->seen();
    ASSERT_EQ(seen.boundShortcuts.size(), 1);
    EXPECT_EQ(seen.boundShortcuts[0].id, q("dictate"));
    EXPECT_EQ(seen.boundShortcuts[0].properties.value(q("preferred_trigger")).toString(), q("CTRL+ALT+LOGO+d"));
    EXPECT_FALSE(seen.boundShortcuts[0].properties.value(q("description")).toString().isEmpty());
    QString session = seen.sessions.value(0);

    activate(session, "dictate");
    ASSERT_TRUE(QTest::qWaitFor([&] { return presses == 1; }, 20000));
    // Only dictate on our own session counts, so these two activations must not run the action.
    activate(session, "something-else");
    activate(portal::path + q("/session/other/x"), "dictate");
    activate(session, "dictate");
    ASSERT_TRUE(QTest::qWaitFor([&] { return presses == 2; }, 20000));
    settle();
    EXPECT_EQ(presses, 2) << "another shortcut or session's activation ran the action";
    EXPECT_TRUE(later.isEmpty()) << "a bind that worked changes nothing";

    // Unregistering closes exactly our session, and activations on it are ignored from then on.
    shortcut->unregisterHotkey();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake->seen().closed == QStringList{session}; }, 20000));
    activate(session, "dictate");
    settle();
    EXPECT_EQ(presses, 2);
}

TEST_F(PortalHotkeyTest, ABindThatFailsIsReportedLater) {
    struct Case {
        const char* name;
        uint response;
        bool binds;
        Hotkey::Registration expected;
    };
    // A dismissed or failed bind is later reported as unavailable, with a reason. A bind that
    // succeeds but binds nothing is reported as taken and leaves the reason empty. In no case does
    // an activation run the action.
    for (Case c : {Case{"dismissed", 1, true, Hotkey::Registration::unavailable},
                   Case{"failed", 2, true, Hotkey::Registration::unavailable},
                   Case{"boundNothing", 0, false, Hotkey::Registration::taken}}) {
        SCOPED_TRACE(c.name);
        FakePortal::Settings settings;
        settings.bindResponse = c.response;
        settings.bindShortcuts = c.binds;
        startPortal(settings);
        auto shortcut = hotkey();
        EXPECT_EQ(shortcut->registerHotkey([this] { ++presses; }), Hotkey::Registration::registered);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !later.isEmpty(); }, 20000));
        EXPECT_EQ(later, QList<Hotkey::Registration>{c.expected});
        EXPECT_EQ(shortcut->unavailableReason().isEmpty(), c.expected != Hotkey::Registration::unavailable);
        activate(fake->seen().sessions.value(0), "dictate");
        settle();
        EXPECT_EQ(presses, 0);
        shortcut.reset();
        later.clear();
        TearDown();
        SetUp();
    }
}

TEST_F(PortalHotkeyTest, ASessionTheDesktopClosesMakesTheShortcutUnavailable) {
    startPortal();
    auto shortcut = hotkey();
    shortcut->registerHotkey([this] { ++presses; });
    ASSERT_TRUE(waitForCalls("BindShortcuts"));
    QString session = fake->seen().sessions.value(0);
    // The desktop closing the session after the bind shows up as a later unavailable report.
    emitSignal(session, portal::sessionInterface, "Closed", {QVariantMap()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !later.isEmpty(); }, 20000));
    EXPECT_EQ(later, QList<Hotkey::Registration>{Hotkey::Registration::unavailable});
    EXPECT_FALSE(shortcut->unavailableReason().isEmpty());
    activate(session, "dictate");
    settle();
    EXPECT_EQ(presses, 0);
}

TEST_F(PortalHotkeyTest, WithoutTheInterfaceTheShortcutIsUnavailableAtOnce) {
    FakePortal::Settings settings;
    settings.globalShortcuts = false;
    startPortal(settings);
    auto shortcut = hotkey();
    EXPECT_FALSE(shortcut->available());
    // Without GlobalShortcuts, the answer comes straight from registerHotkey, no session is
    // created and the handler is never called.
    EXPECT_EQ(shortcut->registerHotkey([this] { ++presses; }), Hotkey::Registration::unavailable);
    EXPECT_FALSE(shortcut->unavailableReason().isEmpty());
    settle();
    EXPECT_TRUE(later.isEmpty()) << "the answer was given at once";
    EXPECT_TRUE(fake->seen().sessions.isEmpty());
}

TEST(ChooseInputRoutes, PortalWhereAWaylandSessionOffersItElseX11) {
    using R = InputRoute;
    struct Case {
        const char* sessionType;
        bool waylandDisplay;
        bool remoteDesktop;
        bool globalShortcuts;
        InputRoutes expected;
    };
    // Each route is portal only when the session counts as Wayland and that interface exists; the
    // first route follows RemoteDesktop and the second follows GlobalShortcuts. An x11 session
    // type overrides WAYLAND_DISPLAY, a wayland type is enough without it, and a tty or empty type
    // is decided by WAYLAND_DISPLAY.
    const Case cases[] = {
        {"x11", false, false, false, {R::x11, R::x11}},
        {"x11", true, true, true, {R::x11, R::x11}}, // a nested compositor in an X11 session
        {"wayland", true, true, true, {R::portal, R::portal}},
        {"wayland", false, true, true, {R::portal, R::portal}},
        {"wayland", true, true, false, {R::portal, R::x11}},
        {"wayland", true, false, true, {R::x11, R::portal}},
        {"wayland", true, false, false, {R::x11, R::x11}},
        {"tty", true, true, true, {R::portal, R::portal}}, // a compositor started from a console
        {"", true, true, false, {R::portal, R::x11}},
        {"", false, true, true, {R::x11, R::x11}},
    };
    for (const Case& c : cases) {
        bool wayland = isWaylandSession(q(c.sessionType), c.waylandDisplay);
        InputRoutes routes = chooseInputRoutes(wayland, c.remoteDesktop, c.globalShortcuts);
        // Compared with == inside EXPECT_TRUE, so the streamed text has to say which row failed.
        EXPECT_TRUE(routes == c.expected)
            << "session \"" << c.sessionType << "\" WAYLAND_DISPLAY " << c.waylandDisplay << " remote desktop "
            << c.remoteDesktop << " shortcuts " << c.globalShortcuts;
    }
}

TEST(WaylandFrontmostApplication, WithNoWindowOfOursFocusedSomeOtherApplicationIsInFront) {
    // The paste goes ahead for an unnamed application; only this process's own pid would stop it.
    auto front = WaylandFrontmostApplication().frontmostApplication();
    ASSERT_TRUE(front.has_value());
    // value_or(0) lets a missing pid pass as well; only this process's own pid fails.
    EXPECT_NE(front->processIdentifier.value_or(0), static_cast<qint64>(::getpid()));
    EXPECT_FALSE(front->localizedName.has_value());
}

} // namespace
} // namespace murmelo::linux_platform
