#include "app/application.h"

#include "app/command_line.h"
#include "app/open_url_command.h"
#include "harbor/secure_store.h"

#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace murmelo::app {

// Held for the receiver's life, so that "pairing reset" can tell that it runs. A second copy could not listen
// anyway, and one running beside a reset would go on with the old key: it stops instead. The short wait lets a
// reset that holds the lock for a moment finish.
ReceiverLock takeReceiverLockOrExit(const std::filesystem::path& dataFolder, const std::optional<QString>& openURL) {
    std::optional<ReceiverLock> lock;
    pid_t holder = 0;
    for (int attempt = 0; attempt < 10 && !lock; ++attempt) {
        auto taken = ReceiverLock::tryTake(dataFolder, &holder);
        if (!taken)
            fail(taken.error());
        lock = std::move(*taken);
        if (!lock)
            ::usleep(100000);
    }
    // Another launch got there first and is starting: once it listens, it takes the URL.
    if (!lock && openURL) {
        if (auto path = instanceSocketPath()) {
            for (int attempt = 0; attempt < 50; ++attempt) {
                HandOver handed = handToRunningInstance(*path, *openURL);
                if (handed.kind != HandOver::Kind::noInstance)
                    finishHandOver(handed);
                ::usleep(100000);
            }
        }
    }
    if (!lock)
        fail(QStringLiteral("a receiver is already running") +
             (holder > 0 ? QStringLiteral(" (process ") + QString::number(holder) + QLatin1Char(')') : QString()));
    return std::move(*lock);
}

Application::Application(ApplicationOptions options, ReceiverLock lock, ApplicationBackends backends, ActivityLog& log,
                         QSettings& settings)
    : options_(std::move(options)), lock_(std::move(lock)), log_(log) {
    NotesStoreOptions notesOptions;
    notesOptions.dataFolder = options_.dataFolder;
    notesOptions.activityLog = &log_;
    notes_ = NotesStore::open(std::move(notesOptions));

    cloudSocket_ = std::make_unique<CloudSocket>(options_.cloudConfig);
    ReceiverConfig config;
    config.dataFolder = options_.dataFolder;
    config.cloudURL = options_.cloudURL;
    config.version = options_.version;
    config.arguments = options_.arguments;
    config.noteSaveDelay = bookkeepingDelay;
    receiver_ = std::make_unique<Receiver>(config, backends.platform, log_, settings,
                                           harbor::SecureStore::forCurrentUser(), notes_->mainContext());
    // Asking the device goes to the relay's HTTP side, trusting what the WebSocket trusts.
    receiver_->setCloudSend(std::move(backends.cloudSend));
    receiver_->setHotkey(backends.hotkey);
    // Launchers and scripts on this computer reach the notes, and can ask the device, through it.
    localAPI_ = std::make_unique<LocalAPI>(log_, settings, notes_->mainContext());
    localAPI_->setDictate([this] {
        receiver_->askWatchToDictate();
        return receiver_->requestStatus();
    });
    receiver_->setLocalAPI(localAPI_.get());
    receiver_->setCloudLink(cloudSocket_.get());
}

Application::~Application() {
    // The socket's handler reaches the receiver: it goes first.
    instance_.reset();
}

void Application::start() {
    receiver_->start();

    // Later launches hand their voxrelay://request to this one. This process holds the receiver lock, so a socket
    // file already there was left by one that ended.
    if (auto path = instanceSocketPath()) {
        instance_ = std::make_unique<InstanceServer>(*path, [this](const QString& line) { return answerLaunch(line); });
        if (auto listening = instance_->listen(); !listening)
            log_.add(ActivityEvent::Level::warning, QStringLiteral("Links can't reach Murmelo"),
                     listening.error() + QStringLiteral(". Opening voxrelay://request starts another Murmelo, which "
                                                        "stops because this one runs."));
    }
    // Started to open voxrelay://request: right after start-up the cloud is still connecting, and asking now could
    // only say that it is needed. The request waits for the connection, a short while at most.
    asked_ = !options_.openURL;
    if (receiver_->cloudConnected())
        askOnce();
    QObject::connect(receiver_.get(), &Receiver::cloudChanged, receiver_.get(), [this] {
        if (receiver_->cloudConnected())
            askOnce();
    });
    QTimer::singleShot(std::chrono::seconds(10), receiver_.get(), [this] { askOnce(); });
}

QString Application::answerLaunch(const QString& line) {
    // A second launch of the application: the window it wanted is this one's.
    if (line == QLatin1String(showWindowLine)) {
        if (!showWindow_)
            return QStringLiteral("Murmelo runs without a window here (murmelo --headless)");
        showWindow_();
        return QString();
    }
    if (!isAskWatchURL(line))
        return QStringLiteral("Ignored: only voxrelay://request is understood");
    receiver_->askWatchToDictate();
    return receiver_->requestStatus();
}

void Application::askOnce() {
    if (asked_)
        return;
    asked_ = true;
    receiver_->askWatchToDictate();
}

} // namespace murmelo::app
