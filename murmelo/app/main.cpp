// The composition root: the only place that picks the real desktop backends and wires them into the engine.

#include "activity/activity_log.h"
#include "app/instance_channel.h"
#include "app/local_api_client.h"
#include "app/pairing_qr.h"
#include "app/receiver_lock.h"
#include "engine/cloud_socket.h"
#include "engine/local_api.h"
#include "engine/pairing_store.h"
#include "engine/receiver.h"
#include "ferry/http_transport.h"
#include "ferry/url.h"
#include "harbor/files.h"
#include "harbor/printable.h"
#include "notes/notes_controller.h"
#include "notes/notes_store.h"
#include "platform/linux/autostart_login_item.h"
#include "platform/linux/dbus_power_events.h"
#include "platform/linux/desktop_backends.h"
#include "platform/linux/linux_host_names.h"
#include "platform/linux/linux_network_path_monitor.h"
#include "platform/linux/portal_hotkey.h"
#include "platform/linux/portal_paste_keys.h"
#include "platform/linux/releases_page_updater.h"
#include "platform/linux/settings_file.h"
#include "platform/linux/system_clipboard.h"
#include "platform/linux/wayland_frontmost_application.h"
#include "platform/linux/x11_frontmost_application.h"
#include "platform/linux/x11_hotkey.h"
#include "platform/linux/x11_paste_keys.h"
#include "platform/linux/x11_selection_owner.h"
#include "ui/views/activity_view.h"
#include "ui/views/icons.h"
#include "ui/views/main_window.h"
#include "ui/views/notes_view.h"
#include "ui/views/overview_view.h"
#include "ui/views/pairing_sheet.h"
#include "ui/views/settings_view.h"
#include "ui/views/tray_icon.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDateTime>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QSettings>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace murmelo;

constexpr const char* usage = R"(Usage:
  murmelo [--headless] [--seed-cloudkit-schema]
  murmelo pairing export FILE
  murmelo pairing qr
  murmelo pairing reset
  murmelo token
  murmelo notes [list [--limit N] [--search TEXT] | latest | delete ID] [--json]
  murmelo dictate [--json]
  murmelo voxrelay://request
  murmelo COMMAND --help
  murmelo --help

Murmelo receives dictated text from your watch or phone: on the local network (TCP port 8765) and through the
cloud relay. Each dictation lands on the clipboard once, is pasted into the window in front when you allow it,
and is kept as a note.

  (no arguments)    the desktop application: the window, the settings and the tray icon. Closing the window
                    leaves it running; Quit in the tray menu (or Ctrl+Q) ends it. Launched again, the running one
                    shows its window. Without a display it runs as --headless does.
  --headless        run the receiver without any window. Every activity event is also printed to standard
                    error as one line: time (UTC), level, title, detail; so is every change of the ask-the-Watch
                    status, as: time, "request", status. Stops on Ctrl-C or SIGTERM.
                    Control+Alt+Super+D asks the Watch to dictate, with or without the window (on X11, and
                    on Wayland where the desktop portal offers global shortcuts).
  --seed-cloudkit-schema
                    also create (or, when present, remove) one record of each kind in the notes store.
  pairing export FILE
                    write this desktop's pairing (the JSON a device needs to send here, key included) to FILE,
                    readable by you only. Creates the pairing when there is none yet. Keep the file secret.
  pairing qr        print the pairing as a QR code for a device to scan. The code holds the key.
  pairing reset     make a new key: devices that hold the old one can no longer send until they scan the new
                    code. Refused while a receiver is running (reset it from there, or stop it first).
  token             print the local API's token, which launchers and scripts need to reach the notes on
                    127.0.0.1:8766. Keep it secret.
  notes, dictate    list, search or delete the notes, or ask the Watch to dictate, through a running receiver.
  voxrelay://request
                    ask the Watch to start dictating: the running Murmelo does it and this prints its status;
                    with none running, this one starts and asks as soon as the cloud is connected (10 s at most).

Environment:
  MURMELO_CLOUD_URL  the relay's base URL (https), instead of the built-in one
  MURMELO_CA_FILE    a CA certificate (PEM) to trust for the relay, for self-hosted relays
  XDG_DATA_HOME, XDG_CONFIG_HOME
                     where the journal, notes, pairing and settings live (default ~/.local/share, ~/.config)
  XDG_RUNTIME_DIR    where the running Murmelo listens for voxrelay://request (murmelo.instance)
)";

constexpr const char* urlUsage = R"(Usage: murmelo voxrelay://request

Asks the Watch to start dictating. The running Murmelo of this user (found through the socket murmelo.instance in
$XDG_RUNTIME_DIR) asks the relay, and this prints the request's status, for example "Asking your Watch…" or
"Needs the cloud connection". With no Murmelo running, this one starts as "murmelo --headless" would, asks once
the cloud is connected (or after 10 s, whatever the connection), and goes on running.

The desktop opens voxrelay://request links with this command. Any other voxrelay: URL is refused (exit 2).
)";

// Outside data (file names, device names, what a file held) in a line of ours: escaped, so that it stays one line
// and cannot forge others.
std::string shown(const QString& text) {
    return harbor::text::printable(text.toStdString());
}

std::string shown(const std::filesystem::path& path) {
    return harbor::text::printable(path.native());
}

[[noreturn]] void usageError(const QString& message) {
    std::fprintf(stderr, "murmelo: %s\n(try murmelo --help)\n", shown(message).c_str());
    std::exit(2);
}

[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "murmelo: %s\n", shown(message).c_str());
    std::exit(1);
}

/// Where this user's files live.
struct UserFolders {
    std::filesystem::path data;     ///< $XDG_DATA_HOME: journal, notes, pairing
    std::filesystem::path settings; ///< the settings file under $XDG_CONFIG_HOME
};

// Nothing may be made relative to the working folder, nor under "/" (where Qt puts a missing home): without a
// home folder Murmelo stops before it opens or creates anything.
UserFolders userFoldersOrExit() {
    std::string home = harbor::files::homeFolder().value_or(std::filesystem::path()).string();
    // Qt reads $HOME alone; it must find the same folder as everything else here.
    if (!home.empty())
        ::setenv("HOME", home.c_str(), 1);
    auto fromEnvironment = [](const char* name) -> std::optional<std::filesystem::path> {
        const char* value = std::getenv(name);
        if (value && value[0] == '/') // relative values count as unset
            return std::filesystem::path(value);
        return std::nullopt;
    };
    auto data = fromEnvironment("XDG_DATA_HOME");
    auto config = fromEnvironment("XDG_CONFIG_HOME");
    if (!data || !config) {
        struct stat status {};
        if (home.empty())
            fail(QStringLiteral("there is no home folder for this user ($HOME is not set and the user database "
                                "names none); Murmelo keeps its settings, notes and pairing there"));
        if (::stat(home.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            fail(QStringLiteral("the home folder ") + QString::fromStdString(home) +
                 QStringLiteral(" does not exist; Murmelo keeps its settings, notes and pairing there"));
        if (!data)
            data = std::filesystem::path(home) / ".local" / "share";
        if (!config)
            config = std::filesystem::path(home) / ".config";
        // Qt and the data helpers read the environment themselves; they must land in the same folders.
        ::setenv("XDG_DATA_HOME", data->c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config->c_str(), 1);
    }
    return UserFolders{*data, *config / "Murmelo" / "Murmelo.ini"};
}

// The relay URL goes into the pairing every device holds; one that is not https with a host cannot be used.
QString cloudURL() {
    QString url = qEnvironmentVariableIsSet("MURMELO_CLOUD_URL") ? qEnvironmentVariable("MURMELO_CLOUD_URL")
                                                                 : QStringLiteral(MURMELO_DEFAULT_CLOUD_URL);
    auto parts = ferry::parseURL(url.toStdString());
    if (!parts || parts->scheme != "https" || parts->host.empty() || parts->hasUser)
        usageError(QStringLiteral("the relay URL \"") + url +
                   QStringLiteral("\" is not an https:// address with a host (set MURMELO_CLOUD_URL)"));
    return url;
}

// The relay connection's settings from the environment: a self-hosted relay (or a test's) may be signed by a CA
// of its own, trusted in addition to the system's. A file that holds no certificate is a mistake worth stopping
// for: the connection would otherwise fail quietly, over and over.
CloudSocketConfig cloudSocketConfig() {
    CloudSocketConfig config;
    if (!qEnvironmentVariableIsEmpty("MURMELO_CA_FILE")) {
        QString file = qEnvironmentVariable("MURMELO_CA_FILE");
        config.extraCertificateAuthorities = QSslCertificate::fromPath(file, QSsl::Pem);
        if (config.extraCertificateAuthorities.isEmpty())
            usageError(QStringLiteral("MURMELO_CA_FILE names \"") + file +
                       QStringLiteral("\", which holds no readable PEM certificate"));
    }
    return config;
}

/// The settings file, private; one that could not be used was kept aside, and the log says so.
struct Settings {
    std::unique_ptr<QSettings> settings;
    std::optional<QString> keptAside;

    void report(ActivityLog& log) const {
        if (keptAside)
            log.add(ActivityEvent::Level::warning, QStringLiteral("Settings file kept aside"), *keptAside);
    }
};

Settings openSettingsOrExit(const UserFolders& folders) {
    auto opened = linux_platform::openSettingsFile(folders.settings);
    if (!opened)
        fail(opened.error());
    return Settings{std::move(opened->settings), std::move(opened->keptAside)};
}

ferry::Pairing loadPairingOrExit(ActivityLog& log) {
    linux_platform::LinuxHostNames hostNames;
    PairingStore store(harbor::SecureStore::forCurrentUser(), hostNames, cloudURL());
    auto pairing = store.load(log);
    if (!pairing)
        fail(QStringLiteral("cannot load the pairing: ") + pairing.error());
    return std::move(pairing).value();
}

int resetPairing(const UserFolders& folders, ActivityLog& log) {
    pid_t holder = 0;
    auto lock = ReceiverLock::tryTake(folders.data, &holder);
    if (!lock)
        fail(lock.error());
    if (!*lock)
        fail(QStringLiteral("a receiver is running") +
             (holder > 0 ? QStringLiteral(" (process ") + QString::number(holder) + QLatin1Char(')') : QString()) +
             QStringLiteral(": reset the pairing there, or stop it and try again"));
    linux_platform::LinuxHostNames hostNames;
    PairingStore store(harbor::SecureStore::forCurrentUser(), hostNames, cloudURL());
    if (auto stored = store.store(store.current(ferry::Pairing::generateKey())); !stored) {
        log.add(ActivityEvent::Level::failure, QStringLiteral("Couldn't reset pairing"));
        fail(QStringLiteral("cannot reset the pairing: ") + stored.error());
    }
    log.add(ActivityEvent::Level::warning, QStringLiteral("Pairing reset"),
            QStringLiteral("Scan the new code on your iPhone. Old devices can no longer send."));
    std::puts("Pairing reset: scan the new code on your devices (murmelo pairing qr). Devices holding the old one "
              "can no longer send.");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int runPairing(int argc, char** argv, const QStringList& arguments) {
    // The file name exactly as given: bytes, whatever the locale's encoding makes of them.
    std::filesystem::path file = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::path();
    bool known = arguments.size() >= 2 && ((arguments[1] == QStringLiteral("export") && arguments.size() == 3) ||
                                           (arguments[1] == QStringLiteral("qr") && arguments.size() == 2) ||
                                           (arguments[1] == QStringLiteral("reset") && arguments.size() == 2));
    if (!known)
        usageError(QStringLiteral("use \"pairing export FILE\", \"pairing qr\" or \"pairing reset\""));
    UserFolders folders = userFoldersOrExit();
    QCoreApplication app(argc, argv);
    Settings settings = openSettingsOrExit(folders);
    ActivityLog log(*settings.settings);
    settings.report(log);
    if (arguments[1] == QStringLiteral("reset"))
        return resetPairing(folders, log);
    ferry::Pairing pairing = loadPairingOrExit(log);
    auto json = harbor::encodeJSON(pairing);
    if (!json) {
        std::fprintf(stderr, "murmelo: the pairing cannot be written: %s\n", json.error().detail.c_str());
        return 1;
    }
    if (arguments[1] == QStringLiteral("qr")) {
        auto code = terminalQRCode(QByteArray::fromStdString(*json));
        if (!code) {
            std::fprintf(stderr, "murmelo: the pairing does not fit in a QR code\n");
            return 1;
        }
        std::fputs(code->toUtf8().constData(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (auto written = harbor::files::replace(file, harbor::asBytes(*json), 0600, harbor::files::Durability::durable);
        !written) {
        std::fprintf(stderr, "murmelo: cannot write %s: %s\n", shown(file).c_str(),
                     harbor::describe(written.error()).c_str());
        return 1;
    }
    return 0;
}

// Local API commands: the arguments are checked before any file is opened.
int runClient(int argc, char** argv, const QStringList& arguments) {
    cli::ParsedCommand parsed = cli::parseClientCommand(arguments);
    if (parsed.help) {
        std::fputs(parsed.help->toUtf8().constData(), stdout);
        return 0;
    }
    if (parsed.error)
        usageError(*parsed.error);
    UserFolders folders = userFoldersOrExit();
    QCoreApplication app(argc, argv);
    Settings settings = openSettingsOrExit(folders);
    struct winsize size {};
    int width = ::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    cli::Outcome outcome = cli::runClientCommand(*parsed.command, *settings.settings, 8766, width);
    std::fwrite(outcome.out.constData(), 1, static_cast<std::size_t>(outcome.out.size()), stdout);
    if (outcome.exitCode != 0)
        fail(outcome.error);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// What a second launch sends the running instance to have its window shown.
constexpr const char* showWindowLine = "show";

// The desktop application's windows over the engine: the main window, the settings window, the pairing sheet and
// the tray icon. Closing a window never quits; "Quit" in the tray menu (or Ctrl+Q in the window) does.
class DesktopWindows {
public:
    DesktopWindows(Receiver& receiver, ActivityLog& log, LocalAPI& localAPI, QSettings& settings, Clipboard& clipboard,
                   NotesContext& notes)
        : updater_(settings, QUrl(QStringLiteral(MURMELO_RELEASES_URL))), overview_(receiver), activity_(log),
          notes_(notes, clipboard), settingsModel_(receiver, &localAPI, settings, clipboard, updater_),
          pairing_(receiver), trayModel_(receiver, {[this] { showMainWindow(); }, [this] { showSettingsWindow(); },
                                                    [] { QCoreApplication::quit(); }}) {
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("murmelo"), ui::symbolIcon(ui::Symbol::app)));
        QGuiApplication::setDesktopFileName(QStringLiteral("murmelo"));
        auto showPairing = [this] { showPairingSheet(); };
        window_ = std::make_unique<ui::MainWindow>(
            ui::MainWindow::Sections{new ui::OverviewView(overview_, showPairing), new ui::NotesView(notes_),
                                     new ui::ActivityView(activity_, clipboard),
                                     new ui::SettingsView(settingsModel_, showPairing)},
            settings);
        QMenu* application = window_->menuBar()->addMenu(QStringLiteral("Murmelo"));
        application->addAction(QStringLiteral("Check for Updates\u2026"), [this] { updater_.checkForUpdates(); });
        application->addAction(QStringLiteral("Settings"), QKeySequence(QStringLiteral("Ctrl+,")),
                               [this] { showSettingsWindow(); });
        application->addSeparator();
        application->addAction(QStringLiteral("Quit"), QKeySequence(QStringLiteral("Ctrl+Q")),
                               [] { QCoreApplication::quit(); });
        settingsWindow_ = std::make_unique<ui::SettingsView>(settingsModel_, showPairing);
        settingsWindow_->setWindowTitle(QStringLiteral("Murmelo Settings"));
        settingsWindow_->resize(520, 620);
        sheet_ = std::make_unique<ui::PairingSheet>(pairing_, window_.get());
        tray_ = std::make_unique<ui::TrayIcon>(trayModel_);
        tray_->setShown(settingsModel_.showMenuBarItem());
        QObject::connect(&settingsModel_, &ui::SettingsModel::changed, tray_.get(),
                         [this] { tray_->setShown(settingsModel_.showMenuBarItem()); });
        QObject::connect(tray_->icon(), &QSystemTrayIcon::activated, tray_.get(),
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger)
                                 showMainWindow();
                         });
    }

    void showMainWindow() {
        window_->show();
        window_->raise();
        window_->activateWindow();
    }

private:
    void showSettingsWindow() {
        settingsWindow_->show();
        settingsWindow_->raise();
        settingsWindow_->activateWindow();
    }

    void showPairingSheet() {
        showMainWindow();
        sheet_->show();
        sheet_->raise();
    }

    linux_platform::ReleasesPageUpdater updater_;
    ui::OverviewModel overview_;
    ui::ActivityModel activity_;
    NotesController notes_;
    ui::SettingsModel settingsModel_;
    ui::PairingSheetModel pairing_;
    ui::TrayMenuModel trayModel_;
    std::unique_ptr<ui::MainWindow> window_;
    std::unique_ptr<ui::SettingsView> settingsWindow_;
    std::unique_ptr<ui::PairingSheet> sheet_;
    std::unique_ptr<ui::TrayIcon> tray_;
};

/// Pressing the paste keys, the application they would reach, and the shortcut.
struct DesktopInput {
    std::unique_ptr<PasteKeys> pasteKeys;
    std::unique_ptr<FrontmostApplication> front;
    std::unique_ptr<Hotkey> hotkey;
};

// In a Wayland session keys posted through XWayland reach X11 windows only, so the desktop portal's interfaces come
// first wherever it offers them; elsewhere, and where it does not, the X server's (which say they are unavailable
// when there is none). Asking the portal costs a round trip on the session bus, so only a Wayland session asks.
DesktopInput desktopInput() {
    bool wayland = linux_platform::isWaylandSession(qEnvironmentVariable("XDG_SESSION_TYPE"),
                                                    !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
    std::unique_ptr<linux_platform::PortalPasteKeys> portalKeys;
    std::unique_ptr<linux_platform::PortalHotkey> portalHotkey;
    QDBusConnection sessionBus = QDBusConnection::sessionBus();
    if (wayland && sessionBus.isConnected()) {
        portalKeys =
            std::make_unique<linux_platform::PortalPasteKeys>(sessionBus, harbor::SecureStore::forCurrentUser());
        portalHotkey = std::make_unique<linux_platform::PortalHotkey>(sessionBus);
    }
    linux_platform::InputRoutes routes = linux_platform::chooseInputRoutes(
        wayland, portalKeys && portalKeys->available(), portalHotkey && portalHotkey->available());
    DesktopInput input;
    if (routes.paste == linux_platform::InputRoute::portal) {
        input.pasteKeys = std::move(portalKeys);
        input.front = std::make_unique<linux_platform::WaylandFrontmostApplication>();
    } else {
        input.pasteKeys = std::make_unique<linux_platform::X11PasteKeys>();
        input.front = std::make_unique<linux_platform::X11FrontmostApplication>();
    }
    if (routes.hotkey == linux_platform::InputRoute::portal)
        input.hotkey = std::move(portalHotkey);
    else
        input.hotkey = std::make_unique<linux_platform::X11Hotkey>();
    return input;
}

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    char byte = 1;
    ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
}

// Prints the running instance's answer to a handed-over URL; exits when it has answered or failed.
[[noreturn]] void finishHandOver(const HandOver& handed) {
    if (handed.kind == HandOver::Kind::failed)
        fail(handed.answer);
    if (!handed.answer.isEmpty())
        std::printf("%s\n", shown(handed.answer).c_str());
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

// `openURL`: voxrelay://request, handed over by a launch that found no running instance; asked once running.
// `desktop`: with the window, the settings window and the tray icon; otherwise without any window.
int runHeadless(int argc, char** argv, const QStringList& arguments, std::optional<QString> openURL = std::nullopt,
                bool desktop = false) {
    UserFolders folders = userFoldersOrExit();
    QString relay = cloudURL();
    // Qt talks to X11 here (XWayland included). Without an X display it still needs a platform to start on: the
    // clipboard then goes through wl-copy in a Wayland session, or reports that it cannot copy.
    if (!desktop && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::unique_ptr<QGuiApplication> application =
        desktop ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QGuiApplication>(argc, argv);
    QGuiApplication& app = *application;
    QGuiApplication::setApplicationName(QStringLiteral("Murmelo"));
    QGuiApplication::setApplicationVersion(QStringLiteral(MURMELO_VERSION));
    // Read once the application exists: Qt loads its TLS backend for it and hangs that on the application.
    CloudSocketConfig cloudConfig = cloudSocketConfig();

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::perror("murmelo: socketpair");
        return 1;
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    // The bookkeeping that follows a delivery (its note, the activity list in the settings file) waits this long
    // after the sender's reply, so that the reply is read and acted on first, and a burst shares one write. A
    // quit writes whatever is still waiting.
    constexpr auto bookkeepingDelay = std::chrono::milliseconds(10);

    Settings settings = openSettingsOrExit(folders);
    ActivityLog log(*settings.settings);
    log.setWriteDelay(bookkeepingDelay);
    // Each new event, oldest first, as one line on standard error. Events never carry dictated text.
    QUuid lastPrinted = log.events().isEmpty() ? QUuid() : log.events().front().id;
    QObject::connect(&log, &ActivityLog::eventsChanged, &app, [&] {
        QList<ActivityEvent> fresh;
        for (const ActivityEvent& event : log.events()) {
            if (event.id == lastPrinted)
                break;
            fresh.prepend(event);
        }
        for (const ActivityEvent& event : fresh) {
            // Titles and details carry outside data (device names); escaped, one event stays one line of four
            // fields.
            QString time =
                QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(harbor::millisecondsSince1970(event.date)), Qt::UTC)
                    .toString(Qt::ISODate);
            std::fprintf(stderr, "%s\t%s\t%s\t%s\n", time.toUtf8().constData(),
                         toString(event.level).toUtf8().constData(), shown(event.title).c_str(),
                         shown(event.detail.value_or(QString())).c_str());
        }
        std::fflush(stderr);
        if (!log.events().isEmpty())
            lastPrinted = log.events().front().id;
    });

    settings.report(log);
    // Held for the receiver's life, so that "pairing reset" can tell that it runs. A second copy could not listen
    // anyway, and one running beside a reset would go on with the old key: it stops instead. The short wait lets
    // a reset that holds the lock for a moment finish.
    std::optional<ReceiverLock> lock;
    pid_t holder = 0;
    for (int attempt = 0; attempt < 10 && !lock; ++attempt) {
        auto taken = ReceiverLock::tryTake(folders.data, &holder);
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

    std::filesystem::path data = folders.data;
    NotesStoreOptions notesOptions;
    notesOptions.dataFolder = data;
    notesOptions.activityLog = &log;
    auto notes = NotesStore::open(std::move(notesOptions));

    linux_platform::SystemClipboard clipboard;
    DesktopInput input = desktopInput();
    linux_platform::AutostartLoginItem loginItem;
    linux_platform::LinuxHostNames hostNames;
    linux_platform::DBusPowerEvents power;
    linux_platform::LinuxNetworkPathMonitor networkPath;

    // Made before the receiver, so it goes after it; the handlers it holds check that the receiver is still there.
    CloudSocket cloudSocket(std::move(cloudConfig));

    ReceiverConfig config;
    config.dataFolder = data;
    config.cloudURL = relay;
    config.version = QStringLiteral(MURMELO_VERSION);
    config.arguments = arguments;
    config.noteSaveDelay = bookkeepingDelay;
    Receiver receiver(
        config, ReceiverPlatform{clipboard, *input.pasteKeys, *input.front, loginItem, hostNames, power, networkPath},
        log, *settings.settings, harbor::SecureStore::forCurrentUser(), notes->mainContext());
    // Asking the Watch goes to the relay's HTTP side, trusting what the WebSocket trusts.
    receiver.setCloudSend(
        ferry::HTTPTransport(ferry::HTTPTransport::Options{
                                 .extraCAFile = qEnvironmentVariable("MURMELO_CA_FILE").toStdString(), .resolve = {}})
            .function());
    receiver.setHotkey(input.hotkey.get());
    // Launchers and scripts on this computer reach the notes, and can ask the Watch, through it.
    LocalAPI localAPI(log, *settings.settings, notes->mainContext());
    localAPI.setDictate([&receiver] {
        receiver.askWatchToDictate();
        return receiver.requestStatus();
    });
    receiver.setLocalAPI(&localAPI);
    receiver.setCloudLink(&cloudSocket);
    QObject::connect(&receiver, &Receiver::requestStatusChanged, &app, [&receiver] {
        QString time = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
        std::fprintf(stderr, "%s\trequest\t%s\n", time.toUtf8().constData(), shown(receiver.requestStatus()).c_str());
        std::fflush(stderr);
    });
    receiver.start();

    // Later launches hand their voxrelay://request to this one. This process holds the receiver lock, so a socket
    // file already there was left by one that ended.
    std::unique_ptr<DesktopWindows> windows;
    if (desktop)
        windows = std::make_unique<DesktopWindows>(receiver, log, localAPI, *settings.settings, clipboard,
                                                   notes->mainContext());
    std::unique_ptr<InstanceServer> instance;
    if (auto path = instanceSocketPath()) {
        instance = std::make_unique<InstanceServer>(*path, [&receiver, &windows](const QString& line) {
            // A second launch of the application: the window it wanted is this one's.
            if (line == QLatin1String(showWindowLine)) {
                if (!windows)
                    return QStringLiteral("Murmelo runs without a window here (murmelo --headless)");
                windows->showMainWindow();
                return QString();
            }
            if (!isAskWatchURL(line))
                return QStringLiteral("Ignored: only voxrelay://request is understood");
            receiver.askWatchToDictate();
            return receiver.requestStatus();
        });
        if (auto listening = instance->listen(); !listening)
            log.add(ActivityEvent::Level::warning, QStringLiteral("Links can't reach Murmelo"),
                    listening.error() + QStringLiteral(". Opening voxrelay://request starts another Murmelo, which "
                                                       "stops because this one runs."));
    }
    // Started to open voxrelay://request: right after start-up the cloud is still connecting, and asking now could
    // only say that it is needed. The request waits for the connection, a short while at most.
    bool asked = !openURL;
    auto askOnce = [&] {
        if (asked)
            return;
        asked = true;
        receiver.askWatchToDictate();
    };
    if (receiver.cloudConnected())
        askOnce();
    QObject::connect(&receiver, &Receiver::cloudChanged, &app, [&] {
        if (receiver.cloudConnected())
            askOnce();
    });
    QTimer::singleShot(std::chrono::seconds(10), &app, askOnce);
    if (windows)
        windows->showMainWindow();

    int status = app.exec();
    windows.reset();
    // This process serves the clipboard; once it ends, only a clipboard manager can keep the last dictation
    // pasteable. Without one this returns at once.
    if (auto handed = clipboard.handOverAtQuit();
        handed && (*handed == linux_platform::X11SelectionOwner::HandOver::timedOut ||
                   *handed == linux_platform::X11SelectionOwner::HandOver::failed))
        std::fprintf(stderr, "murmelo: the clipboard manager did not take the clipboard (%s)\n",
                     std::string(linux_platform::toString(*handed)).c_str());
    std::fprintf(stderr, "murmelo: stopped\n");
    return status;
}

// voxrelay://request: handed to the running instance, or this process becomes the instance and asks.
int runOpenURL(int argc, char** argv, const QStringList& arguments) {
    if (arguments.size() != 1)
        usageError(QStringLiteral("give the URL alone: murmelo voxrelay://request"));
    if (!isAskWatchURL(arguments[0]))
        usageError(QStringLiteral("\"") + arguments[0] +
                   QStringLiteral("\" is not understood; only voxrelay://request is"));
    if (auto path = instanceSocketPath()) {
        HandOver handed = handToRunningInstance(*path, arguments[0]);
        if (handed.kind != HandOver::Kind::noInstance)
            finishHandOver(handed);
    }
    return runHeadless(argc, argv, QStringList(), arguments[0]);
}

} // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    if (!arguments.isEmpty() && cli::isClientCommand(arguments[0]))
        return runClient(argc, argv, arguments);
    bool help = arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"));
    if (help && !arguments.isEmpty() && arguments[0].startsWith(QStringLiteral("voxrelay:"), Qt::CaseInsensitive)) {
        std::fputs(urlUsage, stdout);
        return 0;
    }
    if (help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (!arguments.isEmpty() && arguments[0] == QStringLiteral("pairing"))
        return runPairing(argc, argv, arguments);
    if (!arguments.isEmpty() && arguments[0].startsWith(QStringLiteral("voxrelay:"), Qt::CaseInsensitive))
        return runOpenURL(argc, argv, arguments);
    for (const QString& argument : arguments) {
        if (argument != QStringLiteral("--headless") && argument != QStringLiteral("--seed-cloudkit-schema"))
            usageError(QStringLiteral("unknown argument \"") + argument + QLatin1Char('"'));
    }
    if (arguments.contains(QStringLiteral("--headless")))
        return runHeadless(argc, argv, arguments);
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "murmelo: there is no display to show the window on; running without one, as "
                             "murmelo --headless does\n");
        return runHeadless(argc, argv, arguments);
    }
    // Launched again while running: the running one shows its window instead.
    if (auto path = instanceSocketPath()) {
        HandOver handed = handToRunningInstance(*path, QString::fromLatin1(showWindowLine));
        if (handed.kind != HandOver::Kind::noInstance)
            finishHandOver(handed);
    }
    return runHeadless(argc, argv, arguments, std::nullopt, true);
}
