#pragma once

#include "ui/models/settings_model.h"

#include <QScrollArea>
#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace murmelo::ui {

class StatusRowWidget;

/// The Settings form, in the main window's section and in the settings window: six groups (five in a build without
/// a releases page), every switch taking effect at once, and the question before a pairing reset.
class SettingsView : public QScrollArea {
    Q_OBJECT

public:
    /// `showPairing` opens the pairing sheet (also right after a reset).
    SettingsView(SettingsModel& model, std::function<void()> showPairing, QWidget* parent = nullptr);

    /// Asks "Reset pairing?"; true when the user chose to reset. Tests answer it themselves.
    using Confirm = std::function<bool(QWidget* parent)>;
    void setConfirm(Confirm confirm) { confirm_ = std::move(confirm); }
    void resetPairingAsked();
    /// How resetting the token asks first: a dialog over this view unless a test answers itself.
    void setAsk(Ask ask) { ask_ = std::move(ask); }
    void resetTokenAsked();

private:
    void refresh();

    SettingsModel& model_;
    std::function<void()> showPairing_;
    Confirm confirm_;
    Ask ask_;
    QRadioButton* copyOnly_;
    QRadioButton* copyAndPaste_;
    QWidget* permission_;
    StatusRowWidget* permissionRow_;
    QPushButton* permissionButton_;
    QLabel* pasteReason_;
    QCheckBox* cloud_;
    QLineEdit* relay_;
    QLabel* relayNote_;
    QLabel* raycastStatus_;
    QCheckBox* showInMenuBar_;
    QCheckBox* openAtLogin_;
    QCheckBox* automaticUpdates_;
};

} // namespace murmelo::ui
