// Renders the desktop views with sample data to PNG files, for reviewers to look at:
//   murmelo-screenshots FOLDER
// Runs on any Qt platform; scripts/screenshots uses the offscreen one. The engine runs on stand-in desktop
// services in a temporary folder, so nothing of the user's is read or changed.

#include "../tests/receiver_harness.h"
#include "platform/fake/fake_updater.h"
#include "ui/models/activity_model.h"
#include "ui/models/overview_model.h"
#include "ui/models/pairing_sheet_model.h"
#include "ui/models/settings_model.h"
#include "ui/models/tray_menu_model.h"
#include "ui/views/activity_view.h"
#include "ui/views/main_window.h"
#include "ui/views/overview_view.h"
#include "ui/views/pairing_sheet.h"
#include "ui/views/settings_view.h"
#include "ui/views/tray_icon.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTimer>
#include <cstdio>

using namespace murmelo;
using namespace murmelo::ui;

namespace {

bool save(QWidget& widget, const QString& folder, const char* name) {
    widget.ensurePolished();
    QApplication::processEvents();
    QString file = QDir(folder).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
    bool saved = widget.grab().save(file);
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", file.toUtf8().constData());
    return saved;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: murmelo-screenshots FOLDER\n");
        return 2;
    }
    QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QStringLiteral("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));

    ReceiverHarness h;
    h.receiver->start();
    h.receiver->delivery()->refreshPermissions();
    h.deliver("Anna's Watch", "Local Wi\u2011Fi");
    h.deliver("Anna's iPhone", "Cloud");
    h.log.add(ActivityEvent::Level::warning, QStringLiteral("Cloud connection lost"),
              QStringLiteral("Retrying automatically \u00b7 Reconnecting in 2 s"));
    h.receiver->cloudStateChanged(CloudState::connected());

    fake::FakeUpdater updater;
    OverviewModel overview(*h.receiver);
    ActivityModel activity(h.log);
    SettingsModel settings(*h.receiver, nullptr, h.settings, h.clipboard, updater);
    PairingSheetModel pairing(*h.receiver);
    TrayMenuModel tray(*h.receiver, {});

    auto* notes = new QLabel(QStringLiteral("Notes"));
    notes->setAlignment(Qt::AlignCenter);
    MainWindow window({new OverviewView(overview, {}), notes, new ActivityView(activity, h.clipboard),
                       new SettingsView(settings, {})},
                      h.settings);
    window.show();
    bool ok = true;
    const std::pair<MainWindow::Section, const char*> sections[] = {{MainWindow::Section::overview, "main-overview"},
                                                                    {MainWindow::Section::notes, "main-notes"},
                                                                    {MainWindow::Section::activity, "main-activity"},
                                                                    {MainWindow::Section::settings, "main-settings"}};
    for (const auto& [section, name] : sections) {
        window.showSection(section);
        ok = save(window, folder, name) && ok;
    }

    SettingsView settingsWindow(settings, {});
    settingsWindow.setWindowTitle(QStringLiteral("Murmelo Settings"));
    settingsWindow.resize(520, 620);
    settingsWindow.show();
    ok = save(settingsWindow, folder, "settings-window") && ok;

    PairingSheet sheet(pairing, &window);
    sheet.show();
    ok = save(sheet, folder, "pairing-sheet") && ok;

    TrayIcon trayIcon(tray);
    QMenu* menu = trayIcon.menu();
    menu->popup(QPoint(0, 0));
    ok = save(*menu, folder, "tray-menu") && ok;
    menu->hide();
    return ok ? 0 : 1;
}
