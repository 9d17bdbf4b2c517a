/*
 * Draws one status row: a small painted dot coloured by the row's health, the title with an info
 * button beside it, and a caption-style value beneath. setRow copies a StatusRow into the widget,
 * passes its health to the dot and its texts to the labels, and keeps the copy for row().
 */
#include "ui/views/status_row_widget.h"

#include "ui/views/info_button.h"
#include "ui/views/labels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace murmelo::ui {

// Good and bad map to fixed colours. Unknown falls out of the switch to the palette's
// placeholder-text colour at half opacity, so it follows the theme.
QColor healthColour(Health health, const QPalette& palette) {
    switch (health) {
    case Health::good:
        return QColor(0x2e, 0xa0, 0x43);
    case Health::bad:
        return QColor(0xe6, 0x7e, 0x22);
    case Health::unknown:
        break;
    }
    QColor grey = palette.color(QPalette::PlaceholderText);
    grey.setAlphaF(0.5);
    return grey;
}

class StatusRowWidget::Dot : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }
    Health health = Health::unknown;

protected:
    // Fills the whole fixed 8 by 8 rectangle with an antialiased circle that has no outline.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(healthColour(health, palette()));
        painter.drawEllipse(rect());
    }
};

StatusRowWidget::StatusRowWidget(QWidget* parent) : QWidget(parent) {
    dot_ = new Dot(this);
    title_ = new QLabel(this);
    value_ = captionLabel({}, this);
    info_ = new InfoButton(this);

    auto* titleLine = new QHBoxLayout;
    titleLine->setContentsMargins(0, 0, 0, 0);
    titleLine->addWidget(title_);
    titleLine->addWidget(info_);
    titleLine->addStretch();
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(1);
    texts->addLayout(titleLine);
    texts->addWidget(value_);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->addWidget(dot_, 0, Qt::AlignTop | Qt::AlignHCenter);
    layout->addSpacing(6);
    layout->addLayout(texts, 1);
    dot_->setContentsMargins(0, 5, 0, 0);
}

void StatusRowWidget::setRow(const StatusRow& row) {
    row_ = row;
    // Changing the field alone does not repaint the dot, so update() schedules the repaint.
    dot_->health = row.health;
    dot_->update();
    title_->setText(row.title);
    value_->setText(row.value);
    // Without info, the button is hidden and handed an empty text.
    info_->setVisible(row.info.has_value());
    info_->setInfo(row.title, row.info.value_or(QString()));
    // Assistive tools get title and value together, joined by ": ".
    setAccessibleName(row.title + QStringLiteral(": ") + row.value);
}

} // namespace murmelo::ui
