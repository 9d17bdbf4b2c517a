#include "ui/views/labels.h"

#include <QVBoxLayout>

namespace murmelo::ui {

QLabel* titleLabel(const QString& text, QWidget* parent, qreal scale) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(true);
    label->setFont(font);
    label->setAccessibleName(text);
    return label;
}

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setWordWrap(true);
    return label;
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
    QLabel* label = secondaryLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    return label;
}

QWidget* emptyState(Symbol symbol, const QString& title, const QString& description, QWidget* parent) {
    auto* state = new QWidget(parent);
    auto* layout = new QVBoxLayout(state);
    layout->addStretch();
    auto* image = new QLabel(state);
    QColor quiet = state->palette().color(QPalette::PlaceholderText);
    image->setPixmap(symbolIcon(symbol, quiet).pixmap(QSize(40, 40), state->devicePixelRatioF()));
    image->setAlignment(Qt::AlignCenter);
    // The picture repeats the title, so a screen reader skips it.
    image->setAccessibleName(QString());
    layout->addWidget(image);
    QLabel* heading = titleLabel(title, state, 1.25);
    heading->setObjectName(QStringLiteral("emptyTitle"));
    heading->setForegroundRole(QPalette::PlaceholderText);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    QLabel* text = secondaryLabel(description, state);
    text->setObjectName(QStringLiteral("emptyDescription"));
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text);
    layout->addStretch();
    return state;
}

} // namespace murmelo::ui
