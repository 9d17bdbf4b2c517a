// The composition root: the only place that picks the real desktop backends and wires them into the engine. Each
// command lives in its own file beside this one; what the receiver and the desktop application share is
// `Application`.

#include "app/application.h"
#include "app/client_command.h"
#include "app/command_line.h"
#include "app/desktop_windows.h"
#include "app/event_printer.h"
#include "app/local_api_client.h"
#include "app/open_url_command.h"
#include "app/pairing_command.h"
#include "app/program_usage.h"
#include "app/quit_on_signals.h"
#include "app/relay_address.h"
#include "app/user_folders.h"
#include "ferry/http_transport.h"
#include "harbor/secure_store.h"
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

#include <QApplication>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QUrl>

#include <cstdio>
#include <memory>
#include <optional>

namespace {

using namespace murmelo;

// The settings file, private: one that cannot be used is kept aside and a fresh one started; one that can be
// neither ends the program.
app::Settings openSettingsOrExit(const app::UserFolders& folders) {
    auto opened = linux_platform::openSettingsFile(folders.settings);
    if (!opened)
        app::fail(opened.error());
    return app::Settings{std::move(opened->settings), std::move(opened->keptAside)};
}

app::CommandBackends commandBackends() {
    return app::CommandBackends{.openSettings = openSettingsOrExit,
                                .hostNames = [] { return std::make_unique<linux_platform::LinuxHostNames>(); }};
}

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

// The receiver, with the desktop application's windows when `desktop` is set. `openURL`: voxrelay://request, handed
// over by a launch that found no running instance; asked once running.
int runReceiver(int argc, char** argv, const QStringList& arguments, std::optional<QString> openURL = std::nullopt,
                bool desktop = false) {
    app::UserFolders folders = app::userFoldersOrExit();
    QString cloudURL = app::cloudURLOrExit(QStringLiteral(MURMELO_DEFAULT_CLOUD_URL));
    // Qt talks to X11 here (XWayland included). Without an X display it still needs a platform to start on: the
    // clipboard then goes through wl-copy in a Wayland session, or reports that it cannot copy.
    if (!desktop && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::unique_ptr<QGuiApplication> qtApplication =
        desktop ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QGuiApplication>(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Murmelo"));
    QGuiApplication::setApplicationVersion(QStringLiteral(MURMELO_VERSION));
    // Read once the application exists: Qt loads its TLS backend for it and hangs that on the application.
    CloudSocketConfig cloudConfig = app::cloudSocketConfigOrExit();
    app::QuitOnSignals quitOnSignals;

    app::Settings settings = openSettingsOrExit(folders);
    ActivityLog log(*settings.settings);
    log.setWriteDelay(app::Application::bookkeepingDelay);
    app::EventPrinter printer(log);
    settings.report(log);
    ReceiverLock lock = app::takeReceiverLockOrExit(folders.data, openURL);

    linux_platform::SystemClipboard clipboard;
    DesktopInput input = desktopInput();
    linux_platform::AutostartLoginItem loginItem;
    linux_platform::LinuxHostNames hostNames;
    linux_platform::DBusPowerEvents power;
    linux_platform::LinuxNetworkPathMonitor networkPath;
    ferry::HTTPTransport cloudTransport(ferry::HTTPTransport::Options{
        .extraCAFile = qEnvironmentVariable("MURMELO_CA_FILE").toStdString(), .resolve = {}});

    app::Application application(app::ApplicationOptions{.dataFolder = folders.data,
                                                         .cloudURL = cloudURL,
                                                         .cloudConfig = std::move(cloudConfig),
                                                         .version = QStringLiteral(MURMELO_VERSION),
                                                         .arguments = arguments,
                                                         .openURL = openURL},
                                 std::move(lock),
                                 app::ApplicationBackends{.platform = {clipboard, *input.pasteKeys, *input.front,
                                                                       loginItem, hostNames, power, networkPath},
                                                          .hotkey = input.hotkey.get(),
                                                          .cloudSend = cloudTransport.function()},
                                 log, *settings.settings);
    printer.followRequestStatus(application.receiver());
    application.start();

    linux_platform::ReleasesPageUpdater updater(*settings.settings, QUrl(QStringLiteral(MURMELO_RELEASES_URL)));
    std::unique_ptr<app::DesktopWindows> windows;
    if (desktop) {
        windows = std::make_unique<app::DesktopWindows>(application.receiver(), log, application.localAPI(),
                                                        *settings.settings, clipboard, application.notes(), updater);
        application.setShowWindow([&windows] { windows->showMainWindow(); });
        windows->showMainWindow();
    }

    int status = QCoreApplication::exec();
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

} // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    bool help = arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"));
    bool openURL = !arguments.isEmpty() && arguments[0].startsWith(QStringLiteral("voxrelay:"), Qt::CaseInsensitive);

    if (!arguments.isEmpty() && cli::isClientCommand(arguments[0]))
        return app::runClientCommand(argc, argv, arguments, commandBackends());
    if (help) {
        std::fputs(openURL ? app::openURLUsage : app::programUsage, stdout);
        return 0;
    }
    if (!arguments.isEmpty() && arguments[0] == QStringLiteral("pairing"))
        return app::runPairingCommand(argc, argv, arguments, QStringLiteral(MURMELO_DEFAULT_CLOUD_URL),
                                      commandBackends());
    if (openURL) {
        app::handURLToRunningInstance(arguments);
        return runReceiver(argc, argv, QStringList(), arguments[0]);
    }
    for (const QString& argument : arguments) {
        if (argument != QStringLiteral("--headless") && argument != QStringLiteral("--seed-cloudkit-schema"))
            app::usageError(QStringLiteral("unknown argument \"") + argument + QLatin1Char('"'));
    }
    if (arguments.contains(QStringLiteral("--headless")))
        return runReceiver(argc, argv, arguments);
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "murmelo: there is no display to show the window on; running without one, as "
                             "murmelo --headless does\n");
        return runReceiver(argc, argv, arguments);
    }
    // Launched again while running: the running one shows its window instead.
    if (auto path = instanceSocketPath()) {
        HandOver handed = handToRunningInstance(*path, QString::fromLatin1(app::showWindowLine));
        if (handed.kind != HandOver::Kind::noInstance)
            app::finishHandOver(handed);
    }
    return runReceiver(argc, argv, arguments, std::nullopt, true);
}
