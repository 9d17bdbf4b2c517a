#pragma once

// The few kinds of text the views share, so that every section looks alike: a section's title, secondary text
// (quieter colour) and captions (quieter and smaller).

#include <QIcon>
#include <QLabel>
#include <QStyle>

namespace murmelo::ui {

/// Large and bold, as a section's or a sheet's title; `scale` against the normal font.
QLabel* titleLabel(const QString& text, QWidget* parent, qreal scale = 1.5);
/// In the palette's quieter colour, wrapping.
QLabel* secondaryLabel(const QString& text, QWidget* parent);
/// Secondary and a little smaller: footers, captions, values under a row's title.
QLabel* captionLabel(const QString& text, QWidget* parent);

/// The icon theme's `name`, or the style's own icon where the theme has none (the offscreen platform, a bare
/// window manager), so that no button or status is left without one.
QIcon themedIcon(const QString& name, QStyle::StandardPixmap fallback);

} // namespace murmelo::ui
