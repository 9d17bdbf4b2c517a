// The receiver's life: start-up in order, the pairing kept across launches, sleep and wake, the status line.

#include "engine/receiver.h"

#include "harbor/direct_codec.h"
#include "notes/notes_store.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_frontmost_application.h"
#include "platform/fake/fake_host_names.h"
#include "platform/fake/fake_hotkey.h"
#include "platform/fake/fake_login_item.h"
#include "platform/fake/fake_network_path_monitor.h"
#include "platform/fake/fake_paste_keys.h"
#include "platform/fake/fake_power_events.h"
#include "testsupport/temp_dir.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

namespace murmelo {
namespace {

// Stands in for the cloud connection and records what the receiver asks of it: each connect and
// stop as a line in `calls`, the relay of each connect, the handlers the receiver installs, how
// many network changes were passed on, and whether handlers were already set when connect ran.
// Tests play the connection's side by calling the stored handlers directly.
class RecordingCloudLink : public CloudLink {
public:
    // Each entry is "stop" or "connect " plus the first eight hex digits of the pairing key, so a
    // reset shows up as a connect with different digits. Tests clear the list before an action and
    // then compare it exactly.
    QStringList calls;
    /// The relay of each connect, in order.
    QStringList relays;
    // Whatever the receiver last installed; tests call onState, onMessage and onRequest on it as
    // if the connection had reported them.
    Handlers handlers;
    void setHandlers(Handlers given) override { handlers = std::move(given); }
    int networkChanges = 0;
    void networkChanged() override { ++networkChanges; }
    // Rewritten on every connect, so it tells about the latest connect. Only onMessage is checked
    // as the sign that handlers were in place.
    bool hadHandlersAtConnect = false;
    void connect(const ferry::Pairing& pairing) override {
        hadHandlersAtConnect = static_cast<bool>(handlers.onMessage);
        // Eight hex digits are enough to tell an old key from a new one in the list without
        // printing the whole key.
        calls.append(QStringLiteral("connect ") + QString::fromStdString(ferry::hex(pairing.key).substr(0, 8)));
        relays.append(QString::fromStdString(pairing.cloudURL));
    }
    void stop() override { calls.append(QStringLiteral("stop")); }
};

// Notes what start-up had done by the time the local API was started.
class RecordingLocalAPI : public LocalAPILink {
public:
    // Keeps a reference to the fixture's power fake; the fixture declares `power` before
    // `localAPI`, so the object already exists when this runs.
    explicit RecordingLocalAPI(const fake::FakePowerEvents& power) : power_(power) {}
    int starts = 0;
    bool observersBefore = false;
    void start() override {
        ++starts;
        // Takes a snapshot at the moment start() is called, so a test can check that sleep
        // observers were registered earlier in start-up.
        observersBefore = power_.observed();
    }

private:
    const fake::FakePowerEvents& power_;
};

// Each test gets a fresh temporary folder holding the settings file, the notes data and the secure
// store, plus fakes for every platform service. Members are built in declaration order, so `dir`
// exists before the settings and the store that live inside it. All receivers a test makes share
// these objects, which is how a second make() plays a relaunch.
class ReceiverTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // One INI file shared by the activity log and every receiver, so a setting stored by one
    // receiver is read by the next.
    QSettings settings{QString::fromStdString((dir / "settings.ini").string()), QSettings::IniFormat};
    ActivityLog log{settings};
    // Opened on the same data folder that make() gives the receiver; the receiver works in this
    // store's main context, so tests can look notes up here.
    std::unique_ptr<NotesStore> store =
        NotesStore::open(NotesStoreOptions{dir / "data", nullptr, harbor::Clock::now, std::chrono::milliseconds(2000)});
    fake::FakeClipboard clipboard;
    fake::FakePasteKeys pasteKeys;
    fake::FakeFrontmostApplication front;
    fake::FakeLoginItem loginItem;
    fake::FakeHostNames hostNames;
    fake::FakePowerEvents power;
    fake::FakeNetworkPathMonitor networkPath;
    RecordingCloudLink cloud;
    RecordingLocalAPI localAPI{power};
    /// The relay for the run, as MURMELO_CLOUD_URL gives it; a test that clears it leaves the choice to the settings.
    std::optional<QString> cloudURLOverride = QStringLiteral("https://relay.example.com/");

    // These names feed the first pairing: the computer name becomes its name and the local host
    // name its local URL.
    ReceiverTest() {
        hostNames.computer = QStringLiteral("Anna's Laptop");
        hostNames.localHost = QStringLiteral("annas-laptop");
    }

    // Builds a receiver on the fixture's folder, settings and secure store without starting it.
    // The recorders are set before returning, so start() reaches them instead of a real cloud
    // connection or local API. Calling make() again after destroying the last receiver models a
    // relaunch.
    std::unique_ptr<Receiver> make() {
        ReceiverConfig config;
        config.dataFolder = dir / "data";
        config.cloudURLOverride = cloudURLOverride;
        config.version = QStringLiteral("0.1.0");
        // Port 0 lets the system choose a free port for the listener, so tests never collide with
        // a running receiver or with each other.
        config.listener.port = 0;
        auto receiver = std::make_unique<Receiver>(
            config, ReceiverPlatform{clipboard, pasteKeys, front, loginItem, hostNames, power, networkPath}, log,
            settings, harbor::SecureStore(dir / "secure-store"), store->mainContext());
        receiver->setCloudLink(&cloud);
        receiver->setLocalAPI(&localAPI);
        return receiver;
    }

    // The log's event titles, oldest first, so a test can compare the order in which start-up
    // logged them.
    QStringList titles() const {
        QStringList result;
        for (const auto& event : log.events())
            result.prepend(event.title); // oldest first
        return result;
    }
};

// One receiver creates and stores the pairing; a second one on the same folder reads it back
// without writing again; a third, with the host names gone, keeps the key but takes the fallback
// names.
TEST_F(ReceiverTest, FirstLaunchCreatesThePairingLaterLaunchesKeepIt) {
    auto first = make();
    first->start();
    ASSERT_TRUE(first->pairing());
    EXPECT_EQ(first->pairing()->macName, "Anna's Laptop");
    // The local URL is expected to carry port 8765 even though the listener was given port 0 here.
    EXPECT_EQ(first->pairing()->localURL, "http://annas-laptop.local:8765");
    EXPECT_EQ(first->pairing()->cloudURL, "https://relay.example.com/");
    EXPECT_TRUE(first->pairing()->isValid());
    // Only the first three titles are compared, since later start-up steps may log more.
    EXPECT_EQ(titles().mid(0, 3),
              (QStringList{QStringLiteral("Created a new pairing code"), QStringLiteral("Murmelo started"),
                           QStringLiteral("Listening on local Wi\u2011Fi")}));
    EXPECT_EQ(log.events()[1].detail, QStringLiteral("Version 0.1.0"));
    EXPECT_EQ(first->local(), LocalState::listening());
    // One connect at start shows the cloud is on without any setting having been stored.
    EXPECT_EQ(cloud.calls.size(), 1) << "connects at start with the cloud on by default";
    EXPECT_EQ(localAPI.starts, 1);
    EXPECT_TRUE(localAPI.observersBefore) << "the local API starts after the sleep observers";
    // Kept so the later launches can be checked against the same key.
    harbor::Bytes key = first->pairing()->key;
    // Destroying the receiver before making the next one models quitting the app.
    first.reset();

    // The file in which the secure store keeps the pairing; its metadata is compared before and
    // after the second launch.
    auto storedFile = dir / "secure-store" / harbor::SecureStore::fileName(PairingStore::service);
    struct stat before {};
    ASSERT_EQ(::stat(storedFile.c_str(), &before), 0);
    auto second = make();
    second->start();
    EXPECT_EQ(second->pairing()->key, key);
    EXPECT_EQ(titles().count(QStringLiteral("Created a new pairing code")), 1);
    struct stat after {};
    ASSERT_EQ(::stat(storedFile.c_str(), &after), 0);
    // Comparing inodes as well as content catches a write that replaces the file with an identical
    // copy.
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged pairing is not written again";

    // Renamed: the names follow, the key stays.
    second.reset();
    // With no names from the host, the pairing is expected to fall back to "Computer" and
    // "computer.local".
    hostNames.computer = std::nullopt;
    hostNames.localHost = std::nullopt;
    auto renamed = make();
    renamed->start();
    EXPECT_EQ(renamed->pairing()->key, key);
    EXPECT_EQ(renamed->pairing()->macName, "Computer");
    EXPECT_EQ(renamed->pairing()->localURL, "http://computer.local:8765");
    // loadPairing() on a receiver that was never started reads what the renamed launch stored.
    EXPECT_EQ(make()->loadPairing()->macName, "Computer") << "and it was stored";
}

// A delivery journal that is not JSON stops start-up before a pairing, the listener, the cloud,
// the sleep observers or the local API come up, and the failure stays in force across sleep and
// wake.
TEST_F(ReceiverTest, AJournalThatCannotBeReadStopsStartUp) {
    std::filesystem::create_directories(dir / "data");
    // Written into the data folder before make(), so the receiver finds it on its first start.
    std::ofstream(dir / "data" / "delivery-journal.json") << "not a journal";
    auto receiver = make();
    receiver->start();
    EXPECT_EQ(receiver->local(), LocalState::failed(QStringLiteral("Couldn't open this computer's settings")));
    EXPECT_EQ(log.events().front().title, QStringLiteral("Startup failed"));
    // Which file, and what is wrong with it.
    QString detail = log.events().front().detail.value_or(QString());
    // The detail must carry the journal's full path so the user can find the file.
    EXPECT_TRUE(detail.contains(QString::fromStdString((dir / "data" / "delivery-journal.json").string())))
        << detail.toStdString();
    EXPECT_TRUE(detail.contains(QStringLiteral("cannot read JSON"))) << detail.toStdString();
    EXPECT_EQ(receiver->listener(), nullptr) << "no listener";
    EXPECT_FALSE(receiver->pairing());
    EXPECT_TRUE(cloud.calls.isEmpty());
    // Sleep observers were never registered, so sleep and wake below can only reach the receiver
    // through direct calls.
    EXPECT_FALSE(power.observed());
    EXPECT_EQ(localAPI.starts, 0) << "no local API";
    EXPECT_EQ(receiver->statusSummary().text, QStringLiteral("Can't receive on local Wi\u2011Fi"));
    EXPECT_FALSE(receiver->statusSummary().good);
    // Called directly because the observers are absent; the failed state must survive both.
    receiver->pauseForSleep();
    receiver->resumeAfterWake();
    EXPECT_EQ(receiver->local(), LocalState::failed(QStringLiteral("Couldn't open this computer's settings")));
}

// The first receiver stores a valid pairing; the test rewrites it with a key truncated to 16 bytes
// through the secure store itself, and the next start must refuse it and not listen.
TEST_F(ReceiverTest, AStoredKeyOfTheWrongLengthIsRefused) {
    auto first = make();
    first->start();
    ferry::Pairing stored = *first->pairing();
    first.reset();
    stored.key.resize(16);
    harbor::SecureStore secureStore(dir / "secure-store");
    // Written straight into the secure store, bypassing the receiver, just as a damaged or
    // hand-made entry would be.
    ASSERT_TRUE(secureStore.write(harbor::asBytes(*harbor::encodeJSON(stored)), PairingStore::service).ok());

    auto receiver = make();
    receiver->start();
    EXPECT_TRUE(receiver->local().isFailed());
    EXPECT_FALSE(receiver->pairing());
    EXPECT_EQ(receiver->listener(), nullptr) << "never listens with a key that opens nothing";
    QString detail = log.events().front().detail.value_or(QString());
    EXPECT_TRUE(detail.contains(
        QString::fromStdString((dir / "secure-store" / harbor::SecureStore::fileName(PairingStore::service)).string())))
        << detail.toStdString();
    // The detail is expected to say the length found and the length needed, 16 against 32.
    EXPECT_TRUE(detail.contains(QStringLiteral("16 bytes instead of 32"))) << detail.toStdString();
}

// A port held by another server makes the listener fail; the failure text must outlive cloud
// changes and a sleep and wake.
TEST_F(ReceiverTest, AListenerThatCouldNotStartKeepsSayingWhy) {
    QTcpServer taken;
    // The system picks a free port, which this server then keeps, so the receiver below is given a
    // port that is already taken.
    ASSERT_TRUE(taken.listen(QHostAddress::Any, 0));
    // Built by hand instead of with make() so the listener gets the taken port; unlike make(), it
    // sets neither recorder.
    auto receiver = [&] {
        ReceiverConfig config;
        config.dataFolder = dir / "data";
        config.cloudURLOverride = cloudURLOverride;
        config.listener.port = taken.serverPort();
        return std::make_unique<Receiver>(
            config, ReceiverPlatform{clipboard, pasteKeys, front, loginItem, hostNames, power, networkPath}, log,
            settings, harbor::SecureStore(dir / "secure-store"), store->mainContext());
    }();
    // Checked before start(): with nothing started, the summary is neither ready nor failed.
    EXPECT_EQ(receiver->statusSummary().text, QStringLiteral("Starting\u2026")) << "nothing is received yet";
    EXPECT_FALSE(receiver->statusSummary().good);
    receiver->start();
    ASSERT_TRUE(receiver->local().isFailed());
    LocalState failed = receiver->local();
    EXPECT_FALSE(failed.text.isEmpty());
    // Even with the cloud connected, the summary keeps naming the local failure.
    receiver->cloudStateChanged(CloudState::connected());
    EXPECT_EQ(receiver->statusSummary().text, QStringLiteral("Can't receive on local Wi\u2011Fi"));

    // While asleep the state is paused, like any receiver; the test then checks that wake brings
    // back the failure, not listening.
    power.sleep();
    EXPECT_EQ(receiver->local(), LocalState::paused());
    power.wake();
    EXPECT_EQ(receiver->local(), failed) << "a wake does not hide why nothing arrives";
    EXPECT_EQ(receiver->statusSummary().text, QStringLiteral("Can't receive on local Wi\u2011Fi"));
    EXPECT_FALSE(receiver->statusSummary().good);
}

// Runs twice on the same fixture, with the name announced and then not; the log is shared, so the
// warning count is 0 after the first run and 1 after the second. In the opposite order the
// announced run would also see 1.
TEST_F(ReceiverTest, SaysWhenNothingAnnouncesItsName) {
    for (bool announced : {true, false}) {
        hostNames.announced = announced;
        auto receiver = make();
        receiver->start();
        const QString title = QStringLiteral("Devices can't find this computer by name");
        EXPECT_EQ(titles().count(title), announced ? 0 : 1);
        if (!announced) {
            // events() is newest first and only one such event exists, so find_if finds the one
            // just logged.
            auto event = std::find_if(log.events().begin(), log.events().end(),
                                      [&](const ActivityEvent& e) { return e.title == title; });
            EXPECT_EQ(event->level, ActivityEvent::Level::warning);
            EXPECT_TRUE(event->detail.value_or(QString()).contains(QStringLiteral("annas-laptop.local")));
            EXPECT_TRUE(event->detail.value_or(QString()).contains(QStringLiteral("avahi-daemon")));
        }
    }
}

// Sleep pauses local receiving and stops the cloud connection, logging one event; wake resumes
// both and logs one event.
TEST_F(ReceiverTest, SleepAndWake) {
    auto receiver = make();
    receiver->start();
    // Cleared so only the calls made by sleep and wake are counted.
    cloud.calls.clear();
    power.screensSleep();
    power.sleep();
    EXPECT_FALSE(receiver->awake());
    EXPECT_EQ(receiver->local(), LocalState::paused());
    EXPECT_EQ(titles().count(QStringLiteral("Paused while the computer sleeps")), 1);
    // Sleep stops the cloud connection and does not reconnect until wake.
    EXPECT_EQ(cloud.calls, QStringList{QStringLiteral("stop")});
    EXPECT_EQ(receiver->statusSummary().text, QStringLiteral("Paused while the computer sleeps"));

    power.wake();
    power.screensWake();
    EXPECT_TRUE(receiver->awake());
    EXPECT_EQ(receiver->local(), LocalState::listening());
    EXPECT_EQ(titles().count(QStringLiteral("Resumed after sleep")), 1);
    // Two calls: the stop from sleep and the connect from wake.
    EXPECT_EQ(cloud.calls.size(), 2);
}

// Turning the cloud off stops the connection, is logged, shows in the summary, holds across a wake
// and is stored for the next receiver.
TEST_F(ReceiverTest, CloudSettingAndStatusSummary) {
    auto receiver = make();
    receiver->start();
    // Just after start the cloud has reported nothing yet, so it counts as reconnecting.
    EXPECT_EQ(receiver->statusSummary().text, QStringLiteral("Ready on local Wi\u2011Fi \u00b7 cloud reconnecting"));
    receiver->cloudStateChanged(CloudState::connected());
    EXPECT_EQ(receiver->statusSummary().text, QStringLiteral("Ready to receive"));
    EXPECT_TRUE(receiver->statusSummary().good);
    // Back in a waiting state, so turning the cloud off below is checked from a not-connected
    // state.
    receiver->cloudStateChanged(CloudState::waiting(QStringLiteral("Reconnecting in 2 s")));

    cloud.calls.clear();
    receiver->setCloudEnabled(false);
    EXPECT_EQ(cloud.calls, QStringList{QStringLiteral("stop")});
    EXPECT_EQ(log.events().front().title, QStringLiteral("Cloud backup turned off"));
    EXPECT_EQ(receiver->statusSummary().text, QStringLiteral("Ready on local Wi\u2011Fi only"));
    power.sleep();
    power.wake();
    // The first half looks for an exact "connect" entry, the second for any entry starting with
    // it; recorded connects always carry key digits, so the second half is the one that can catch
    // a reconnect.
    EXPECT_FALSE(cloud.calls.contains(QStringLiteral("connect")) ||
                 std::any_of(cloud.calls.begin(), cloud.calls.end(),
                             [](const QString& call) { return call.startsWith(QStringLiteral("connect")); }))
        << "stays off after wake";
    // A new receiver reads the setting from the shared settings file without being started.
    EXPECT_FALSE(make()->cloudEnabled()) << "the setting persists";
}

// A reset makes a new key, reconnects with it, stores it and logs it; when the secure store
// refuses the write, the old key stays in force.
TEST_F(ReceiverTest, ResettingThePairing) {
    auto receiver = make();
    receiver->start();
    harbor::Bytes old = receiver->pairing()->key;
    cloud.calls.clear();
    receiver->resetPairing();
    EXPECT_NE(receiver->pairing()->key, old);
    // The old connection is stopped before the new key connects, so the old key is never used
    // alongside the new one.
    ASSERT_EQ(cloud.calls.size(), 2);
    EXPECT_EQ(cloud.calls[0], QStringLiteral("stop"));
    EXPECT_TRUE(cloud.calls[1].startsWith(QStringLiteral("connect")));
    EXPECT_EQ(log.events().front().title, QStringLiteral("Pairing reset"));
    EXPECT_EQ(log.events().front().detail,
              QStringLiteral("Scan the new code on your phone. Old devices can no longer send."));
    // A fresh receiver reads the new key from the secure store.
    EXPECT_EQ(make()->loadPairing()->key, receiver->pairing()->key);

    // A store that refuses the write keeps the old pairing in force.
    ::chmod((dir / "secure-store").c_str(), 0755); // others may search it: the store refuses it
    harbor::Bytes current = receiver->pairing()->key;
    receiver->resetPairing();
    EXPECT_EQ(receiver->pairing()->key, current);
    EXPECT_EQ(log.events().front().title, QStringLiteral("Couldn't reset pairing"));
}

// The state shown follows what the login-item service reports: after a failed change it still
// reads enabled.
TEST_F(ReceiverTest, OpenAtLoginShowsWhatTheSystemSays) {
    auto receiver = make();
    receiver->start();
    receiver->setOpenAtLogin(true);
    EXPECT_TRUE(receiver->delivery()->loginItemEnabled());
    // From here the fake login item fails every change with this text, which is expected as the
    // event's detail.
    loginItem.failure = QStringLiteral("cannot write the autostart file");
    receiver->setOpenAtLogin(false);
    // Still enabled, because turning it off failed.
    EXPECT_TRUE(receiver->delivery()->loginItemEnabled());
    EXPECT_EQ(log.events().front().title, QStringLiteral("Couldn't change Open at Login"));
    EXPECT_EQ(log.events().front().detail, QStringLiteral("cannot write the autostart file"));
}

// The pairing as the secure store holds it, as the next start and "murmelo pairing export" read it.
std::string storedCloudURL(const std::filesystem::path& folder) {
    auto stored = harbor::SecureStore(folder).read(PairingStore::service);
    // The outer result is the read itself and the inner value is the stored entry; either one
    // missing gives the same marker.
    if (!stored || !*stored)
        return "(nothing stored)";
    auto pairing = harbor::decodeJSON<ferry::Pairing>(harbor::asText(**stored));
    return pairing ? pairing->cloudURL : "(unreadable)";
}

// Relay changes made from the window, from another process, by clearing, and while no receiver
// ran. Each real change moves the connection and the stored pairing but keeps the key; refused or
// repeated addresses change nothing.
TEST_F(ReceiverTest, ARelayChangeIsTakenUpAtOnce) {
    // Without the override, the relay comes from the settings file.
    cloudURLOverride.reset();
    ASSERT_TRUE(storeRelayAddress(settings, QStringLiteral("https://first.example.com/")));
    auto receiver = make();
    receiver->start();
    EXPECT_EQ(receiver->relay(),
              (RelayAddress{RelayAddress::Source::setting, QStringLiteral("https://first.example.com/")}));
    EXPECT_EQ(cloud.relays, QStringList{QStringLiteral("https://first.example.com/")});
    // A pairing that carries the relay it started with is no reason to show devices a new code.
    EXPECT_FALSE(receiver->devicesNeedNewCode()) << "starting is no change";
    harbor::Bytes key = receiver->pairing()->key;
    // Counts every pairingChanged emitted from here on.
    QSignalSpy pairingChanges(receiver.get(), &Receiver::pairingChanged);

    // From the window: the connection moves to the new relay, the pairing (kept and shown) carries it.
    cloud.calls.clear();
    ASSERT_TRUE(receiver->setRelayAddress(QStringLiteral("https://second.example.org/relay/")));
    ASSERT_EQ(cloud.calls.size(), 2);
    EXPECT_EQ(cloud.calls[0], QStringLiteral("stop")) << "the old relay's connection does not linger";
    EXPECT_EQ(cloud.relays.last(), QStringLiteral("https://second.example.org/relay/"));
    EXPECT_EQ(receiver->pairing()->cloudURL, "https://second.example.org/relay/");
    // The key stays, so devices keep their access; only the address in the code changes.
    EXPECT_EQ(receiver->pairing()->key, key) << "devices keep their access";
    EXPECT_EQ(storedCloudURL(dir / "secure-store"), "https://second.example.org/relay/");
    EXPECT_EQ(pairingChanges.count(), 1);
    // Devices still hold the old relay address, so they need the new code until it is shown.
    EXPECT_TRUE(receiver->devicesNeedNewCode());
    EXPECT_EQ(log.events().front().title, QStringLiteral("Relay address changed"));
    // Showing the code is what clears the flag.
    receiver->pairingCodeShown();
    EXPECT_FALSE(receiver->devicesNeedNewCode());

    // A broken rule changes nothing.
    cloud.calls.clear();
    auto refused = receiver->setRelayAddress(QStringLiteral("http://plain.example.com/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), QStringLiteral("the relay address is not an https:// address"));
    EXPECT_TRUE(cloud.calls.isEmpty());
    EXPECT_EQ(receiver->pairing()->cloudURL, "https://second.example.org/relay/");
    // The same address again is no change either.
    ASSERT_TRUE(receiver->setRelayAddress(QStringLiteral("https://second.example.org/relay/")));
    EXPECT_TRUE(cloud.calls.isEmpty());
    EXPECT_FALSE(receiver->devicesNeedNewCode());

    // From another process ("murmelo relay URL"), which then tells the running receiver to look.
    QSettings other(settings.fileName(), QSettings::IniFormat);
    ASSERT_TRUE(storeRelayAddress(other, QStringLiteral("https://third.example.net:8443/")));
    // The running receiver does not see the other process's write until told to reload it.
    receiver->reloadRelay();
    EXPECT_EQ(cloud.relays.last(), QStringLiteral("https://third.example.net:8443/"));
    EXPECT_EQ(receiver->pairing()->cloudURL, "https://third.example.net:8443/");
    EXPECT_TRUE(receiver->devicesNeedNewCode());

    // Cleared: the connection stops and stays stopped, whatever wakes it.
    cloud.calls.clear();
    // Clearing stops the connection without reconnecting; the pairing keeps the placeholder
    // address, which devices still accept.
    ASSERT_TRUE(receiver->clearRelayAddress());
    EXPECT_EQ(cloud.calls, QStringList{QStringLiteral("stop")});
    EXPECT_EQ(receiver->pairing()->cloudURL, placeholderCloudURL);
    EXPECT_TRUE(receiver->pairing()->isValid());
    EXPECT_EQ(log.events().front().title, QStringLiteral("Relay address removed"));
    // None of a sleep, a wake or turning the cloud on may dial while no relay is set.
    power.sleep();
    power.wake();
    receiver->setCloudEnabled(true);
    EXPECT_FALSE(std::any_of(cloud.calls.begin(), cloud.calls.end(),
                             [](const QString& call) { return call.startsWith(QStringLiteral("connect")); }));
    EXPECT_EQ(make()->loadPairing()->cloudURL, placeholderCloudURL) << "the next start agrees";

    // A reset shows a new code anyway: nothing is left to tell.
    ASSERT_TRUE(receiver->setRelayAddress(QStringLiteral("https://fourth.example.com/")));
    EXPECT_TRUE(receiver->devicesNeedNewCode());
    receiver->resetPairing();
    EXPECT_FALSE(receiver->devicesNeedNewCode());
    EXPECT_EQ(receiver->pairing()->cloudURL, "https://fourth.example.com/");

    // Changed while no receiver ran (from a terminal): the next start moves the pairing and says so too.
    receiver.reset();
    ASSERT_TRUE(storeRelayAddress(settings, QStringLiteral("https://fifth.example.com/")));
    auto next = make();
    next->start();
    EXPECT_EQ(next->pairing()->cloudURL, "https://fifth.example.com/");
    EXPECT_TRUE(next->devicesNeedNewCode());
    // Another start with the same setting changes nothing, so nothing asks for a new code.
    next.reset();
    auto again = make();
    again->start();
    EXPECT_FALSE(again->devicesNeedNewCode()) << "a start that changes nothing";
}

// With no relay the pairing carries the placeholder, local Wi-Fi still listens, the summary counts
// as good, and asking the device fails with a hint instead of dialling.
TEST_F(ReceiverTest, WithoutARelayNothingIsDialledAndTheLocalNetworkStillWorks) {
    cloudURLOverride.reset();
    auto receiver = make();
    receiver->start();
    EXPECT_FALSE(receiver->relay().isSet());
    EXPECT_TRUE(cloud.relays.isEmpty()) << "the placeholder is never dialled";
    EXPECT_EQ(receiver->local(), LocalState::listening());
    ASSERT_TRUE(receiver->pairing());
    EXPECT_EQ(receiver->pairing()->cloudURL, placeholderCloudURL);
    EXPECT_TRUE(receiver->pairing()->isValid()) << "devices still accept the code";
    EXPECT_EQ(receiver->statusSummary().text, QStringLiteral("Ready on local Wi\u2011Fi only"))
        << "nothing is reconnecting";
    EXPECT_TRUE(receiver->statusSummary().good);
    // A network change and turning the cloud on are the two things that could cause a dial;
    // neither may.
    networkPath.setPath(NetworkPath{NetworkPath::Status::satisfied, {NetworkPath::InterfaceType::wifi}});
    receiver->setCloudEnabled(true);
    EXPECT_TRUE(cloud.relays.isEmpty());

    // Without a relay the request fails at once and points to Settings.
    receiver->askWatchToDictate();
    EXPECT_EQ(receiver->requestStatus(), QStringLiteral("Needs a relay \u00b7 add it in Settings"));
    EXPECT_EQ(log.events().front().title, QStringLiteral("Couldn't ask device to dictate"));

    // A hand-edited address that breaks the rules is no relay either, and the user learns why.
    receiver.reset();
    // An address without a scheme is written straight into the settings file, as a hand edit
    // would; the next start ignores it and logs why.
    settings.setValue(QString::fromLatin1(cloudURLKey), QStringLiteral("relay.example.com"));
    receiver = make();
    receiver->start();
    EXPECT_FALSE(receiver->relay().isSet());
    EXPECT_TRUE(cloud.relays.isEmpty());
    EXPECT_TRUE(titles().contains(QStringLiteral("Relay address ignored")));
}

// An override in the config wins over a stored relay for the whole run: window changes are
// accepted but neither reconnect nor touch the pairing.
TEST_F(ReceiverTest, AnOverrideStaysInForceForTheRun) {
    cloudURLOverride = QStringLiteral("https://127.0.0.1:9443/");
    ASSERT_TRUE(storeRelayAddress(settings, QStringLiteral("https://stored.example.com/")));
    auto receiver = make();
    receiver->start();
    EXPECT_EQ(receiver->relay().source, RelayAddress::Source::override);
    EXPECT_EQ(receiver->pairing()->cloudURL, "https://127.0.0.1:9443/");
    cloud.calls.clear();
    // Both calls succeed, since they only change the stored setting, yet make no connection calls.
    ASSERT_TRUE(receiver->setRelayAddress(QStringLiteral("https://other.example.com/")));
    ASSERT_TRUE(receiver->clearRelayAddress());
    EXPECT_TRUE(cloud.calls.isEmpty());
    EXPECT_EQ(receiver->pairing()->cloudURL, "https://127.0.0.1:9443/");
    EXPECT_FALSE(receiver->devicesNeedNewCode());
}

// Start-up installs the cloud handlers before the first connect; network readings reach the cloud
// link; state and request reports reach the receiver, and reports after the receiver is gone do
// nothing.
TEST_F(ReceiverTest, StartUpWiresTheCloudBeforeConnectingAndPassesNetworkChangesOn) {
    auto receiver = make();
    receiver->start();
    EXPECT_TRUE(cloud.hadHandlersAtConnect) << "the handlers are in place before the first connect";
    ASSERT_TRUE(cloud.handlers.onState && cloud.handlers.onMessage && cloud.handlers.onRequest);
    int before = cloud.networkChanges;
    // The same path twice: each reading is passed on, not only changes.
    networkPath.setPath(NetworkPath{NetworkPath::Status::satisfied, {NetworkPath::InterfaceType::wifi}});
    networkPath.setPath(NetworkPath{NetworkPath::Status::satisfied, {NetworkPath::InterfaceType::wifi}});
    EXPECT_EQ(cloud.networkChanges, before + 2) << "every reading, changed or not";

    cloud.handlers.onState(CloudState::connected());
    EXPECT_EQ(receiver->cloud(), CloudState::connected());
    // A request report as the connection would deliver it.
    ferry::RemoteRequest request{"7d9f1c34-3a1e-4f7e-9a55-0e1d2c3b4a59", 1700000030000, "requested"};
    int reported = 0;
    // Counts each remoteRequestReported signal and checks it carries the request unchanged.
    QObject::connect(receiver.get(), &Receiver::remoteRequestReported, [&](const ferry::RemoteRequest& r) {
        EXPECT_EQ(r, request);
        ++reported;
    });
    cloud.handlers.onRequest(request);
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(receiver->remoteRequest(), request);

    // The connection may outlive the receiver: its reports then go nowhere.
    receiver.reset();
    cloud.handlers.onState(CloudState::off());
    EXPECT_FALSE(cloud.handlers.onMessage(QStringLiteral("x"), QByteArray("y")));
}

// Feeds cloud states one by one and checks which ones log an event: the first connect, the first
// loss after being connected or off, and a takeover; retries while still down stay quiet.
TEST_F(ReceiverTest, CloudStatesLogOnlyWhatTheUserNeedsToKnow) {
    auto receiver = make();
    receiver->start();
    const QString lost = QStringLiteral("Cloud connection lost");
    // Each step is a state, the title of the one event it adds or empty for none, and that event's
    // expected detail.
    struct Step {
        CloudState state;
        QString event; // the title of the one event it adds, or empty for none
        QString detail;
    } steps[] = {
        {CloudState::connecting(), {}, {}},
        {CloudState::waiting(QStringLiteral("Reconnecting in 2 s")), {}, {}}, // never connected: quiet
        {CloudState::connecting(), {}, {}},
        {CloudState::connected(), QStringLiteral("Connected to the cloud"), {}},
        {CloudState::waiting(QStringLiteral("Reconnecting in 2 s")), lost,
         QStringLiteral("Retrying automatically \u00b7 Reconnecting in 2 s")},
        {CloudState::connecting(), {}, {}},
        {CloudState::waiting(QStringLiteral("Reconnecting in 4 s")), {}, {}}, // still down: no stream of events
        {CloudState::waiting(QStringLiteral("Reconnecting in 8 s")), {}, {}},
        {CloudState::off(), {}, {}},
        {CloudState::waiting(QStringLiteral("Reconnecting in 2 s")), lost,
         QStringLiteral("Retrying automatically \u00b7 Reconnecting in 2 s")},
        {CloudState::connected(), QStringLiteral("Connected to the cloud"), {}},
        {CloudState::replaced(), QStringLiteral("Cloud connection taken over"),
         QStringLiteral("Another computer is using this pairing. Reset pairing on one of them.")},
    };
    // The log size before each step tells whether the step added an event.
    for (const Step& step : steps) {
        qsizetype before = log.events().size();
        cloud.handlers.onState(step.state);
        EXPECT_EQ(receiver->cloud(), step.state);
        if (step.event.isEmpty()) {
            EXPECT_EQ(log.events().size(), before) << step.state.text.toStdString();
            continue;
        }
        ASSERT_EQ(log.events().size(), before + 1) << step.event.toStdString();
        EXPECT_EQ(log.events().front().title, step.event);
        EXPECT_EQ(log.events().front().detail.value_or(QString()), step.detail);
        // Connecting is logged as a success, every other logged state as a warning.
        EXPECT_EQ(log.events().front().level, step.event == QStringLiteral("Connected to the cloud")
                                                  ? ActivityEvent::Level::success
                                                  : ActivityEvent::Level::warning);
    }
    // The last step was a takeover, which the summary still shows as reconnecting.
    EXPECT_EQ(receiver->statusSummary().text, QStringLiteral("Ready on local Wi\u2011Fi \u00b7 cloud reconnecting"));
}

// Cloud messages are opened with the pairing key, delivered once, answered with a receipt sealed
// with the same key, and refused with a warning when they do not open or name another dictation.
TEST_F(ReceiverTest, CloudMessagesAreOpenedCheckedDeliveredOnceAndAnswered) {
    auto receiver = make();
    receiver->start();
    const harbor::Bytes key = receiver->pairing()->key;
    // Milliseconds since 1970, used as the dictations' creation times.
    auto now = harbor::millisecondsSince1970(harbor::Clock::now());
    // Seals a dictation with any key, so a test can also send one sealed with a key the pairing
    // does not hold.
    auto sealed = [](const harbor::Dictation& dictation, const harbor::Bytes& sealingKey) {
        auto envelope = harbor::DirectCodec::seal(dictation, sealingKey, false).value();
        return QByteArray(reinterpret_cast<const char*>(envelope.data()), static_cast<qsizetype>(envelope.size()));
    };
    // Opens the receiver's answer as a receipt with the pairing key; no answer gives nullopt, as
    // does a receipt that fails to open.
    auto receiptOf = [&](const std::optional<QByteArray>& bytes) -> std::optional<harbor::DirectReceipt> {
        if (!bytes)
            return std::nullopt;
        harbor::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes->constData()),
                              static_cast<std::size_t>(bytes->size()));
        auto receipt = harbor::DirectCodec::open<harbor::DirectReceipt>(view, key, true);
        EXPECT_TRUE(receipt.ok()) << "sealed with the pairing key as an acknowledgement";
        return receipt.ok() ? std::optional(*receipt) : std::nullopt;
    };
    const QString ignoredTitle = QStringLiteral("Ignored a cloud message");
    // Counts the "ignored" events so each refused message can be checked to add exactly one.
    auto ignoredCount = [&] { return titles().count(ignoredTitle); };

    // Delivered once: the repeat answers the same outcome without a second effect.
    harbor::Dictation first("1B4E28BA-2FA1-11D2-883F-0016D3CCA427", "Buy milk", now, "Watch");
    // The second attempt is a repeat of the first: it must get the same "copied" receipt without
    // writing the clipboard again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto receipt = receiptOf(
            cloud.handlers.onMessage(QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"), sealed(first, key)));
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->id, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
        EXPECT_EQ(receipt->outcome, "copied");
    }
    EXPECT_EQ(clipboard.writes, QStringList{QStringLiteral("Buy milk")});
    EXPECT_EQ(titles().count(QStringLiteral("Received from Watch")), 1);
    EXPECT_TRUE(log.events().front().detail.value_or(QString()).startsWith(QStringLiteral("Cloud \u00b7 ")));

    // Too old to deliver: answered "uncertain" so that the sender stops waiting, and nothing happens here.
    harbor::Dictation stale("2c5f39cb-3fa1-11d2-883f-0016d3cca427", "Old news", now - 10 * 60 * 1000);
    auto staleReceipt =
        receiptOf(cloud.handlers.onMessage(QStringLiteral("2c5f39cb-3fa1-11d2-883f-0016d3cca427"), sealed(stale, key)));
    ASSERT_TRUE(staleReceipt);
    EXPECT_EQ(staleReceipt->outcome, "uncertain");
    EXPECT_EQ(clipboard.writes.size(), 1);
    // A stale message is answered, not ignored, so no warning is logged.
    EXPECT_EQ(ignoredCount(), 0);

    // Messages that do not open with this pairing, or that name another dictation: one warning each, no receipt.
    harbor::Dictation lowerInside("3d6a4adc-4fa1-11d2-883f-0016d3cca427", "Hello", now);
    harbor::Dictation upperInside = lowerInside;
    upperInside.id = "3D6A4ADC-4FA1-11D2-883F-0016D3CCA427";
    // Each case is one way a message fails: a key other than the pairing's, bytes that are no
    // envelope, an outer id that differs from the one inside, and an upper-case id inside.
    struct Case {
        const char* name;
        QString id;
        QByteArray payload;
    } rejected[] = {
        {"another key", QStringLiteral("3d6a4adc-4fa1-11d2-883f-0016d3cca427"),
         sealed(lowerInside, ferry::Pairing::generateKey())},
        {"not an envelope", QStringLiteral("3d6a4adc-4fa1-11d2-883f-0016d3cca427"), QByteArray("short")},
        {"another id", QStringLiteral("4e7b5bed-5fa1-11d2-883f-0016d3cca427"), sealed(lowerInside, key)},
        {"upper-case id inside the envelope", QStringLiteral("3d6a4adc-4fa1-11d2-883f-0016d3cca427"),
         sealed(upperInside, key)},
    };
    // Every refusal gives no receipt and exactly one warning with the same detail, whatever the
    // cause.
    for (const Case& c : rejected) {
        int before = ignoredCount();
        EXPECT_FALSE(cloud.handlers.onMessage(c.id, c.payload)) << c.name;
        EXPECT_EQ(ignoredCount(), before + 1) << c.name;
        EXPECT_EQ(log.events().front().level, ActivityEvent::Level::warning);
        EXPECT_EQ(log.events().front().detail, QStringLiteral("Couldn't unlock it with this computer's pairing"));
    }
    EXPECT_EQ(clipboard.writes.size(), 1) << "none of them delivered";
    // The message id is compared in lower case: upper case outside, lower case inside is accepted.
    auto accepted = receiptOf(
        cloud.handlers.onMessage(QStringLiteral("3D6A4ADC-4FA1-11D2-883F-0016D3CCA427"), sealed(lowerInside, key)));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->outcome, "copied");
}

// A U+FEFF is a character of the dictation like any other, also in front: nothing between the sealed request and
// the clipboard or the note may take it for a byte-order mark, nor a text of only U+FEFF for an empty one.
TEST_F(ReceiverTest, TheTextReachesTheClipboardAndTheNoteVerbatimWhicheverWayItCame) {
    // The same texts are sent over local Wi-Fi and over the cloud; each must arrive unchanged on
    // the clipboard and in the stored note.
    auto receiver = make();
    receiver->start();
    // The local route needs the listener's port, so start-up must have made one.
    ASSERT_TRUE(receiver->listener());
    const harbor::Bytes key = receiver->pairing()->key;
    // Seals with the pairing key, as a paired device would.
    auto sealed = [&](const harbor::Dictation& dictation) {
        auto envelope = harbor::DirectCodec::seal(dictation, key, false).value();
        return QByteArray(reinterpret_cast<const char*>(envelope.data()), static_cast<qsizetype>(envelope.size()));
    };
    // Opens a receipt and gives its outcome, or a marker when it does not open.
    auto outcomeOf = [&](const QByteArray& receipt) {
        harbor::ByteView view(reinterpret_cast<const std::uint8_t*>(receipt.constData()),
                              static_cast<std::size_t>(receipt.size()));
        auto opened = harbor::DirectCodec::open<harbor::DirectReceipt>(view, key, true);
        return opened.ok() ? opened->outcome : std::string("(no receipt)");
    };
    // Posts the sealed dictation to the local listener over a raw TCP socket, reads until the
    // server closes the connection, checks for a 200 reply and opens the body after the header
    // block as a receipt.
    auto overLocalWiFi = [&](const harbor::Dictation& dictation) {
        QByteArray body = sealed(dictation);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, receiver->listener()->port());
        EXPECT_TRUE(socket.waitForConnected(5000)) << socket.errorString().toStdString();
        // Only Content-Length is sent; the body is the sealed envelope.
        socket.write("POST /v2/dictate HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
                     body);
        QByteArray received;
        (void)QTest::qWaitFor(
            [&] {
                received += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            5000);
        // Anything that arrived together with the close is read after the loop.
        received += socket.readAll();
        qsizetype end = received.indexOf("\r\n\r\n");
        EXPECT_TRUE(received.startsWith("HTTP/1.1 200 ")) << received.left(end).toStdString();
        // The body starts four bytes after the blank line: for "HTTP/1.1 200 OK\r\n\r\nR", indexOf
        // gives 15 and mid(19) gives "R".
        return end < 0 ? std::string("(no reply)") : outcomeOf(received.mid(end + 4));
    };
    // The message id is the dictation's own id, as a correct sender would give it.
    auto overTheCloud = [&](const harbor::Dictation& dictation) {
        auto receipt = cloud.handlers.onMessage(QString::fromStdString(dictation.id), sealed(dictation));
        return receipt ? outcomeOf(*receipt) : std::string("(no receipt)");
    };

    // Each case is a raw UTF-8 text as sealed and the QString expected after delivery.
    struct Case {
        const char* name;
        const char* wire; // the text's UTF-8, as sealed by the sender
        QString expected;
    };
    const Case cases[] = {
        {"leading U+FEFF", "\xEF\xBB\xBFhello", QStringLiteral("\uFEFFhello")},
        {"only U+FEFF", "\xEF\xBB\xBF", QStringLiteral("\uFEFF")},
        {"trailing U+FEFF", "a\xEF\xBB\xBF", QStringLiteral("a\uFEFF")},
        {"two in front", "\xEF\xBB\xBF\xEF\xBB\xBFx", QStringLiteral("\uFEFF\uFEFFx")},
    };
    struct Route {
        const char* name;
        std::function<std::string(const harbor::Dictation&)> send;
    };
    // Both routes run for every case, so a difference between them shows as a failing trace.
    const Route routes[] = {{"local Wi-Fi", overLocalWiFi}, {"cloud", overTheCloud}};
    qsizetype delivered = 0;
    for (const Case& c : cases) {
        for (const Route& route : routes) {
            SCOPED_TRACE(std::string(c.name) + " over " + route.name);
            // A fresh id for every send, so no send counts as a repeat of an earlier one.
            QUuid id = QUuid::createUuid();
            harbor::Dictation dictation(id.toString(QUuid::WithoutBraces).toStdString(), c.wire,
                                        harbor::millisecondsSince1970(harbor::Clock::now()), "Watch");
            ASSERT_EQ(route.send(dictation), "copied");
            ASSERT_FALSE(clipboard.writes.isEmpty());
            EXPECT_EQ(clipboard.writes.back(), c.expected);
            // The note is looked up by the dictation's id in the store's main context.
            NotePtr note = store->mainContext().findNote(id);
            ASSERT_TRUE(note);
            EXPECT_EQ(note->text(), c.expected);
            ++delivered;
        }
    }
    // Every send wrote the clipboard exactly once.
    EXPECT_EQ(clipboard.writes.size(), delivered);
}

} // namespace
} // namespace murmelo

namespace murmelo {
namespace {

// The relay's request endpoint as the receiver's worker thread meets it: each call is recorded and answered with
// the next of `answers` (a request expiring `expiresIn` from now, a status, or a transport failure).
class FakeRequestEndpoint {
public:
    // What a call gets: a transport failure, a non-200 status, or a new request expiring
    // `expiresIn` from now.
    struct Answer {
        std::int64_t status = 200;
        std::chrono::milliseconds expiresIn{30000};
        bool unreachable = false;
    };

    // send() runs on the receiver's worker thread while the test reads `calls`; the mutex guards
    // both vectors.
    std::mutex mutex;
    std::vector<Answer> answers;
    std::vector<ferry::HTTPRequest> calls;

    // The returned function points at this endpoint, so the endpoint must outlive every receiver
    // given it.
    ferry::Send send() {
        return [this](const ferry::HTTPRequest& request, double,
                      std::stop_token) -> harbor::Result<ferry::HTTPResponse, ferry::Error> {
            std::lock_guard lock(mutex);
            calls.push_back(request);
            // Call n gets answers[n - 1], and calls past the end reuse the last answer: with two
            // answers the third call gets answers[1]. With no answers every call gets a default
            // 200 with a 30 s expiry.
            Answer answer = answers.empty() ? Answer() : answers[std::min(calls.size(), answers.size()) - 1];
            if (answer.unreachable)
                return harbor::fail(
                    ferry::Error(ferry::TransportError{ferry::URLError::cannotConnectToHost, "refused"}));
            // A refusal carries an error body with the chosen status.
            if (answer.status != 200)
                return ferry::HTTPResponse{harbor::toBytes(R"({"error":"nope"})"), answer.status};
            // A negative `expiresIn` makes a request that has already expired when it is created.
            double expiresAt =
                harbor::millisecondsSince1970(harbor::Clock::now()) + static_cast<double>(answer.expiresIn.count());
            // The id's last digit is the call count modulo ten, so consecutive calls get different
            // ids.
            ferry::RemoteRequest created{"7d9f1c34-3a1e-4f7e-9a55-0e1d2c3b4a5" + std::to_string(calls.size() % 10),
                                         expiresAt, "requested"};
            return ferry::HTTPResponse{harbor::toBytes(harbor::encodeJSON(created).value()), 200};
        };
    }

    // Locked because the worker thread may still be appending.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// Adds a scripted request endpoint and a fake shortcut to the receiver fixture.
class AskTheWatchTest : public ReceiverTest {
protected:
    FakeRequestEndpoint relay;
    fake::FakeHotkey hotkey;

    // Installs the endpoint and the shortcut before start(), so start-up registers this shortcut;
    // a test can leave the cloud unconnected.
    std::unique_ptr<Receiver> started(bool connected = true) {
        auto receiver = make();
        receiver->setCloudSend(relay.send());
        receiver->setHotkey(&hotkey);
        receiver->start();
        if (connected)
            cloud.handlers.onState(CloudState::connected());
        return receiver;
    }
};

// Asking shows "Asking" at once, "Open…" once the relay answers, and "Request expired" when the
// 150 ms expiry passes; the one POST goes to the pairing's installation path with its bearer
// token.
TEST_F(AskTheWatchTest, ARequestGoesFromAskingToOpenToExpired) {
    relay.answers = {{.expiresIn = std::chrono::milliseconds(150)}};
    auto receiver = started();
    EXPECT_EQ(receiver->requestStatus(), QStringLiteral("Ready"));
    QStringList seen;
    // Records every status the signal reports, in order.
    QObject::connect(receiver.get(), &Receiver::requestStatusChanged, [&] { seen.append(receiver->requestStatus()); });

    receiver->askWatchToDictate();
    EXPECT_EQ(receiver->requestStatus(), QStringLiteral("Asking your device\u2026"))
        << "at once, before the relay answers";
    // Waits for the expiry, since the status only changes when the receiver's timer runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver->requestStatus() == QStringLiteral("Request expired"); }, 10000))
        << receiver->requestStatus().toStdString();
    EXPECT_EQ(seen, (QStringList{QStringLiteral("Asking your device\u2026"),
                                 QStringLiteral("Open Murmelo on your device \u00b7 30 s"),
                                 QStringLiteral("Request expired")}));
    ASSERT_EQ(relay.count(), 1u);
    const ferry::HTTPRequest& call = relay.calls[0];
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.url, "https://relay.example.com/v1/" + receiver->pairing()->installationID() + "/requests");
    EXPECT_EQ(call.header("Authorization"), "Bearer " + receiver->pairing()->authToken());
    EXPECT_EQ(titles().filter(QStringLiteral("Asked device to start dictation")).size(), 1);
}

// One case per outcome: not connected, the relay unreachable, the relay refusing, a request
// already expired when created, and one accepted while open. Each gets its final status, its last
// logged title and the number of relay calls.
TEST_F(AskTheWatchTest, WhatTheRelayAndTheCloudStateMakeOfIt) {
    struct Case {
        const char* name;
        bool connected;
        FakeRequestEndpoint::Answer answer;
        bool accepted; // the relay reports the request accepted while it is open
        const char* status;
        const char* lastEvent;
        std::size_t calls;
    };
    const std::vector<Case> cases{
        {"not connected", false, {}, false, "Needs the cloud connection", "Couldn't ask device to dictate", 0},
        {"relay unreachable",
         true,
         {.unreachable = true},
         false,
         "Couldn't reach the cloud",
         "Request to device failed",
         1},
        {"relay refuses", true, {.status = 503}, false, "Couldn't reach the cloud", "Request to device failed", 1},
        {"expired at creation",
         true,
         {.expiresIn = std::chrono::milliseconds(-5000)},
         false,
         "Request expired",
         "Asked device to start dictation",
         1},
        {"accepted",
         true,
         {.expiresIn = std::chrono::milliseconds(300)},
         true,
         "Accepted \u00b7 finish dictating on your device",
         "Asked device to start dictation",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, since the fixture's endpoint is shared by every case.
        relay.answers = {c.answer};
        relay.calls.clear();
        auto receiver = started(c.connected);
        // Reports connecting so the cloud is not connected when the device is asked.
        if (!c.connected)
            cloud.handlers.onState(CloudState::connecting());
        receiver->askWatchToDictate();
        if (c.accepted) {
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return receiver->requestStatus().startsWith(QStringLiteral("Open")); }, 10000));
            // An accepted report with another id is enough to show the request accepted.
            cloud.handlers.onRequest(ferry::RemoteRequest{"another-id", 0, "accepted"});
            // Past the expiry the acceptance stays.
            QTest::qWait(600);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return receiver->requestStatus() == QString::fromUtf8(c.status); }, 10000))
            << receiver->requestStatus().toStdString();
        EXPECT_EQ(relay.count(), c.calls);
        EXPECT_EQ(log.events().front().title, QString::fromUtf8(c.lastEvent));
        if (std::string(c.name) == "not connected") {
            EXPECT_EQ(log.events().front().detail, QStringLiteral("Cloud isn't connected"));
        }
    }
}

// Request reports other than an exact "accepted" leave the status at Ready, and a receiver with no
// pairing ignores asking altogether without logging.
TEST_F(AskTheWatchTest, OtherRequestStatesAndNoPairingChangeNothing) {
    auto receiver = started();
    // Case matters: "Accepted" with a capital letter counts as unknown, like the empty state.
    for (const char* state : {"requested", "expired", "Accepted", ""})
        cloud.handlers.onRequest(ferry::RemoteRequest{"id", 0, state});
    EXPECT_EQ(receiver->requestStatus(), QStringLiteral("Ready"));

    // A receiver whose start-up failed has no pairing: asking does nothing at all.
    std::ofstream(dir / "data" / "delivery-journal.json") << "not json";
    auto broken = make();
    broken->setCloudSend(relay.send());
    broken->start();
    ASSERT_FALSE(broken->pairing());
    std::size_t events = log.events().size();
    broken->askWatchToDictate();
    EXPECT_EQ(broken->requestStatus(), QStringLiteral("Ready"));
    EXPECT_EQ(log.events().size(), events);
}

// Two asks in a row each call the relay; the second one's failure replaces the first one's "Open…"
// status, and the first request's expiry leaves it alone.
TEST_F(AskTheWatchTest, EachPressMakesItsOwnRequestAndTheNewestStatusWins) {
    // The first call gets a request expiring in 400 ms, the second a 500.
    relay.answers = {{.expiresIn = std::chrono::milliseconds(400)}, {.status = 500}};
    auto receiver = started();
    receiver->askWatchToDictate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver->requestStatus().startsWith(QStringLiteral("Open")); }, 10000));
    receiver->askWatchToDictate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver->requestStatus() == QStringLiteral("Couldn't reach the cloud"); },
                                10000));
    // The first request's expiry passes later: only an "Open…" status turns into "Request expired".
    QTest::qWait(600);
    EXPECT_EQ(relay.count(), 2u);
    EXPECT_EQ(receiver->requestStatus(), QStringLiteral("Couldn't reach the cloud"));
}

// The registered shortcut asks the device just like the button; a shortcut the desktop reports
// taken or unavailable is logged, and pressing it then asks nothing.
TEST_F(AskTheWatchTest, TheHotkeyAsksAndATakenOrMissingOneIsReported) {
    relay.answers = {{.expiresIn = std::chrono::milliseconds(30000)}};
    auto receiver = started();
    EXPECT_TRUE(receiver->hotkeyAvailable());
    EXPECT_EQ(hotkey.registrations, 1);
    hotkey.press();
    EXPECT_EQ(receiver->requestStatus(), QStringLiteral("Asking your device\u2026"));
    // The relay call happens on the worker thread, so the test waits for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.count() == 1; }, 10000));

    struct Case {
        Hotkey::Registration answer;
        const char* event;
    };
    // A new receiver for each registration answer, using the same fake shortcut as the first.
    for (Case c : {Case{Hotkey::Registration::taken, "Shortcut Ctrl+Alt+Super+D is used by another app"},
                   Case{Hotkey::Registration::unavailable, "Shortcut Ctrl+Alt+Super+D is unavailable"}}) {
        hotkey.answer = c.answer;
        auto other = started();
        EXPECT_FALSE(other->hotkeyAvailable());
        EXPECT_TRUE(titles().contains(QString::fromUtf8(c.event)));
        hotkey.press();
        // The status stays Ready, so nothing was asked.
        EXPECT_EQ(other->requestStatus(), QStringLiteral("Ready"));
    }
}

/// A shortcut whose desktop answers after registerHotkey returned, as the desktop portal does.
class LaterAnsweringHotkey : public fake::FakeHotkey {
public:
    RegistrationHandler handler;
    QString reason;

    void setRegistrationHandler(RegistrationHandler registrationHandler) override {
        handler = std::move(registrationHandler);
    }
    QString unavailableReason() override { return reason; }
};

// The receiver counts the shortcut as available until the desktop answers; a later answer replaces
// that state, logs it with the backend's reason, and is ignored once the receiver is gone.
TEST_F(AskTheWatchTest, TheDesktopsLaterAnswerOnTheShortcutReplacesTheFirst) {
    LaterAnsweringHotkey later;
    auto receiver = make();
    receiver->setHotkey(&later);
    receiver->start();
    ASSERT_TRUE(later.handler);
    EXPECT_TRUE(receiver->hotkeyAvailable());
    EXPECT_TRUE(receiver->hotkeyUnavailableReason().isEmpty());

    int changes = 0;
    QObject::connect(receiver.get(), &Receiver::hotkeyAvailableChanged, [&] { ++changes; });
    later.reason = QStringLiteral("The shortcut was turned down in the desktop's dialog.");
    // The late answer arrives only now, well after start().
    later.handler(Hotkey::Registration::unavailable);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(receiver->hotkeyAvailable());
    EXPECT_EQ(receiver->hotkeyUnavailableReason(), later.reason);
    EXPECT_EQ(log.events().front().title, QStringLiteral("Shortcut Ctrl+Alt+Super+D is unavailable"));
    EXPECT_EQ(log.events().front().detail, later.reason) << "the backend's reason, not the X11 one";

    // For taken no reason is kept, since the title already says why.
    later.handler(Hotkey::Registration::taken);
    EXPECT_FALSE(receiver->hotkeyAvailable());
    EXPECT_TRUE(receiver->hotkeyUnavailableReason().isEmpty()) << "taken says why by itself";
    EXPECT_EQ(log.events().front().title, QStringLiteral("Shortcut Ctrl+Alt+Super+D is used by another app"));

    // Once the receiver is gone, a late answer goes nowhere.
    auto handler = later.handler;
    receiver.reset();
    handler(Hotkey::Registration::registered);
}

// Destroying the receiver while a relay call is still in progress must cancel the call and return.
TEST_F(AskTheWatchTest, ARequestOnItsWayDoesNotHoldUpTheReceiversEnd) {
    std::atomic<bool> entered = false;
    auto receiver = make();
    // A send that only returns once its stop token is set, so it can never finish by itself.
    receiver->setCloudSend([&](const ferry::HTTPRequest&, double,
                               std::stop_token stop) -> harbor::Result<ferry::HTTPResponse, ferry::Error> {
        entered = true;
        while (!stop.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return harbor::fail(ferry::Error(ferry::TransportError{ferry::URLError::cancelled, "cancelled"}));
    });
    receiver->start();
    cloud.handlers.onState(CloudState::connected());
    receiver->askWatchToDictate();
    // Waits until the call is under way on the worker thread before destroying the receiver.
    ASSERT_TRUE(QTest::qWaitFor([&] { return entered.load(); }, 10000));
    receiver.reset(); // cancels the call and waits for its thread
    QTest::qWait(50); // nothing queued for the receiver may run now
}

} // namespace
} // namespace murmelo
