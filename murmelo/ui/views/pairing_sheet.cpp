/*
 * Shows the pairing QR code in a modal dialog and exports the pairing to a file. The constructor
 * lays out the fixed texts from PairingSheetModel and two labels that change: the code and the
 * status line. refresh redraws both from the model at construction, on every changed signal, and
 * each time the dialog is shown, when the model is also told it was presented. codeImage turns the
 * model's grid of modules into a bitmap. exportToFile gets a path from the SaveLocation callback
 * and hands it to the model.
 */
#include "ui/views/pairing_sheet.h"

#include "ui/views/labels.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWindow>

namespace murmelo::ui {

PairingSheet::PairingSheet(PairingSheetModel& model, QWidget* parent, SaveLocation saveLocation)
    : QDialog(parent), model_(model), saveLocation_(std::move(saveLocation)) {
    // A caller can pass its own SaveLocation; without one, the default proposes the file name
    // inside the user's Documents folder and offers a JSON filter.
    if (!saveLocation_)
        saveLocation_ = [](QWidget* parent, const QString& proposedName) {
            QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
            return QFileDialog::getSaveFileName(parent, QStringLiteral("Export Pairing"),
                                                folder + QLatin1Char('/') + proposedName,
                                                QStringLiteral("JSON (*.json)"));
        };
    setWindowTitle(PairingSheetModel::title());
    setModal(true);
    setFixedWidth(PairingSheetModel::sheetWidth);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);
    QLabel* title = titleLabel(PairingSheetModel::title(), this, 1.4);
    title->setAlignment(Qt::AlignCenter);
    auto* instructions = new QLabel(PairingSheetModel::instructions(), this);
    instructions->setWordWrap(true);
    instructions->setAlignment(Qt::AlignCenter);
    code_ = new QLabel(this);
    code_->setAlignment(Qt::AlignCenter);
    code_->setAccessibleName(QStringLiteral("Pairing code"));
    QLabel* warning = captionLabel(PairingSheetModel::warning(), this);
    warning->setAlignment(Qt::AlignCenter);

    auto* buttons = new QHBoxLayout;
    auto* exportButton = new QPushButton(PairingSheetModel::exportTitle(), this);
    // Not auto-default, so Return triggers Done even while Export has focus.
    exportButton->setAutoDefault(false);
    auto* done = new QPushButton(PairingSheetModel::doneTitle(), this);
    done->setDefault(true);
    buttons->addWidget(exportButton);
    buttons->addStretch();
    buttons->addWidget(done);
    status_ = captionLabel({}, this);
    // The result line reads in the normal colour: it is news, not a hint.
    status_->setForegroundRole(QPalette::WindowText);

    layout->addWidget(title);
    layout->addWidget(instructions);
    layout->addWidget(code_, 0, Qt::AlignCenter);
    layout->addWidget(warning);
    layout->addLayout(buttons);
    layout->addWidget(status_);

    connect(exportButton, &QPushButton::clicked, this, &PairingSheet::exportToFile);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    connect(&model_, &PairingSheetModel::changed, this, &PairingSheet::refresh);
    refresh();
}

QImage PairingSheet::codeImage(qreal devicePixelRatio) const {
    auto code = model_.code();
    if (!code)
        return {};
    // The modules at 6 pixels each, then stretched to the square without smoothing, so every edge stays hard
    // at any pixel ratio.
    const int modulePixels = PairingSheetModel::pixelsPerModule;
    // At 6 pixels per module, a code 25 modules wide gives a 150 by 150 grayscale image, all white
    // before the dark modules are drawn.
    QImage modules(code->width * modulePixels, code->width * modulePixels, QImage::Format_Grayscale8);
    modules.fill(Qt::white);
    for (int row = 0; row < code->width; ++row)
        for (int column = 0; column < code->width; ++column)
            if (code->isDark(row, column))
                for (int y = 0; y < modulePixels; ++y)
                    std::fill_n(modules.scanLine(row * modulePixels + y) + column * modulePixels, modulePixels, 0);
    // The code's square plus a margin on each side, in points; multiplying by the ratio gives
    // device pixels, so a ratio of 2 doubles each side.
    const int side = PairingSheetModel::codeSide + 2 * PairingSheetModel::margin;
    QImage image(QSize(side, side) * devicePixelRatio, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    // Without smoothing, the scale from module pixels to the target rectangle samples the nearest
    // pixel, so no grey appears between modules.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRectF(PairingSheetModel::margin * devicePixelRatio, PairingSheetModel::margin * devicePixelRatio,
                             PairingSheetModel::codeSide * devicePixelRatio,
                             PairingSheetModel::codeSide * devicePixelRatio),
                      modules);
    painter.end();
    // With the ratio set, the pixmap reports its size in points, so the label lays it out at the
    // same size whatever the screen's density.
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

void PairingSheet::exportToFile() {
    // With no payload there is nothing to export, and the save dialog is not opened.
    if (!model_.payload())
        return;
    QString file = saveLocation_(this, PairingSheetModel::proposedFileName());
    // An empty path means the user cancelled.
    if (file.isEmpty())
        return;
    // encodeName converts the path to the platform's file-name encoding before it becomes a
    // std::filesystem::path.
    model_.exportTo(std::filesystem::path(QFile::encodeName(file).toStdString()));
}

void PairingSheet::showEvent(QShowEvent* event) {
    // presented runs before refresh, so whatever the model updates on presentation is drawn at
    // once.
    model_.presented();
    refresh();
    QDialog::showEvent(event);
}

void PairingSheet::refresh() {
    // windowHandle is null until the dialog has a native window; until then the widget's own ratio
    // is used.
    qreal ratio = windowHandle() ? windowHandle()->devicePixelRatio() : devicePixelRatioF();
    QImage image = codeImage(ratio);
    // With no code the label is hidden rather than showing an empty pixmap.
    code_->setVisible(!image.isNull());
    code_->setPixmap(QPixmap::fromImage(image));
    status_->setText(model_.status());
    status_->setVisible(!model_.status().isEmpty());
}

} // namespace murmelo::ui
