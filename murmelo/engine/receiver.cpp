#include "engine/receiver.h"

#include "platform/stored_setting.h"

#include "harbor/delivery_outcome.h"
#include "harbor/direct_codec.h"
#include "harbor/files.h"
#include "notes/notes_store.h"

#include <QPointer>
#include <algorithm>

namespace murmelo {

Receiver::Receiver(ReceiverConfig config, ReceiverPlatform platform, ActivityLog& log, QSettings& settings,
                   harbor::SecureStore secureStore, NotesContext& notes, ClockFunction clock, QObject* parent)
    : QObject(parent), config_(std::move(config)), platform_(platform), log_(log), settings_(settings),
      pairingStore_(std::move(secureStore), platform.hostNames, QString()), notes_(notes), clock_(std::move(clock)) {
    relay_ = relayAddressInForce(settings_, relaySources());
    pairingStore_.setCloudURL(relay_.pairingURL());
    // Absent or not a boolean reads as on.
    cloudEnabled_ = storedBool(settings_, QString::fromLatin1(cloudEnabledKey)).value_or(true);

    DeliveryServices services;
    services.writeClipboard = [this](const QString& text) { return platform_.clipboard.writeText(text); };
    services.isTrusted = [this] { return platform_.pasteKeys.isTrusted(); };
    services.requestTrust = [this] { platform_.pasteKeys.requestTrust(); };
    services.frontApplication = [this]() -> std::optional<FrontApplication> {
        auto front = platform_.frontmostApplication.frontmostApplication();
        if (!front)
            return std::nullopt;
        // A window that does not say which process it belongs to is not one of ours: ours always say.
        return FrontApplication{front->processIdentifier.value_or(0), front->localizedName};
    };
    services.whenPasteable = [this](std::chrono::milliseconds bound, std::function<void(bool)> then) {
        platform_.clipboard.whenPasteable(bound, std::move(then));
    };
    services.postPaste = [this] { return platform_.pasteKeys.postPaste(); };
    services.loginItemEnabled = [this] { return platform_.loginItem.isEnabled(); };
    services.pasteUnavailableReason = [this] { return platform_.pasteKeys.unavailableReason(); };
    delivery_ = std::make_unique<Delivery>(nullptr, notes_, settings_, log_, services, clock_);
    delivery_->setNoteSaveDelay(config_.noteSaveDelay);
    network_ = std::make_unique<NetworkStatus>(platform_.networkPath, log_);

    catchUpTimer_.setInterval(config_.catchUpInterval);
    connect(&catchUpTimer_, &QTimer::timeout, this, [this] { delivery_->catchUpFromSync(awake_); });
    permissionsTimer_.setInterval(config_.permissionsInterval);
    connect(&permissionsTimer_, &QTimer::timeout, this, [this] { delivery_->refreshPermissions(); });
}

Receiver::~Receiver() {
    // Each asks to stop and waits; a request cut short reports to a receiver whose events are then dropped.
    requestTasks_.clear();
}

void Receiver::start() {
    // 1. The data folder.
    const std::filesystem::path& folder = config_.dataFolder;
    if (folder.empty()) {
        failStartUp(QStringLiteral("No folder for this user's data was found."));
        return;
    }
    if (auto created = harbor::files::createFolders(folder, 0700); !created) {
        failStartUp(QStringLiteral("Cannot create the folder ") + QString::fromStdString(folder.string()) +
                    QStringLiteral(": ") + QString::fromStdString(harbor::describe(created.error())));
        return;
    }
    // 2. The journal, and the coordinator behind it.
    std::filesystem::path journalFile = folder / "delivery-journal.json";
    auto journal = harbor::DeliveryJournal::open(journalFile);
    if (!journal) {
        failStartUp(QStringLiteral("Cannot open the delivery journal ") + QString::fromStdString(journalFile.string()) +
                    QStringLiteral(": ") + QString::fromStdString(harbor::describe(journal.error())));
        return;
    }
    journal_ = std::make_unique<harbor::DeliveryJournal>(std::move(journal).value());
    coordinator_ = std::make_unique<harbor::DeliveryCoordinator>(*journal_, clock_);
    delivery_->setCoordinator(coordinator_.get());
    // 3. The pairing.
    auto pairing = loadPairing();
    if (!pairing) {
        failStartUp(pairing.error());
        return;
    }
    pairing_ = std::move(pairing).value();
    Q_EMIT pairingChanged();
    // 4.
    log_.add(ActivityEvent::Level::info, QStringLiteral("Murmelo started"),
             QStringLiteral("Version ") + config_.version);
    // A hand-edited settings file: the address it holds is not used, and the user learns why.
    if (auto stored = storedRelayAddress(settings_); stored && relay_.source != RelayAddress::Source::override) {
        if (auto problem = relayAddressProblem(*stored))
            log_.add(ActivityEvent::Level::warning, QStringLiteral("Relay address ignored"),
                     QStringLiteral("The settings hold \"") + *stored + QStringLiteral("\": ") + *problem);
    }
    // 5. The cloud connection's reports; the connection may outlive the receiver, so each handler checks.
    if (cloudLink_) {
        QPointer<Receiver> self(this);
        CloudLink::Handlers handlers;
        handlers.onState = [self](const CloudState& state) {
            if (self)
                self->cloudStateChanged(state);
        };
        handlers.onMessage = [self](const QString& id, const QByteArray& payload) -> std::optional<QByteArray> {
            if (!self)
                return std::nullopt;
            return self->cloudMessage(id, payload);
        };
        handlers.onRequest = [self](const ferry::RemoteRequest& request) {
            if (self)
                self->remoteRequestChanged(request);
        };
        cloudLink_->setHandlers(std::move(handlers));
    }
    // 6. The local listener.
    listener_ = std::make_unique<LocalListener>(
        log_,
        [this]() -> std::optional<harbor::Bytes> {
            if (!pairing_)
                return std::nullopt;
            return pairing_->key;
        },
        [this] { return awake_; },
        [this](const harbor::Dictation& dictation, const QString& route) {
            return delivery_->deliver(dictation, route);
        },
        config_.listener, clock_);
    connect(listener_.get(), &LocalListener::stateReported, this, [this](const LocalState& state) {
        // Asleep, `local` says so; waking reads the listener's state afresh.
        if (awake_)
            setLocal(state);
    });
    listener_->start();
    // Devices reach the listener by the pairing's .local name, which only a running mDNS responder answers for.
    if (!platform_.hostNames.localNameAnnounced())
        log_.add(ActivityEvent::Level::warning, QStringLiteral("Devices can't find this computer by name"),
                 QStringLiteral("No mDNS responder announces ") +
                     platform_.hostNames.localHostName().value_or(QStringLiteral("computer")) +
                     QStringLiteral(".local on the local network. Start Avahi (the avahi-daemon service) so that "
                                    "devices find it."));
    // 7.
    updateCloud();
    // 8.
    registerHotkey();
    // 9. Sleep and wake; screen sleep pauses like system sleep.
    platform_.powerEvents.observe([this](PowerEvents::Event event) {
        switch (event) {
        case PowerEvents::Event::willSleep:
        case PowerEvents::Event::screensDidSleep:
            pauseForSleep();
            break;
        case PowerEvents::Event::didWake:
        case PowerEvents::Event::screensDidWake:
            resumeAfterWake();
            break;
        }
    });
    // The path monitor already reports to the network status; each reading also reaches the cloud connection.
    connect(network_.get(), &NetworkStatus::pathUpdated, this, [this] {
        if (cloudLink_)
            cloudLink_->networkChanged();
    });
    // 10, 11.
    catchUpTimer_.start();
    delivery_->catchUpFromSync(awake_);
    // 12.
    if (localAPI_)
        localAPI_->start();
    // 13. Nothing: the notes have no cloud schema here, so "--seed-cloudkit-schema" is accepted and changes nothing.
    // 14.
    permissionsTimer_.start();
}

void Receiver::failStartUp(const QString& description) {
    startUpFailed_ = true;
    setLocal(LocalState::failed(QStringLiteral("Couldn't open this computer's settings")));
    log_.add(ActivityEvent::Level::failure, QStringLiteral("Startup failed"), description);
}

harbor::Result<ferry::Pairing, QString> Receiver::loadPairing() {
    // A relay changed while no receiver ran (murmelo relay) moves the stored pairing now; the devices still hold
    // the old one until they scan the new code.
    bool relayMoved = false;
    auto loaded = pairingStore_.load(log_, &relayMoved);
    if (loaded && relayMoved)
        devicesNeedNewCode_ = true;
    return loaded;
}

void Receiver::resetPairing() {
    if (!pairing_)
        return;
    ferry::Pairing fresh = pairingStore_.current(ferry::Pairing::generateKey());
    if (!pairingStore_.store(fresh)) {
        log_.add(ActivityEvent::Level::failure, QStringLiteral("Couldn't reset pairing"));
        return;
    }
    pairing_ = fresh;
    Q_EMIT pairingChanged();
    // Every device must scan the new code anyway, and it carries the current relay.
    if (std::exchange(devicesNeedNewCode_, false))
        Q_EMIT relayChanged();
    if (cloudLink_)
        cloudLink_->stop();
    updateCloud();
    log_.add(ActivityEvent::Level::warning, QStringLiteral("Pairing reset"),
             QStringLiteral("Scan the new code on your phone. Old devices can no longer send."));
}

void Receiver::updateCloud() {
    if (!pairing_ || !cloudLink_)
        return;
    // Without a relay there is nowhere to connect: the pairing's placeholder is never dialled.
    if (cloudEnabled_ && awake_ && relay_.isSet())
        cloudLink_->connect(*pairing_);
    else
        cloudLink_->stop();
}

void Receiver::setCloudEnabled(bool enabled) {
    settings_.setValue(QString::fromLatin1(cloudEnabledKey), enabled);
    if (enabled != cloudEnabled_) {
        cloudEnabled_ = enabled;
        Q_EMIT cloudEnabledChanged();
    }
    log_.add(ActivityEvent::Level::info,
             enabled ? QStringLiteral("Cloud backup turned on") : QStringLiteral("Cloud backup turned off"));
    updateCloud();
}

void Receiver::setOpenAtLogin(bool enabled) {
    auto changed = enabled ? platform_.loginItem.registerItem() : platform_.loginItem.unregisterItem();
    if (!changed)
        log_.add(ActivityEvent::Level::failure, QStringLiteral("Couldn't change Open at Login"), changed.error());
    delivery_->refreshPermissions();
}

void Receiver::pauseForSleep() {
    if (!awake_)
        return;
    awake_ = false;
    Q_EMIT awakeChanged();
    setLocal(LocalState::paused());
    updateCloud();
    log_.add(ActivityEvent::Level::info, QStringLiteral("Paused while the computer sleeps"));
}

void Receiver::resumeAfterWake() {
    if (awake_)
        return;
    awake_ = true;
    Q_EMIT awakeChanged();
    setLocal(listenerState());
    updateCloud();
    log_.add(ActivityEvent::Level::info, QStringLiteral("Resumed after sleep"));
}

LocalState Receiver::listenerState() const {
    // A failure stays on show until it is mended: a wake changes nothing about a port someone else holds.
    if (startUpFailed_)
        return LocalState::failed(QStringLiteral("Couldn't open this computer's settings"));
    if (listener_ && listener_->isReady())
        return LocalState::listening();
    if (listener_ && listener_->failure())
        return LocalState::failed(*listener_->failure());
    return LocalState::starting();
}

Receiver::Summary Receiver::statusSummary() const {
    if (!awake_)
        return {QStringLiteral("Paused while the computer sleeps"), false};
    if (local_.isFailed())
        return {QStringLiteral("Can't receive on local Wi\u2011Fi"), false};
    // Nothing can be received before the listener is up, whatever the cloud says.
    if (local_.kind != LocalState::Kind::listening)
        return {QStringLiteral("Starting\u2026"), false};
    if (cloud_.kind == CloudState::Kind::connected)
        return {QStringLiteral("Ready to receive"), true};
    if (cloudEnabled_ && relay_.isSet())
        return {QStringLiteral("Ready on local Wi\u2011Fi \u00b7 cloud reconnecting"), true};
    return {QStringLiteral("Ready on local Wi\u2011Fi only"), true};
}

RelaySources Receiver::relaySources() const {
    return {config_.cloudURLOverride, config_.builtInCloudURL};
}

harbor::Result<void, QString> Receiver::setRelayAddress(const QString& url) {
    if (auto stored = storeRelayAddress(settings_, url); !stored)
        return harbor::fail(stored.error());
    reloadRelay();
    return {};
}

harbor::Result<void, QString> Receiver::clearRelayAddress() {
    if (auto cleared = murmelo::clearRelayAddress(settings_); !cleared)
        return cleared;
    reloadRelay();
    return {};
}

void Receiver::reloadRelay() {
    // Picks up what another process wrote to the file since it was last read.
    settings_.sync();
    RelayAddress now = relayAddressInForce(settings_, relaySources());
    if (now == relay_)
        return;
    bool moved = now.pairingURL() != relay_.pairingURL();
    relay_ = now;
    pairingStore_.setCloudURL(relay_.pairingURL());
    if (moved) {
        if (relay_.isSet())
            log_.add(ActivityEvent::Level::info, QStringLiteral("Relay address changed"),
                     relay_.url + QStringLiteral(" \u00b7 devices use the old relay until they scan the new code"));
        else
            log_.add(ActivityEvent::Level::info, QStringLiteral("Relay address removed"),
                     QStringLiteral("Nothing goes to a relay; devices send on the local network only"));
    }
    if (moved && pairing_) {
        ferry::Pairing updated = pairingStore_.current(pairing_->key);
        // The running pairing follows the relay either way; a pairing that was not stored is brought up to date
        // at the next start.
        if (auto stored = pairingStore_.store(updated); !stored)
            log_.add(ActivityEvent::Level::failure, QStringLiteral("Couldn't save the pairing"), stored.error());
        pairing_ = std::move(updated);
        devicesNeedNewCode_ = true;
        Q_EMIT pairingChanged();
    }
    Q_EMIT relayChanged();
    if (moved && cloudLink_ && pairing_) {
        // A connection to the old relay would otherwise go on; the new one starts from a fresh attempt.
        cloudLink_->stop();
        if (relay_.isSet())
            updateCloud();
    }
}

void Receiver::pairingCodeShown() {
    if (std::exchange(devicesNeedNewCode_, false))
        Q_EMIT relayChanged();
}

void Receiver::cloudStateChanged(const CloudState& state) {
    CloudState old = std::exchange(cloud_, state);
    if (!(old == cloud_))
        Q_EMIT cloudChanged();
    switch (state.kind) {
    case CloudState::Kind::connected:
        log_.add(ActivityEvent::Level::success, QStringLiteral("Connected to the cloud"));
        break;
    case CloudState::Kind::replaced:
        log_.add(ActivityEvent::Level::warning, QStringLiteral("Cloud connection taken over"),
                 QStringLiteral("Another computer is using this pairing. Reset pairing on one of them."));
        break;
    case CloudState::Kind::waiting:
        // Only a working connection that broke is news: attempts that keep failing stay quiet.
        if (old.kind == CloudState::Kind::off || old.kind == CloudState::Kind::connected)
            log_.add(ActivityEvent::Level::warning, QStringLiteral("Cloud connection lost"),
                     QStringLiteral("Retrying automatically \u00b7 ") + state.text);
        break;
    case CloudState::Kind::off:
    case CloudState::Kind::connecting:
        break;
    }
}

std::optional<QByteArray> Receiver::cloudMessage(const QString& id, const QByteArray& payload) {
    auto ignored = [this]() -> std::optional<QByteArray> {
        log_.add(ActivityEvent::Level::warning, QStringLiteral("Ignored a cloud message"),
                 QStringLiteral("Couldn't unlock it with this computer's pairing"));
        return std::nullopt;
    };
    if (!pairing_)
        return ignored();
    harbor::ByteView sealed(reinterpret_cast<const std::uint8_t*>(payload.constData()),
                            static_cast<std::size_t>(payload.size()));
    auto dictation = harbor::DirectCodec::open<harbor::Dictation>(sealed, pairing_->key, false);
    if (!dictation || QString::fromStdString(dictation->id) != id.toLower())
        return ignored();
    // A dictation outside its validity window is answered, so that the sender stops waiting, but not delivered.
    std::string outcome = "uncertain";
    if (dictation->isValid(clock_()))
        outcome = std::string(harbor::rawValue(delivery_->deliver(*dictation, QStringLiteral("Cloud"))));
    auto receipt = harbor::DirectCodec::seal(harbor::DirectReceipt(dictation->id, outcome), pairing_->key, true);
    if (!receipt)
        return std::nullopt;
    return QByteArray(reinterpret_cast<const char*>(receipt->data()), static_cast<qsizetype>(receipt->size()));
}

void Receiver::remoteRequestChanged(const ferry::RemoteRequest& request) {
    remoteRequest_ = request;
    Q_EMIT remoteRequestReported(request);
    // Whichever request it was: there is only ever one device being asked.
    if (request.state == "accepted")
        setRequestStatus(QStringLiteral("Accepted \u00b7 finish dictating on your device"));
}

void Receiver::registerHotkey() {
    Hotkey::Registration registration = Hotkey::Registration::unavailable;
    if (hotkey_) {
        QPointer<Receiver> self(this);
        // Desktops that ask the user first answer later; their answer replaces the first one.
        hotkey_->setRegistrationHandler([self](Hotkey::Registration later) {
            if (self)
                self->hotkeyRegistered(later);
        });
        registration = hotkey_->registerHotkey([self] {
            if (self)
                self->askWatchToDictate();
        });
    }
    hotkeyRegistered(registration);
}

void Receiver::hotkeyRegistered(Hotkey::Registration registration) {
    hotkeyAvailable_ = registration == Hotkey::Registration::registered;
    hotkeyUnavailableReason_ =
        registration == Hotkey::Registration::unavailable && hotkey_ ? hotkey_->unavailableReason() : QString();
    Q_EMIT hotkeyAvailableChanged();
    switch (registration) {
    case Hotkey::Registration::registered:
        break;
    case Hotkey::Registration::taken:
        log_.add(ActivityEvent::Level::warning, QStringLiteral("Shortcut Ctrl+Alt+Super+D is used by another app"));
        break;
    case Hotkey::Registration::unavailable:
        // Not someone else's fault, so not their message: the desktop gives no way to take a shortcut, and the
        // backend says what would give one.
        if (hotkey_)
            log_.add(ActivityEvent::Level::warning, QStringLiteral("Shortcut Ctrl+Alt+Super+D is unavailable"),
                     !hotkeyUnavailableReason_.isEmpty()
                         ? hotkeyUnavailableReason_
                         : QStringLiteral("Global shortcuts need an X11 session (or XWayland). Ask your device from "
                                          "Murmelo's menu or with \"murmelo voxrelay://request\" instead."));
        break;
    }
}

void Receiver::setRequestStatus(const QString& status) {
    if (status == requestStatus_)
        return;
    requestStatus_ = status;
    Q_EMIT requestStatusChanged();
}

void Receiver::askWatchToDictate() {
    if (!pairing_)
        return;
    if (!relay_.isSet()) {
        setRequestStatus(QStringLiteral("Needs a relay \u00b7 add it in Settings"));
        log_.add(ActivityEvent::Level::warning, QStringLiteral("Couldn't ask device to dictate"),
                 QStringLiteral("No relay address is set; the device is asked through the relay"));
        return;
    }
    if (!cloudConnected()) {
        setRequestStatus(QStringLiteral("Needs the cloud connection"));
        log_.add(ActivityEvent::Level::warning, QStringLiteral("Couldn't ask device to dictate"),
                 QStringLiteral("Cloud isn't connected"));
        return;
    }
    setRequestStatus(QStringLiteral("Asking your device\u2026"));
    log_.add(ActivityEvent::Level::info, QStringLiteral("Asked device to start dictation"));
    std::uint64_t task = nextRequestTask_++;
    if (!cloudSend_) {
        requestCreated(task, harbor::fail(ferry::Error(
                                 ferry::TransportError{ferry::URLError::unsupportedURL, "no way to reach the relay"})));
        return;
    }
    // The HTTP call blocks for up to its deadline, so it runs beside the event loop; its answer comes back here.
    requestTasks_.emplace(
        task, std::jthread([this, task, client = ferry::CloudClient(*pairing_, cloudSend_)](std::stop_token stop) {
            auto created = client.createRequest(stop);
            if (stop.stop_requested())
                return;
            QMetaObject::invokeMethod(
                this, [this, task, created] { requestCreated(task, created); }, Qt::QueuedConnection);
        }));
}

void Receiver::requestCreated(std::uint64_t task, const harbor::Result<ferry::RemoteRequest, ferry::Error>& created) {
    // The thread has handed over its answer and is ending; joining it here takes no time.
    requestTasks_.erase(task);
    if (!created) {
        setRequestStatus(QStringLiteral("Couldn't reach the cloud"));
        log_.add(ActivityEvent::Level::failure, QStringLiteral("Request to device failed"));
        return;
    }
    setRequestStatus(QStringLiteral("Open Murmelo on your device \u00b7 30 s"));
    double left = created->expiresAt - harbor::millisecondsSince1970(clock_());
    // A request lives 30 s; a relay's expiry further out than a request can live is not waited for beyond that.
    constexpr double longest = 35000;
    auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(left, 0.0, longest)));
    QTimer::singleShot(wait, this, [this] {
        // An accepted request, or a newer request's status, stays.
        if (requestStatus_.startsWith(QStringLiteral("Open")))
            setRequestStatus(QStringLiteral("Request expired"));
    });
}

void Receiver::setLocal(LocalState state) {
    if (state == local_)
        return;
    local_ = std::move(state);
    Q_EMIT localChanged();
}

} // namespace murmelo
