#pragma once

// The colours of ours that texts are drawn in: secondary texts and captions, folder names, tag chips. Each is
// chosen against the palette it is drawn on, so that it stays readable (4.5:1, the usual bar for body text) on a
// light desktop and on a dark one; the bright colours of the label editor's swatches would not be.

#include "notes/note.h"

#include <QColor>
#include <QPalette>

namespace murmelo::ui {

/// The contrast ratio of two opaque colours as WCAG 2 defines it: 1 (the same) to 21 (black on white).
double contrastRatio(const QColor& first, const QColor& second);
/// `colour` painted at `opacity` over `background`.
QColor blended(const QColor& colour, qreal opacity, const QColor& background);
/// True when the palette draws light text on a dark background.
bool isDarkPalette(const QPalette& palette);

/// The quieter text of subtitles, captions and the table's secondary columns: the palette's text, softened
/// towards the window's colour only as far as it stays readable on the window and on both kinds of table row.
QColor secondaryTextColour(const QPalette& palette);
/// A folder's or tag's colour for text and symbols: a darker shade of it on a light palette, a lighter one on a
/// dark palette.
QColor noteTextColour(NoteColor color, const QPalette& palette);
/// A tag chip's capsule: the tag's colour at 20 % over the table's background, made opaque, so that the chip looks
/// and reads the same on any row, selected or not.
QColor chipFillColour(NoteColor color, const QPalette& palette);

} // namespace murmelo::ui
