#pragma once

#include "ui/models/pairing_sheet_model.h"

#include <QDialog>
#include <QImage>
#include <functional>

class QLabel;

namespace murmelo::ui {

/// The pairing code for a phone's camera: the receiver's pairing as a QR code with hard pixel edges on white, the
/// warning, and the export to a file the user picks.
class PairingSheet : public QDialog {
    Q_OBJECT

public:
    /// Asks where to save; an empty answer means the user cancelled. The default shows the desktop's save dialog.
    using SaveLocation = std::function<QString(QWidget* parent, const QString& proposedName)>;

    PairingSheet(PairingSheetModel& model, QWidget* parent = nullptr, SaveLocation saveLocation = {});

    /// The code as drawn: `codeSide` points square plus the margin, at the screen's pixel ratio; a null image
    /// when there is no code.
    QImage codeImage(qreal devicePixelRatio = 1.0) const;

    void exportToFile();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    PairingSheetModel& model_;
    SaveLocation saveLocation_;
    QLabel* code_;
    QLabel* status_;
};

} // namespace murmelo::ui
