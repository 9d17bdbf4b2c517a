/*
 * Builds the Overview page as one scrolling column of group boxes and keeps it in step with an
 * OverviewModel. The constructor creates every widget once and keeps pointers to those whose
 * contents change. refresh rewrites them from the model's getters, first at the end of
 * construction and then on every changed signal. The device list is rebuilt from scratch on each
 * refresh, because the number of its lines follows the model. Clicks go the other way: one asks
 * the model to request dictation, the other calls the pairing callback the caller supplied.
 */
#include "ui/views/overview_view.h"

#include "ui/views/icons.h"
#include "ui/views/labels.h"
#include "ui/views/status_row_widget.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace murmelo::ui {

OverviewView::OverviewView(OverviewModel& model, std::function<void()> showPairing, QWidget* parent)
    : QScrollArea(parent), model_(model) {
    // The content widget is resized to the viewport rather than kept at its own size hint, so the
    // group boxes span the page's width.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(14);

    layout->addWidget(titleLabel(QStringLiteral("Overview"), content));

    // 1. The banner.
    auto* banner = new QGroupBox(content);
    auto* bannerLayout = new QHBoxLayout(banner);
    bannerIcon_ = new QLabel(banner);
    bannerIcon_->setFixedSize(36, 36);
    headline_ = new QLabel(banner);
    QFont headlineFont = headline_->font();
    // The headline is a quarter larger than the label's default font: a 12-point default gives 15
    // points.
    headlineFont.setPointSizeF(headlineFont.pointSizeF() * 1.25);
    headlineFont.setWeight(QFont::DemiBold);
    headline_->setFont(headlineFont);
    detail_ = secondaryLabel({}, banner);
    auto* bannerTexts = new QVBoxLayout;
    bannerTexts->addWidget(headline_);
    bannerTexts->addWidget(detail_);
    bannerLayout->addWidget(bannerIcon_, 0, Qt::AlignTop);
    bannerLayout->addSpacing(8);
    bannerLayout->addLayout(bannerTexts, 1);
    layout->addWidget(banner);

    // 2. Receiving.
    auto* receiving = new QGroupBox(QStringLiteral("Receiving"), content);
    auto* receivingLayout = new QVBoxLayout(receiving);
    // Three status rows, filled in refresh from receivingRows in the same order; the relay notice
    // goes in after the second row (i == 1), so it sits between the second and the third.
    for (int i = 0; i < 3; ++i) {
        auto* row = new StatusRowWidget(receiving);
        rows_.append(row);
        receivingLayout->addWidget(row);
        // Under "Cloud backup": after a change of relay, until the code is shown again.
        if (i == 1) {
            relayNotice_ = captionLabel({}, receiving);
            relayNotice_->setContentsMargins(20, 0, 0, 0);
            receivingLayout->addWidget(relayNotice_);
        }
    }
    // Under "When text arrives", aligned with the rows' titles past their dots.
    pasteReason_ = captionLabel({}, receiving);
    pasteReason_->setContentsMargins(20, 0, 0, 0);
    receivingLayout->addWidget(pasteReason_);
    layout->addWidget(receiving);

    // 3. Devices, and pairing another.
    auto* devices = new QGroupBox(QStringLiteral("Devices"), content);
    auto* devicesLayout = new QVBoxLayout(devices);
    devices_ = new QVBoxLayout;
    devicesLayout->addLayout(devices_);
    auto* pair = new QPushButton(symbolIcon(Symbol::qrcode), QStringLiteral("Pair a phone or watch\u2026"), devices);
    // The callback is captured by value and may be empty, in which case the button does nothing.
    connect(pair, &QPushButton::clicked, this, [showPairing] {
        if (showPairing)
            showPairing();
    });
    devicesLayout->addWidget(pair, 0, Qt::AlignLeft);
    layout->addWidget(devices);

    // 4. Asking a device, its shortcut, and the request's status as the group's footer.
    auto* ask = new QGroupBox(content);
    auto* askGroupLayout = new QVBoxLayout(ask);
    auto* askLayout = new QHBoxLayout;
    askGroupLayout->addLayout(askLayout);
    auto* askButton =
        new QPushButton(symbolIcon(Symbol::watchWaves), QStringLiteral("Ask device to start dictation"), ask);
    // The request goes straight to the model; any change of the request's status comes back
    // through changed and refresh.
    connect(askButton, &QPushButton::clicked, this, [this] { model_.askWatchToDictate(); });
    shortcut_ = secondaryLabel({}, ask);
    // Kept on one line so that the stretch before it pushes it to the group's right edge.
    shortcut_->setWordWrap(false);
    askLayout->addWidget(askButton);
    askLayout->addStretch();
    askLayout->addWidget(shortcut_);
    shortcutReason_ = captionLabel({}, ask);
    askGroupLayout->addWidget(shortcutReason_);
    layout->addWidget(ask);
    // Added to the page's layout rather than inside the ask group, so it sits below the group's
    // frame.
    requestStatus_ = secondaryLabel({}, content);
    requestStatus_->setContentsMargins(8, 0, 0, 0);
    layout->addWidget(requestStatus_);
    layout->addStretch();

    setWidget(content);
    // The connection is made before the first refresh, and that refresh fills labels that were
    // created empty.
    connect(&model_, &OverviewModel::changed, this, &OverviewView::refresh);
    refresh();
}

void OverviewView::refresh() {
    bool good = model_.good();
    QIcon icon = symbolIcon(good ? Symbol::statusSuccess : Symbol::statusWarning);
    // Rendered at the widget's pixel ratio so that the 36-point icon stays sharp on high-density
    // screens.
    bannerIcon_->setPixmap(icon.pixmap(QSize(36, 36), devicePixelRatioF()));
    bannerIcon_->setAccessibleName(good ? QStringLiteral("Ready") : QStringLiteral("Needs attention"));
    headline_->setText(model_.headline());
    detail_->setText(model_.detail());

    QList<StatusRow> rows = model_.receivingRows();
    // Bounded by both lists: if the model returns fewer rows than there are widgets, the remaining
    // widgets keep what they last showed, and extra model rows are ignored.
    for (int i = 0; i < rows_.size() && i < rows.size(); ++i)
        rows_[i]->setRow(rows[i]);

    // Takes the first item until none is left. Each item holds a widget or a layout, and deleting
    // the null one of the two does nothing.
    while (QLayoutItem* item = devices_->takeAt(0)) {
        delete item->widget();
        delete item->layout();
        delete item;
    }
    const QList<OverviewModel::Device> devices = model_.devices();
    if (devices.isEmpty()) {
        // Created without a parent; addWidget gives it one, so the next refresh deletes it like
        // any device line.
        auto* none = secondaryLabel({}, nullptr);
        none->setText(OverviewModel::noDevicesText());
        devices_->addWidget(none);
    }
    for (const auto& device : devices) {
        auto* line = new QWidget;
        auto* lineLayout = new QHBoxLayout(line);
        lineLayout->setContentsMargins(0, 2, 0, 2);
        auto* name = new QLabel(device.name, line);
        auto* value = secondaryLabel({}, line);
        value->setText(device.value);
        value->setWordWrap(false);
        lineLayout->addWidget(name);
        lineLayout->addStretch();
        lineLayout->addWidget(value);
        // The accessible name joins both columns, so that a screen reader hears the value with the
        // name: name "A" and value "B" give "A, B".
        line->setAccessibleName(device.name + QStringLiteral(", ") + device.value);
        devices_->addWidget(line);
    }

    // Each optional caption is shown only when the model returns a value; an empty optional also
    // clears the text, so old wording is not left behind if the label is shown again later.
    auto relayNotice = model_.relayNotice();
    relayNotice_->setText(relayNotice.value_or(QString()));
    relayNotice_->setVisible(relayNotice.has_value());
    auto pasteReason = model_.pasteUnavailableReason();
    pasteReason_->setText(pasteReason.value_or(QString()));
    pasteReason_->setVisible(pasteReason.has_value());
    shortcut_->setText(model_.shortcutText());
    auto shortcutReason = model_.shortcutUnavailableReason();
    shortcutReason_->setText(shortcutReason.value_or(QString()));
    shortcutReason_->setVisible(shortcutReason.has_value());
    requestStatus_->setText(model_.requestStatus());
}

} // namespace murmelo::ui
