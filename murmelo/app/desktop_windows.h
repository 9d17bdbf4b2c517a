#pragma once
// The desktop application's windows over the engine: the main window, the settings window, the pairing sheet and
// the tray icon.

#include "activity/activity_log.h"
#include "engine/local_api.h"
#include "engine/receiver.h"
#include "notes/notes_controller.h"
#include "platform/clipboard.h"
#include "platform/updater.h"
#include "ui/models/activity_model.h"
#include "ui/models/overview_model.h"
#include "ui/models/pairing_sheet_model.h"
#include "ui/models/settings_model.h"
#include "ui/models/tray_menu_model.h"

#include <QSettings>

#include <memory>

namespace murmelo::ui {
class MainWindow;
class PairingSheet;
class SettingsView;
class TrayIcon;
} // namespace murmelo::ui

namespace murmelo::app {

/// Closing a window never quits; "Quit" in the tray menu (or Ctrl+Q in the window) does. Without a tray icon,
/// closing the main window minimises it, so that Murmelo is never out of reach.
class DesktopWindows {
public:
    /// `updater` is null in a build that names no releases page: then neither "Check for Updates…" nor the
    /// Settings' "Updates" group appears.
    DesktopWindows(Receiver& receiver, ActivityLog& log, LocalAPI& localAPI, QSettings& settings, Clipboard& clipboard,
                   NotesContext& notes, Updater* updater);
    ~DesktopWindows();

    /// Shows the main window in front, restored when it was minimised: a second launch asks for it.
    void showMainWindow();

private:
    void showSettingsWindow();
    void showPairingSheet();

    Updater* updater_;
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

} // namespace murmelo::app
