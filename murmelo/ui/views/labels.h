#pragma once

// The few kinds of text the views share, so that every section looks alike: a section's title, secondary text
// (quieter colour) and captions (quieter and smaller).

#include "ui/views/icons.h"

#include <QLabel>

namespace murmelo::ui {

/// Large and bold, as a section's or a sheet's title; `scale` against the normal font.
QLabel* titleLabel(const QString& text, QWidget* parent, qreal scale = 1.5);
/// In the secondary colour (colours.h), which follows the palette, wrapping.
QLabel* secondaryLabel(const QString& text, QWidget* parent);
/// Secondary and a little smaller: footers, captions, values under a row's title.
QLabel* captionLabel(const QString& text, QWidget* parent);

/// What a list shows in place of its rows while it has none: the symbol, large and quiet, the title and, when
/// there is one, the description, centred. The two texts are the labels named "emptyTitle" and "emptyDescription".
QWidget* emptyState(Symbol symbol, const QString& title, const QString& description, QWidget* parent);

} // namespace murmelo::ui
