#pragma once

// Short texts in narrow table cells: broken into lines between words only, so that no word is ever cut in two,
// and the last line shortened with "…" where the text goes on.

#include <QFont>
#include <QString>
#include <QStringList>

namespace murmelo::ui {

/// `text` as it is drawn `width` pixels wide in `font`: `maxLines` lines at most, each broken at a space. The last
/// line ends in "…" when text is left over, after a whole word where one fits; a single word wider than `width`
/// is shortened the same way rather than split. Leading and trailing spaces of each line are dropped.
QStringList wrappedLines(const QString& text, const QFont& font, int width, int maxLines = 2);

/// The narrowest width at which `text` fits in two lines broken at one space, or in one line when it has no space.
int narrowestTwoLineWidth(const QString& text, const QFont& font);

} // namespace murmelo::ui
