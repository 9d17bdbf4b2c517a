// The composition root: the only place that picks the real desktop backends and wires them into the engine.

#include "activity/activity_log.h"
#include "app/pairing_qr.h"
#include "engine/pairing_store.h"
#include "engine/receiver.h"
#include "ferry/url.h"
#include "harbor/files.h"
#include "notes/notes_store.h"
#include "platform/linux/autostart_login_item.h"
#include "platform/linux/dbus_power_events.h"
#include "platform/linux/linux_host_names.h"
#include "platform/linux/linux_network_path_monitor.h"
#include "platform/linux/system_clipboard.h"
#include "platform/linux/x11_frontmost_application.h"
#include "platform/linux/x11_paste_keys.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QSettings>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace murmelo;

constexpr const char* usage = R"(Usage:
  murmelo [--headless] [--seed-cloudkit-schema]
  murmelo pairing export FILE
  murmelo pairing qr
  murmelo --help

Murmelo receives dictated text from your watch or phone: on the local network (TCP port 8765) and through the
cloud relay. Each dictation lands on the clipboard once, is pasted into the window in front when you allow it,
and is kept as a note.

  --headless        run the receiver without any window. Every activity event is also printed to standard
                    error as one line: time (UTC), level, title, detail. Stops on Ctrl-C or SIGTERM.
                    (Until the window exists, running without arguments does the same.)
  --seed-cloudkit-schema
                    also create (or, when present, remove) one record of each kind in the notes store.
  pairing export FILE
                    write this desktop's pairing (the JSON a device needs to send here, key included) to FILE,
                    readable by you only. Creates the pairing when there is none yet. Keep the file secret.
  pairing qr        print the pairing as a QR code for a device to scan. The code holds the key.

Environment:
  MURMELO_CLOUD_URL  the relay's base URL (https), instead of the built-in one
  MURMELO_CA_FILE    a CA certificate (PEM) to trust for the relay, for self-hosted relays
  XDG_DATA_HOME, XDG_CONFIG_HOME
                     where the journal, notes, pairing and settings live (default ~/.local/share, ~/.config)
)";

[[noreturn]] void usageError(const QString& message) {
    std::fprintf(stderr, "murmelo: %s\n(try murmelo --help)\n", message.toUtf8().constData());
    std::exit(2);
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

std::unique_ptr<QSettings> openSettings() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Murmelo"),
                                       QStringLiteral("Murmelo"));
}

ferry::Pairing loadPairingOrExit(ActivityLog& log) {
    linux_platform::LinuxHostNames hostNames;
    PairingStore store(harbor::SecureStore::forCurrentUser(), hostNames, cloudURL());
    auto pairing = store.load(log);
    if (!pairing) {
        std::fprintf(stderr, "murmelo: cannot load the pairing: %s\n", pairing.error().toUtf8().constData());
        std::exit(1);
    }
    return std::move(pairing).value();
}

int runPairing(int argc, char** argv, const QStringList& arguments) {
    QCoreApplication app(argc, argv);
    if (arguments.size() < 2 || (arguments[1] == QStringLiteral("export") && arguments.size() != 3) ||
        (arguments[1] == QStringLiteral("qr") && arguments.size() != 2) ||
        (arguments[1] != QStringLiteral("export") && arguments[1] != QStringLiteral("qr")))
        usageError(QStringLiteral("use \"pairing export FILE\" or \"pairing qr\""));
    auto settings = openSettings();
    ActivityLog log(*settings);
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
    std::filesystem::path file = arguments[2].toStdString();
    if (auto written = harbor::files::replace(file, harbor::asBytes(*json), 0600, harbor::files::Durability::durable);
        !written) {
        std::fprintf(stderr, "murmelo: cannot write %s: %s\n", file.c_str(), harbor::describe(written.error()).c_str());
        return 1;
    }
    return 0;
}

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    char byte = 1;
    ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
}

int runHeadless(int argc, char** argv, const QStringList& arguments) {
    QString relay = cloudURL();
    // Qt talks to X11 here (XWayland included). Without an X display it still needs a platform to start on: the
    // clipboard then goes through wl-copy in a Wayland session, or reports that it cannot copy.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Murmelo"));
    QGuiApplication::setApplicationVersion(QStringLiteral(MURMELO_VERSION));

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

    auto settings = openSettings();
    ActivityLog log(*settings);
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
            QString line =
                QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(harbor::millisecondsSince1970(event.date)), Qt::UTC)
                    .toString(Qt::ISODate) +
                QLatin1Char('\t') + toString(event.level) + QLatin1Char('\t') + event.title + QLatin1Char('\t') +
                event.detail.value_or(QString());
            std::fprintf(stderr, "%s\n", line.toUtf8().constData());
        }
        std::fflush(stderr);
        if (!log.events().isEmpty())
            lastPrinted = log.events().front().id;
    });

    std::filesystem::path data = harbor::files::userDataFolder().value_or(std::filesystem::path());
    NotesStoreOptions notesOptions;
    notesOptions.dataFolder = data;
    notesOptions.activityLog = &log;
    auto notes = NotesStore::open(std::move(notesOptions));

    linux_platform::SystemClipboard clipboard;
    linux_platform::X11PasteKeys pasteKeys;
    linux_platform::X11FrontmostApplication front;
    linux_platform::AutostartLoginItem loginItem;
    linux_platform::LinuxHostNames hostNames;
    linux_platform::DBusPowerEvents power;
    linux_platform::LinuxNetworkPathMonitor networkPath;

    ReceiverConfig config;
    config.dataFolder = data;
    config.cloudURL = relay;
    config.version = QStringLiteral(MURMELO_VERSION);
    config.arguments = arguments;
    config.noteSaveDelay = bookkeepingDelay;
    Receiver receiver(config, ReceiverPlatform{clipboard, pasteKeys, front, loginItem, hostNames, power, networkPath},
                      log, *settings, harbor::SecureStore::forCurrentUser(), notes->mainContext());
    receiver.start();
    int status = app.exec();
    std::fprintf(stderr, "murmelo: stopped\n");
    return status;
}

} // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (!arguments.isEmpty() && arguments[0] == QStringLiteral("pairing"))
        return runPairing(argc, argv, arguments);
    for (const QString& argument : arguments) {
        if (argument != QStringLiteral("--headless") && argument != QStringLiteral("--seed-cloudkit-schema"))
            usageError(QStringLiteral("unknown argument \"") + argument + QLatin1Char('"'));
    }
    return runHeadless(argc, argv, arguments);
}
