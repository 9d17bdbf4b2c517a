#pragma once

// The desktop's engine as one long-lived object: the pairing, the local listener, the delivery step, the
// network status, sleep and wake, open at login, and the one-line status the window and the tray show.
// Everything runs on the main thread. The cloud connection, the hotkey and the local API attach through the
// seams below; without them the receiver works on the local network alone.

#include "activity/activity_log.h"
#include "engine/cloud_link.h"
#include "engine/delivery.h"
#include "engine/local_listener.h"
#include "engine/local_state.h"
#include "engine/network_status.h"
#include "engine/pairing_store.h"
#include "engine/relay_address.h"
#include "ferry/cloud_client.h"
#include "ferry/http.h"
#include "ferry/pairing.h"
#include "harbor/delivery_journal.h"
#include "harbor/secure_store.h"
#include "notes/notes_context.h"
#include "platform/clipboard.h"
#include "platform/frontmost_application.h"
#include "platform/host_names.h"
#include "platform/hotkey.h"
#include "platform/login_item.h"
#include "platform/network_path.h"
#include "platform/paste_keys.h"
#include "platform/power_events.h"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace murmelo {

/// The loopback API for launchers and scripts. Set by whoever wires it in; absent, start-up goes on without it.
class LocalAPILink {
public:
    virtual ~LocalAPILink() = default;
    /// Once, from start-up.
    virtual void start() = 0;
};

struct ReceiverConfig {
    /// The receiver's data folder, which holds the journal ($XDG_DATA_HOME/murmelo); made at start-up if missing.
    std::filesystem::path dataFolder;
    /// The relay for this run, whatever the settings say (MURMELO_CLOUD_URL); must keep the pairing's rules.
    std::optional<QString> cloudURLOverride;
    /// The relay built in by the packager, used while the settings name none; a placeholder counts as none.
    std::optional<QString> builtInCloudURL;
    /// Shown in the start-up event.
    QString version;
    QStringList arguments;
    LocalListenerConfig listener;
    std::chrono::milliseconds catchUpInterval{30000};
    std::chrono::milliseconds permissionsInterval{2000};
    /// How long after a delivery its note is saved (see Delivery::setNoteSaveDelay).
    std::chrono::milliseconds noteSaveDelay{0};
};

/// The desktop services the receiver uses; all must outlive it.
struct ReceiverPlatform {
    Clipboard& clipboard;
    PasteKeys& pasteKeys;
    FrontmostApplication& frontmostApplication;
    LoginItem& loginItem;
    HostNames& hostNames;
    PowerEvents& powerEvents;
    NetworkPathMonitor& networkPath;
};

class Receiver : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool awake READ awake NOTIFY awakeChanged)
    Q_PROPERTY(bool cloudEnabled READ cloudEnabled WRITE setCloudEnabled NOTIFY cloudEnabledChanged)
    Q_PROPERTY(QString requestStatus READ requestStatus NOTIFY requestStatusChanged)
    Q_PROPERTY(bool hotkeyAvailable READ hotkeyAvailable NOTIFY hotkeyAvailableChanged)
    Q_PROPERTY(QString hotkeyUnavailableReason READ hotkeyUnavailableReason NOTIFY hotkeyAvailableChanged)

public:
    static constexpr const char* cloudEnabledKey = "cloudEnabled";

    using ClockFunction = std::function<harbor::Clock::time_point()>;

    Receiver(ReceiverConfig config, ReceiverPlatform platform, ActivityLog& log, QSettings& settings,
             harbor::SecureStore secureStore, NotesContext& notes, ClockFunction clock = harbor::Clock::now,
             QObject* parent = nullptr);
    ~Receiver() override;

    /// Once, at launch. Failures show in `local` and the activity log.
    void start();

    /// A new key; devices holding the old one can no longer send.
    void resetPairing();
    void setCloudEnabled(bool enabled);
    void setOpenAtLogin(bool enabled);
    void updateCloud();
    void pauseForSleep();
    void resumeAfterWake();

    struct Summary {
        QString text;
        bool good = false;
    };
    Summary statusSummary() const;

    /// The relay in force and where it comes from. Without one nothing connects to any relay.
    const RelayAddress& relay() const { return relay_; }
    /// Stores `url` as the relay address and takes it up at once (see reloadRelay). Errors: the rule the address
    /// breaks, or the settings file not written; nothing changes then.
    harbor::Result<void, QString> setRelayAddress(const QString& url);
    /// Removes the stored relay address and takes that up at once.
    harbor::Result<void, QString> clearRelayAddress();
    /// Reads the relay address again (another process may have stored one) and takes up a change: the pairing
    /// carries the new address, the cloud connection starts again with it (or stays off without one), and the
    /// devices are told to scan the new code. An override given for this run stays in force.
    void reloadRelay();
    /// From a change of the relay until the pairing code is next shown: devices hold the old address.
    bool devicesNeedNewCode() const { return devicesNeedNewCode_; }
    /// The pairing code was put in front of the user, so devices can pick up the current relay.
    void pairingCodeShown();

    /// The pairing as start-up makes it: the stored key (or a new one, stored) with this machine's current names
    /// and the relay URL. Errors: the secure store's, or the stored item not being a pairing.
    harbor::Result<ferry::Pairing, QString> loadPairing();

    /// Wires the cloud connection in; start() hands it the handlers below. Call before start().
    void setCloudLink(CloudLink* link) { cloudLink_ = link; }
    /// Wires the local API in. Call before start().
    void setLocalAPI(LocalAPILink* api) { localAPI_ = api; }
    /// Wires the global shortcut in; start() registers it. Without one the shortcut is unavailable.
    void setHotkey(Hotkey* hotkey) { hotkey_ = hotkey; }
    /// How requests reach the relay's HTTP endpoints (called on a worker thread). Without one, asking the Watch
    /// fails as if the relay could not be reached.
    void setCloudSend(ferry::Send send) { cloudSend_ = std::move(send); }

    /// Asks the relay to have the paired Watch start a dictation. Does nothing without a pairing; only with the
    /// cloud connected is a request made. `requestStatus` follows the request until it is accepted or expires;
    /// each call makes a request of its own, and the newest one's status wins.
    void askWatchToDictate();

    /// What the cloud connection reports; start() hands these to it.
    void cloudStateChanged(const CloudState& state);
    /// Opens a relayed dictation, delivers it (once, whichever way it came) and returns the sealed receipt;
    /// nothing, after one warning event, for a message that does not open with this pairing or names another id.
    std::optional<QByteArray> cloudMessage(const QString& id, const QByteArray& payload);
    /// The relay's word on an ask-the-Watch request: recorded and signalled, for whoever asks the Watch.
    void remoteRequestChanged(const ferry::RemoteRequest& request);

    const std::optional<ferry::Pairing>& pairing() const { return pairing_; }
    const LocalState& local() const { return local_; }
    bool awake() const { return awake_; }
    bool cloudEnabled() const { return cloudEnabled_; }
    const CloudState& cloud() const { return cloud_; }
    bool cloudConnected() const { return cloud_.kind == CloudState::Kind::connected; }
    /// The latest request-state the relay reported.
    const std::optional<ferry::RemoteRequest>& remoteRequest() const { return remoteRequest_; }
    /// Where the latest ask-the-Watch request stands, for the window, the tray and the local API.
    const QString& requestStatus() const { return requestStatus_; }
    bool hotkeyAvailable() const { return hotkeyAvailable_; }
    /// While the shortcut is unavailable: why, from the desktop's backend, in one line for the user; else empty.
    const QString& hotkeyUnavailableReason() const { return hotkeyUnavailableReason_; }
    Delivery* delivery() const { return delivery_.get(); }
    LocalListener* listener() const { return listener_.get(); }
    NetworkStatus& network() { return *network_; }
    harbor::DeliveryCoordinator* coordinator() const { return coordinator_.get(); }

Q_SIGNALS:
    void pairingChanged();
    void localChanged();
    void awakeChanged();
    void cloudEnabledChanged();
    /// The relay in force, or whether devices need the new code, changed.
    void relayChanged();
    void cloudChanged();
    void remoteRequestReported(const ferry::RemoteRequest& request);
    void requestStatusChanged();
    void hotkeyAvailableChanged();

private:
    void setLocal(LocalState state);
    RelaySources relaySources() const;
    void failStartUp(const QString& description);
    LocalState listenerState() const;
    void registerHotkey();
    void hotkeyRegistered(Hotkey::Registration registration);
    void setRequestStatus(const QString& status);
    void requestCreated(std::uint64_t task, const harbor::Result<ferry::RemoteRequest, ferry::Error>& created);

    ReceiverConfig config_;
    ReceiverPlatform platform_;
    ActivityLog& log_;
    QSettings& settings_;
    PairingStore pairingStore_;
    NotesContext& notes_;
    ClockFunction clock_;
    CloudLink* cloudLink_ = nullptr;
    LocalAPILink* localAPI_ = nullptr;
    Hotkey* hotkey_ = nullptr;
    ferry::Send cloudSend_;

    RelayAddress relay_;
    bool devicesNeedNewCode_ = false;
    std::optional<ferry::Pairing> pairing_;
    LocalState local_ = LocalState::starting();
    bool awake_ = true;
    bool cloudEnabled_ = true;
    CloudState cloud_ = CloudState::off();
    std::optional<ferry::RemoteRequest> remoteRequest_;
    QString requestStatus_ = QStringLiteral("Ready");
    bool hotkeyAvailable_ = true;
    QString hotkeyUnavailableReason_;
    bool startUpFailed_ = false;
    std::unique_ptr<harbor::DeliveryJournal> journal_;
    std::unique_ptr<harbor::DeliveryCoordinator> coordinator_;
    std::unique_ptr<Delivery> delivery_;
    std::unique_ptr<LocalListener> listener_;
    std::unique_ptr<NetworkStatus> network_;
    QTimer catchUpTimer_;
    QTimer permissionsTimer_;
    // Requests to the relay on their way, each on a thread of its own; the receiver's end cancels and joins them.
    std::map<std::uint64_t, std::jthread> requestTasks_;
    std::uint64_t nextRequestTask_ = 0;
};

} // namespace murmelo
