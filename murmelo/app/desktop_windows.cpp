#include "app/desktop_windows.h"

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
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>

namespace murmelo::app {

DesktopWindows::DesktopWindows(Receiver& receiver, ActivityLog& log, LocalAPI& localAPI, QSettings& settings,
                               Clipboard& clipboard, NotesContext& notes, Updater& updater)
    : updater_(updater), overview_(receiver), activity_(log), notes_(notes, clipboard),
      settingsModel_(receiver, &localAPI, settings, clipboard, updater_), pairing_(receiver),
      trayModel_(receiver,
                 {[this] { showMainWindow(); }, [this] { showSettingsWindow(); }, [] { QCoreApplication::quit(); }}) {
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

DesktopWindows::~DesktopWindows() = default;

void DesktopWindows::showMainWindow() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void DesktopWindows::showSettingsWindow() {
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

void DesktopWindows::showPairingSheet() {
    showMainWindow();
    sheet_->show();
    sheet_->raise();
}

} // namespace murmelo::app
