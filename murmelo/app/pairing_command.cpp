#include "app/pairing_command.h"

#include "app/command_line.h"
#include "app/pairing_qr.h"
#include "app/receiver_lock.h"
#include "app/relay_address.h"
#include "app/user_folders.h"
#include "engine/pairing_store.h"
#include "harbor/files.h"

#include <QCoreApplication>

#include <cstdio>
#include <filesystem>

namespace murmelo::app {

namespace {

// The pairing the window shows. While a receiver runs, that is the one it keeps in the store (rewritten whenever its
// relay changes), whatever this shell's MURMELO_CLOUD_URL says; otherwise it is brought up to date here. The lock,
// held meanwhile, keeps a receiver from starting half-way.
ferry::Pairing loadPairingOrExit(const UserFolders& folders, ActivityLog& log, const QString& cloudURL,
                                 HostNames& hostNames) {
    PairingStore store(harbor::SecureStore::forCurrentUser(), hostNames, cloudURL);
    pid_t holder = 0;
    auto lock = ReceiverLock::tryTake(folders.data, &holder);
    if (!lock)
        fail(lock.error());
    if (!*lock) {
        auto stored = store.stored();
        if (!stored)
            fail(QStringLiteral("cannot load the pairing: ") + stored.error());
        if (*stored)
            return **stored;
        // A new key made here would match no running receiver, which keeps its own in memory: devices that scanned
        // it could not send, and the next start would cut off those that scanned the old one.
        fail(QStringLiteral("a receiver is running") +
             (holder > 0 ? QStringLiteral(" (process ") + QString::number(holder) + QLatin1Char(')') : QString()) +
             QStringLiteral(" but its pairing is not in the secure store; show the pairing code from its window, or "
                            "stop it and try again"));
    }
    auto pairing = store.load(log);
    if (!pairing)
        fail(QStringLiteral("cannot load the pairing: ") + pairing.error());
    return std::move(pairing).value();
}

int resetPairing(const UserFolders& folders, ActivityLog& log, const QString& cloudURL, HostNames& hostNames) {
    pid_t holder = 0;
    auto lock = ReceiverLock::tryTake(folders.data, &holder);
    if (!lock)
        fail(lock.error());
    if (!*lock)
        fail(QStringLiteral("a receiver is running") +
             (holder > 0 ? QStringLiteral(" (process ") + QString::number(holder) + QLatin1Char(')') : QString()) +
             QStringLiteral(": reset the pairing there, or stop it and try again"));
    PairingStore store(harbor::SecureStore::forCurrentUser(), hostNames, cloudURL);
    if (auto stored = store.store(store.current(ferry::Pairing::generateKey())); !stored) {
        log.add(ActivityEvent::Level::failure, QStringLiteral("Couldn't reset pairing"));
        fail(QStringLiteral("cannot reset the pairing: ") + stored.error());
    }
    log.add(ActivityEvent::Level::warning, QStringLiteral("Pairing reset"),
            QStringLiteral("Scan the new code on your phone. Old devices can no longer send."));
    std::puts("Pairing reset: scan the new code on your devices (murmelo pairing qr). Devices holding the old one "
              "can no longer send.");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int runPairingCommand(int argc, char** argv, const QStringList& arguments, const QString& builtInCloudURL,
                      const CommandBackends& backends) {
    // The file name exactly as given: bytes, whatever the locale's encoding makes of them.
    std::filesystem::path file = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::path();
    bool known = arguments.size() >= 2 && ((arguments[1] == QStringLiteral("export") && arguments.size() == 3) ||
                                           (arguments[1] == QStringLiteral("qr") && arguments.size() == 2) ||
                                           (arguments[1] == QStringLiteral("reset") && arguments.size() == 2));
    if (!known)
        usageError(QStringLiteral("use \"pairing export FILE\", \"pairing qr\" or \"pairing reset\""));
    UserFolders folders = userFoldersOrExit();
    QCoreApplication app(argc, argv);
    Settings settings = backends.openSettings(folders);
    ActivityLog log(*settings.settings);
    settings.report(log);
    QString cloudURL = relayAddressInForce(*settings.settings, relaySourcesOrExit(builtInCloudURL)).pairingURL();
    std::unique_ptr<HostNames> hostNames = backends.hostNames();
    if (arguments[1] == QStringLiteral("reset"))
        return resetPairing(folders, log, cloudURL, *hostNames);
    ferry::Pairing pairing = loadPairingOrExit(folders, log, cloudURL, *hostNames);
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

} // namespace murmelo::app
