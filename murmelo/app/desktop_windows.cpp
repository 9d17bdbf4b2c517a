/*
 * Builds the desktop's view models over the engine objects, then the main window, a separate
 * settings window, the pairing sheet and the tray icon over those models, and wires their actions
 * together. The main window's settings section and the settings window are both SettingsViews over
 * the one settingsModel_, so a change in either shows in the other. The tray's visibility follows
 * that model's changed signal. The models are members built before the constructor's body runs, so
 * every view made there can refer to them. The windows are held in unique_ptrs, which lets the
 * header name their types only by forward declaration.
 */
#include "app/desktop_windows.h"

#include "ui/views/activity_view.h"
#include "ui/views/icons.h"
#include "ui/views/main_window.h"
#include "ui/views/notes_view.h"
#include "ui/views/overview_view.h"
#include "ui/views/pairing_sheet.h"
#include "ui/views/settings_view.h"
#include "ui/views/tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>

namespace murmelo::app {

// The tray model's callbacks capture this and reach window_ and settingsWindow_, which exist only
// once the body below has made them.
DesktopWindows::DesktopWindows(Receiver& receiver, ActivityLog& log, LocalAPI& localAPI, QSettings& settings,
                               Clipboard& clipboard, NotesContext& notes, Updater* updater)
    : updater_(updater), overview_(receiver), activity_(log), notes_(notes, clipboard),
      settingsModel_(receiver, &localAPI, settings, clipboard, updater_), pairing_(receiver),
      trayModel_(receiver,
                 {[this] { showMainWindow(); }, [this] { showSettingsWindow(); }, [] { QCoreApplication::quit(); }}) {
    // Closing the last window must not end the process; only the Quit actions wired below and the
    // tray's quit callback call QCoreApplication::quit.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("murmelo"), ui::symbolIcon(ui::Symbol::app)));
    QGuiApplication::setDesktopFileName(QStringLiteral("murmelo"));
    auto showPairing = [this] { showPairingSheet(); };
    window_ = std::make_unique<ui::MainWindow>(
        ui::MainWindow::Sections{new ui::OverviewView(overview_, showPairing), new ui::NotesView(notes_),
                                 new ui::ActivityView(activity_, clipboard),
                                 new ui::SettingsView(settingsModel_, showPairing)},
        settings);
    window_->setAbout(QStringLiteral(MURMELO_VERSION), QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                                                              QStringLiteral("doc/murmelo/README.md")));
    // The help menu gets "Check for Updates…" only when an updater was given.
    if (updater_)
        window_->helpMenu()->addAction(QStringLiteral("Check for Updates\u2026"),
                                       [this] { updater_->checkForUpdates(); });
    QObject::connect(window_->settingsWindowAction(), &QAction::triggered, window_.get(),
                     [this] { showSettingsWindow(); });
    QObject::connect(window_->quitAction(), &QAction::triggered, qApp, &QCoreApplication::quit);
    // A second SettingsView over the same model, shown on its own as the settings window.
    settingsWindow_ = std::make_unique<ui::SettingsView>(settingsModel_, showPairing);
    settingsWindow_->setWindowTitle(QStringLiteral("Murmelo Settings"));
    settingsWindow_->resize(520, 620);
    // Ctrl+Q quits from the settings window too.
    settingsWindow_->addAction(window_->quitAction());
    sheet_ = std::make_unique<ui::PairingSheet>(pairing_, window_.get());
    tray_ = std::make_unique<ui::TrayIcon>(trayModel_);
    // Without a tray on this desktop the icon cannot show, whatever the setting says, and closing the window
    // then only minimises it.
    auto followTraySetting = [this] {
        bool shown = settingsModel_.showMenuBarItem();
        tray_->setShown(shown);
        window_->setTrayIconShown(shown && QSystemTrayIcon::isSystemTrayAvailable());
    };
    followTraySetting();
    // tray_ is the context object, so the connection ends when the tray icon is destroyed.
    QObject::connect(&settingsModel_, &ui::SettingsModel::changed, tray_.get(), followTraySetting);
    QObject::connect(tray_->icon(), &QSystemTrayIcon::activated, tray_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // Only a plain activation (Trigger) opens the main window; other
                         // activation reasons are ignored here.
                         if (reason == QSystemTrayIcon::Trigger)
                             showMainWindow();
                     });
}

// Defaulted here, where the forward-declared window types are complete, so the unique_ptrs can
// delete them.
DesktopWindows::~DesktopWindows() = default;

void DesktopWindows::showMainWindow() {
    window_->bringForward();
}

void DesktopWindows::showSettingsWindow() {
    QScreen* screen = window_->screen();
    // Fitted to the main window's screen only while hidden, so a settings window already on screen
    // keeps its place when asked for again.
    if (!settingsWindow_->isVisible() && screen)
        ui::fitWindowInto(*settingsWindow_, screen->availableGeometry());
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

void DesktopWindows::showPairingSheet() {
    // The sheet's parent is the main window, so the main window is brought forward first.
    showMainWindow();
    sheet_->show();
    sheet_->raise();
}

} // namespace murmelo::app
