#pragma once

// The X11 CLIPBOARD selection, held for plain text on a connection and a thread of this class's own.
//
// Taking the selection is a single request with no answer: a write returns as soon as the request is on its way,
// instead of waiting for the server to confirm it. That wait (Qt's clipboard makes it) is a round trip through
// the X server and two thread hand-offs, which on a busy machine costs more than the rest of a delivery's own
// work. The server cannot refuse the request: the selection is taken at CurrentTime for a window of ours, so a
// write fails only with a broken connection, and that is reported.
//
// Pasting applications are answered on the owner's thread, so a paste is served while the main thread is busy,
// or is itself waiting for the clipboard (Qt reads the clipboard without running the event loop).

#include <QByteArray>
#include <chrono>
#include <cstddef>
#include <memory>

namespace murmelo::linux_platform {

class X11SelectionOwner {
public:
    struct Options {
        /// Larger texts go out in pieces of this size (the X protocol's incremental transfer), at most the
        /// server's largest request less room for the request's own header. 0: that, and at most 256 KiB.
        std::size_t incrementalChunk = 0;
        /// A pasting application that stops taking pieces for this long is dropped.
        std::chrono::milliseconds transferTimeout = std::chrono::seconds(10);
    };

    /// Connects to `displayName`, or to $DISPLAY when it is empty. Nothing when there is no X server to reach.
    static std::unique_ptr<X11SelectionOwner> open(const QByteArray& displayName = {});
    static std::unique_ptr<X11SelectionOwner> open(const QByteArray& displayName, Options options);

    ~X11SelectionOwner();
    X11SelectionOwner(const X11SelectionOwner&) = delete;
    X11SelectionOwner& operator=(const X11SelectionOwner&) = delete;

    /// Takes the clipboard with `utf8` as its text, from any thread. False when the connection to the server is
    /// broken; the text is then not on the clipboard. The server handles the request right after it arrives; a
    /// client that asks for the clipboard over its own connection in the very same instant may still be answered
    /// by the previous owner (a paste, which goes through the pasting application first, comes later).
    bool setText(QByteArray utf8);

    /// The text this owner still holds, empty once another application has taken the clipboard.
    bool holdsText() const;

private:
    struct Impl;
    explicit X11SelectionOwner(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

} // namespace murmelo::linux_platform
