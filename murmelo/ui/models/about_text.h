#pragma once

// What the About box says: the program, its version, and where its guide is.

#include <QString>

namespace murmelo::ui::about {

/// "About Murmelo".
QString title();
/// "Murmelo 0.1.0".
QString headline(const QString& version);
/// What Murmelo does and where to read more, as rich text: the README at `readme` (a local file, linked) or, when
/// it is not installed (empty), where it comes from; and the manual page.
QString details(const QString& readme);

} // namespace murmelo::ui::about
