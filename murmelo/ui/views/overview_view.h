#pragma once

#include "ui/models/overview_model.h"

#include <QScrollArea>
#include <functional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace murmelo::ui {

class StatusRowWidget;

/// The Overview section: the status banner, "Receiving", "Devices" with the pairing button, and the ask-the-device
/// row with the request's status under it. Redraws whenever the model says anything changed.
class OverviewView : public QScrollArea {
    Q_OBJECT

public:
    /// `showPairing` opens the pairing sheet.
    OverviewView(OverviewModel& model, std::function<void()> showPairing, QWidget* parent = nullptr);

private:
    void refresh();

    OverviewModel& model_;
    QLabel* bannerIcon_;
    QLabel* headline_;
    QLabel* detail_;
    QList<StatusRowWidget*> rows_;
    QLabel* pasteReason_;
    QLabel* relayNotice_;
    QVBoxLayout* devices_;
    QLabel* shortcut_;
    QLabel* shortcutReason_;
    QLabel* requestStatus_;
};

} // namespace murmelo::ui
