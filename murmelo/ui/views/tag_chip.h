#pragma once

// The small capsule that shows a tag: the name in a small medium-weight font, in the tag's colour, on the same
// colour at 20 % strength. Drawn by the table's delegate and by the editor's tag toggles alike.

#include "ui/models/notes_section.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>

class QPainter;

namespace murmelo::ui {

QColor noteColour(NoteColor color);
QFont chipFont(const QFont& base);
QSize tagChipSize(const TagChipData& chip, const QFont& base);
/// Draws the chip with its top-left corner at `origin`; `dimmed` for a tag the note does not carry.
void paintTagChip(QPainter& painter, QPoint origin, const TagChipData& chip, const QFont& base, bool dimmed = false);

/// A tag in the note editor: a chip that is on while the note carries the tag.
class TagToggle : public QAbstractButton {
    Q_OBJECT

public:
    TagToggle(TagChipData chip, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TagChipData chip_;
};

} // namespace murmelo::ui
