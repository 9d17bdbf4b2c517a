#pragma once

// The X11 CLIPBOARD selection, held for plain text on a connection and a thread of this class's own.
//
// A selection is taken with a time the server gave out, not CurrentTime: the ICCCM asks for it, and the time
// is what the TIMESTAMP target reports. A write sends a single request with no answer, a zero-length change to a
// property of the owner's window, and returns; the server's notice of that change carries its time, and the
// owner's thread takes the selection with it, one trip to the server later. Waiting for that in the write (Qt's
// clipboard makes such a wait) is a round trip through the X server and two thread hand-offs, which on a busy
// machine costs more than the rest of a delivery's own work.
//
// Pasting applications are answered on the owner's thread, so a paste is served while the main thread is busy,
// or is itself waiting for the clipboard (Qt reads the clipboard without running the event loop). At quit, the
// text can be handed to a clipboard manager (the freedesktop.org convention), which keeps it pasteable after us.

#include <QByteArray>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace murmelo::linux_platform {

class X11SelectionOwner {
public:
    struct Options {
        /// Larger texts go out in pieces of this size (the X protocol's incremental transfer), at most the
        /// server's largest request less room for the request's own header. 0: that, and at most 256 KiB.
        std::size_t incrementalChunk = 0;
        /// A pasting application that stops taking pieces for this long is dropped.
        std::chrono::milliseconds transferTimeout = std::chrono::seconds(10);
        /// Runs on the owner's thread each time it is about to take the selection for a write. For tests that
        /// hold the owner back, to show that nothing counts on the selection before it is taken.
        std::function<void()> beforeTaking;
    };

    /// How handing the text to a clipboard manager ended.
    enum class HandOver {
        saved,     ///< the manager copied the text and holds the clipboard now
        noManager, ///< no clipboard manager runs: nobody owns the CLIPBOARD_MANAGER selection
        notOwner,  ///< this owner holds no text on the clipboard: none was written, or another application took it
        timedOut,  ///< the manager did not answer in time; the text stays with this owner
        failed,    ///< the manager turned the request down, or the connection to the server is broken
    };

    /// Connects to `displayName`, or to $DISPLAY when it is empty. Nothing when there is no X server to reach.
    static std::unique_ptr<X11SelectionOwner> open(const QByteArray& displayName = {});
    static std::unique_ptr<X11SelectionOwner> open(const QByteArray& displayName, Options options);

    ~X11SelectionOwner();
    X11SelectionOwner(const X11SelectionOwner&) = delete;
    X11SelectionOwner& operator=(const X11SelectionOwner&) = delete;

    /// Takes the clipboard with `utf8` as its text, from any thread. False when the connection to the server is
    /// broken; the text is then not on the clipboard. The selection is taken one trip to the server after this
    /// returns; a client that asks for the clipboard over its own connection in that instant may still be answered
    /// by the previous owner (a paste, which goes through the pasting application first, comes later). When
    /// another application took the clipboard with a later time in between, it keeps it and the text is let go.
    bool setText(QByteArray utf8);

    /// How many writes setText has made; the write a setText call made is numbered this when the call returns.
    std::uint64_t writeCount() const;

    /// Blocks the calling thread until write number `write` holds the clipboard, so that a paste from then on gets
    /// this owner's text: true once the server gave the selection to it. False when it did not within `timeout`,
    /// or when a later write, another application or a broken connection came first. Never on the owner's thread.
    bool waitUntilOwned(std::uint64_t write, std::chrono::milliseconds timeout) const;
    /// The same for the latest write.
    bool waitUntilOwned(std::chrono::milliseconds timeout) const { return waitUntilOwned(writeCount(), timeout); }

    /// The text this owner still holds, empty once another application has taken the clipboard.
    bool holdsText() const;

    /// For the quit: asks a running clipboard manager (the owner of the CLIPBOARD_MANAGER selection) to copy the
    /// text this owner holds (SAVE_TARGETS), so that it can still be pasted once this process is gone. The owner's
    /// thread serves the manager's requests meanwhile. Blocks the calling thread until the manager answers, for at
    /// most `timeout`; without a manager or without the clipboard it returns at once. Returns saved, noManager,
    /// notOwner, timedOut or failed. One call at a time.
    HandOver handOverToClipboardManager(std::chrono::milliseconds timeout = std::chrono::seconds(2));

private:
    struct Impl;
    explicit X11SelectionOwner(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

std::string_view toString(X11SelectionOwner::HandOver outcome);

} // namespace murmelo::linux_platform
