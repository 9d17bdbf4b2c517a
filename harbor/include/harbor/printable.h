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

} // namespace harbor::text
