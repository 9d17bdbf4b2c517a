#pragma once

#include <QByteArray>

namespace x11test {

/// Another application copies `text`: xclip -i takes the clipboard and serves it from a child until someone else
/// takes it. False when xclip could not be run or failed.
bool anotherApplicationCopies(const QByteArray& text);

} // namespace x11test
