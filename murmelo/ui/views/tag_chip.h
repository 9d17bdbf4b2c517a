#pragma once

// The small capsule that shows a tag: the name in a small medium-weight font, in a readable shade of the tag's
// colour, on the same colour at 20 % strength. Drawn by the table's delegate and by the editor's tag toggles alike.

#include "ui/models/notes_section.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QPalette>

class QPainter;

namespace murmelo::ui {

/// The colour itself, as the label editor's swatches show it; texts take `noteTextColour` (colours.h).
QColor noteColour(NoteColor color);
QFont chipFont(const QFont& base);
QSize tagChipSize(const TagChipData& chip, const QFont& base);
/// Draws the chip with its top-left corner at `origin`, in the shades of `palette`; `dimmed` for a tag the note
/// does not carry.
void paintTagChip(QPainter& painter, QPoint origin, const TagChipData& chip, const QFont& base, const QPalette& palette,
                  bool dimmed = false);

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
