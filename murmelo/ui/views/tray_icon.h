#pragma once

#include "ui/models/tray_menu_model.h"

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

namespace murmelo::ui {

/// The tray icon (a StatusNotifierItem where the desktop offers one) with the menu of the model, rebuilt whenever
/// it changes. Shown while "Show in system tray" is on.
class TrayIcon : public QObject {
    Q_OBJECT

public:
    explicit TrayIcon(TrayMenuModel& model, QObject* parent = nullptr);

    void setShown(bool shown);
    QMenu* menu() { return &menu_; }
    QSystemTrayIcon* icon() { return &icon_; }

private:
    void rebuild();

    TrayMenuModel& model_;
    QSystemTrayIcon icon_;
    QMenu menu_;
    bool rebuildPending_ = false;
};

} // namespace murmelo::ui
