#pragma once

// A clipboard manager for the tests, the way desktop ones keep a quitting application's clipboard: it holds the
// CLIPBOARD_MANAGER selection and, asked for SAVE_TARGETS, copies CLIPBOARD's targets, takes CLIPBOARD and serves
// the copies from then on. It runs on an xcb connection and a thread of its own, so that the owner being tested can
// block its caller while waiting for the answer.

#include <QByteArray>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace x11test {

class ClipboardManager {
public:
    enum class Behaviour {
        saves,        ///< copies the clipboard, takes it and says so
        refuses,      ///< answers that nothing was saved
        neverAnswers, ///< takes the request and says nothing
    };

    /// Connects to `display` and takes CLIPBOARD_MANAGER; check `ok()`.
    ClipboardManager(const QByteArray& display, Behaviour behaviour);
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;

    bool ok() const { return ok_; }
    /// How often an application asked it to save the clipboard.
    int saveRequests() const { return saveRequests_; }
    /// What it copied: each target's name and bytes.
    std::map<QByteArray, QByteArray> saved() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool ok_ = false;
    std::atomic<int> saveRequests_{0};
    mutable std::mutex mutex_;
    std::map<QByteArray, QByteArray> saved_; // guarded by mutex_
    std::thread thread_;

    void run();
};

} // namespace x11test
