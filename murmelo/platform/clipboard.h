#pragma once

#include <QString>
#include <chrono>
#include <functional>

namespace murmelo {

/// The desktop's clipboard.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    /// Replaces whatever the clipboard holds with `text` as plain text. False when there is no clipboard to
    /// write to (no display, or no helper for it); the text is then not copied anywhere.
    virtual bool writeText(const QString& text) = 0;

    /// Calls `then(true)` once the text written last is what another application gets when it pastes, or
    /// `then(false)` when it is not within `bound` (the desktop was slow to hand the clipboard over, another
    /// application or a later write took it first). A clipboard whose writes are done when they return calls
    /// `then(true)` at once, within this call; one that finishes a write later calls `then` from the calling
    /// thread's event loop, never before this call returns. The paste keys wait for it.
    virtual void whenPasteable(std::chrono::milliseconds bound, std::function<void(bool pasteable)> then) {
        (void)bound;
        then(true);
    }
};

} // namespace murmelo
