#pragma once

#include <QString>

namespace murmelo {

/// Pressing the paste chord in the application in front, on the user's behalf. Only a process the desktop trusts
/// to post key events may do so.
class PasteKeys {
public:
    virtual ~PasteKeys() = default;

    /// Whether this process may post key events to other applications now. Cheap enough to poll every 2 s.
    virtual bool isTrusted() = 0;

    /// Asks the desktop to trust this process, showing whatever prompt it has. Returns at once, without the answer:
    /// a later isTrusted() tells. Desktops without a prompt just look again for a way to post keys.
    virtual void requestTrust() = 0;

    /// Presses and releases the paste chord in the focused window, with nothing in between. False when the keys
    /// could not be posted (not trusted, no display, no key for the chord); whether the application in front
    /// acted on them is never known.
    virtual bool postPaste() = 0;

    /// Why this desktop offers no way to post the keys at all, in one line that tells the user what would give
    /// one; empty while there is a way (trusted or not yet). Asking for trust does not help while it is set.
    virtual QString unavailableReason() { return {}; }
};

} // namespace murmelo
