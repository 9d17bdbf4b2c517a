#pragma once

#include <QString>

namespace murmelo {

/// The desktop's clipboard.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    /// Replaces whatever the clipboard holds with `text` as plain text. False when there is no clipboard to
    /// write to (no display, or no helper for it); the text is then not copied anywhere.
    virtual bool writeText(const QString& text) = 0;
};

} // namespace murmelo
