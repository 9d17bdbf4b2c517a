#pragma once

// A started receiver on stand-in desktop services and a private folder, for the view-model tests.

#include "engine/receiver.h"
#include "harbor/text.h"
#include "harbor/uuid.h"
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

namespace murmelo::ui {

/// The fakes, with the one-line reason a desktop without the service gives (none unless set).
struct ExplainingPasteKeys : fake::FakePasteKeys {
    QString reason;
    QString unavailableReason() override { return reason; }
};

struct ExplainingHotkey : fake::FakeHotkey {
    QString reason;
    QString unavailableReason() override { return reason; }
};

struct ReceiverHarness {
    testsupport::TempDir dir;
    QSettings settings{QString::fromStdString((dir / "settings.ini").string()), QSettings::IniFormat};
    ActivityLog log{settings};
    std::unique_ptr<NotesStore> store =
        NotesStore::open(NotesStoreOptions{dir / "data", nullptr, harbor::Clock::now, std::chrono::milliseconds(2000)});
    fake::FakeClipboard clipboard;
    ExplainingPasteKeys pasteKeys;
    fake::FakeFrontmostApplication front;
    fake::FakeLoginItem loginItem;
    fake::FakeHostNames hostNames;
    fake::FakePowerEvents power;
    fake::FakeNetworkPathMonitor networkPath;
    ExplainingHotkey hotkey;
    std::unique_ptr<Receiver> receiver;

    /// `port` 0: any free port. `cloudURLOverride`: the relay for the run, as MURMELO_CLOUD_URL gives it; without
    /// one, the settings decide.
    explicit ReceiverHarness(quint16 port = 0,
                             std::optional<QString> cloudURLOverride = QStringLiteral("https://relay.example.com/")) {
        hostNames.computer = QStringLiteral("Anna's Laptop");
        hostNames.localHost = QStringLiteral("annas-laptop");
        ReceiverConfig config;
        config.dataFolder = dir / "data";
        config.cloudURLOverride = std::move(cloudURLOverride);
        config.version = QStringLiteral("0.1.0");
        config.listener.port = port;
        receiver = std::make_unique<Receiver>(
            config, ReceiverPlatform{clipboard, pasteKeys, front, loginItem, hostNames, power, networkPath}, log,
            settings, harbor::SecureStore(dir / "secure-store"), store->mainContext());
        receiver->setHotkey(&hotkey);
    }

    /// A dictation from `from` delivered by `route`, as a sender's would be.
    void deliver(const char* from, const char* route, const char* text = "Hello") {
        harbor::Dictation dictation(harbor::text::lowercased(harbor::randomUUID()), text,
                                    harbor::millisecondsSince1970(harbor::Clock::now()), std::string(from));
        receiver->delivery()->deliver(dictation, QString::fromUtf8(route));
    }
};

} // namespace murmelo::ui
