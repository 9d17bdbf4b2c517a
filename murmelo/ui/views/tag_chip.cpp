#include "ui/views/tag_chip.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace murmelo::ui {

namespace {
constexpr int horizontalPadding = 6;
constexpr int verticalPadding = 2;
} // namespace

QColor noteColour(NoteColor color) {
    return QColor::fromRgb(notes_section::colorRGB(color));
}

QFont chipFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.8);
    font.setWeight(QFont::Medium);
    return font;
}

QSize tagChipSize(const TagChipData& chip, const QFont& base) {
    QFontMetrics metrics(chipFont(base));
    return {metrics.horizontalAdvance(chip.name) + 2 * horizontalPadding, metrics.height() + 2 * verticalPadding};
}

void paintTagChip(QPainter& painter, QPoint origin, const TagChipData& chip, const QFont& base, bool dimmed) {
    QRectF box(origin, tagChipSize(chip, base));
    QColor colour = noteColour(chip.color);
    QColor fill = colour;
    fill.setAlphaF(dimmed ? 0.08 : 0.2);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(dimmed ? QPen(colour, 1, Qt::DotLine) : Qt::NoPen);
    painter.setBrush(fill);
    qreal radius = box.height() / 2;
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.setPen(dimmed ? colour.lighter(130) : colour);
    painter.setFont(chipFont(base));
    painter.drawText(box, Qt::AlignCenter, chip.name);
    painter.restore();
}

TagToggle::TagToggle(TagChipData chip, QWidget* parent) : QAbstractButton(parent), chip_(std::move(chip)) {
    setCheckable(true);
    setText(chip_.name);
    setAccessibleName(chip_.name);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
}

QSize TagToggle::sizeHint() const {
    return tagChipSize(chip_, font()) + QSize(4, 4);
}

void TagToggle::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    paintTagChip(painter, QPoint(2, 2), chip_, font(), !isChecked());
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

} // namespace murmelo::ui
