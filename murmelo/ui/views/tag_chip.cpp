/*
 * Measures and paints tag chips for a note's tags, and wraps one chip in a checkable button for
 * the note editor. tagChipSize and paintTagChip both derive their metrics from chipFont, so a
 * measured chip and a painted one agree. TagToggle leaves a 2-pixel margin on every side and
 * paints its chip dimmed while unchecked.
 */
#include "ui/views/tag_chip.h"

#include "ui/views/colours.h"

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

// Four fifths of the base size in medium weight: for example, 12 pt becomes 9.6 pt.
QFont chipFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.8);
    font.setWeight(QFont::Medium);
    return font;
}

// Text width plus 6 px on each side, and line height plus 2 px above and below: a 30 px name in a
// 12 px high font gives 42 by 16.
QSize tagChipSize(const TagChipData& chip, const QFont& base) {
    QFontMetrics metrics(chipFont(base));
    return {metrics.horizontalAdvance(chip.name) + 2 * horizontalPadding, metrics.height() + 2 * verticalPadding};
}

void paintTagChip(QPainter& painter, QPoint origin, const TagChipData& chip, const QFont& base, const QPalette& palette,
                  bool dimmed) {
    QRectF box(origin, tagChipSize(chip, base));
    QColor text = noteTextColour(chip.color, palette);
    // A tag the note does not carry is fainter and outlined, but its name stays as readable as the others.
    QColor fill = dimmed ? blended(noteColour(chip.color), 0.08, palette.color(QPalette::Active, QPalette::Base))
                         : chipFillColour(chip.color, palette);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(dimmed ? QPen(text, 1, Qt::DotLine) : Qt::NoPen);
    painter.setBrush(fill);
    qreal radius = box.height() / 2;
    // The half-pixel inset keeps the centred 1-pixel dotted outline inside the box. A radius of
    // half the height rounds the ends into a capsule.
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.setPen(text);
    painter.setFont(chipFont(base));
    painter.drawText(box, Qt::AlignCenter, chip.name);
    // save and restore leave the caller's pen, brush, font and render hints as they were.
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
    // The extra 4 pixels are the 2-pixel margin on each side that paintEvent leaves by drawing at
    // (2, 2).
    return tagChipSize(chip_, font()) + QSize(4, 4);
}

void TagToggle::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    paintTagChip(painter, QPoint(2, 2), chip_, font(), palette(), !isChecked());
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

} // namespace murmelo::ui
