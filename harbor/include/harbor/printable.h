#pragma once

// Outside data (device names, file names, a relay's error text) printed on a terminal or into a line-based log:
// one line per record, and nothing that moves the cursor, rewrites earlier lines or changes colours.

#include <string>
#include <string_view>

namespace harbor::text {

/// `text` with every control character written as an escape: \t \n \r for those three, \xNN for the other C0
/// controls and DEL, \u0080 to \u009F for the C1 controls, \u2028 and \u2029 for the Unicode line and paragraph
/// separators, and "\\" for a backslash, so that no escape can be forged either. Bytes that are not valid UTF-8
/// are written as \xNN. Everything else is kept as it is.
std::string printable(std::string_view text);

/// `text` as one terminal line of at most `columns` columns (no limit when 0 or less): control characters and
/// line or paragraph separators become spaces, bytes that are not valid UTF-8 become U+FFFD, and a text that does
/// not fit is cut and ends in "…". Columns are counted with wcwidth in the current locale's character type (one
/// for a character it does not know), so a program that prints with it sets its LC_CTYPE from the environment.
std::string fitted(std::string_view text, int columns);

} // namespace harbor::text
