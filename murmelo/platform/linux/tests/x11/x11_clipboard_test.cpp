#include "platform/linux/system_clipboard.h"

#include "platform/linux/x11_paste_keys.h"

#include "clipboard_manager.h"
#include "other_application.h"
#include "xvfb.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>

#include "test_client.h"

#include <X11/keysym.h>

namespace murmelo::linux_platform {
namespace {

using namespace std::chrono_literals;

QString q(const char* text) {
    return QString::fromUtf8(text);
}

/// What another application gets when it pastes: xclip asks the clipboard's owner (this process) for the text,
/// so the event loop must keep running while it waits.
QByteArray pasted() {
    QString xclip = QStandardPaths::findExecutable(q("xclip"));
    EXPECT_FALSE(xclip.isEmpty()) << "xclip is not installed (package xclip; scripts/setup installs it)";
    if (xclip.isEmpty())
        return {};
    QProcess process;
    process.start(xclip, {q("-o"), q("-selection"), q("clipboard")});
    bool finished = QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000);
    if (!finished) {
        process.kill();
        process.waitForFinished(5000);
        ADD_FAILURE() << "xclip did not finish within 20 s";
        return {};
    }
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

/// Writes `text` and waits, as the paste keys do, until a paste would take it.
bool copy(SystemClipboard& clipboard, const QString& text) {
    if (!clipboard.writeText(text))
        return false;
    std::optional<bool> pasteable;
    clipboard.whenPasteable(20s, [&](bool answer) { pasteable = answer; });
    return QTest::qWaitFor([&] { return pasteable.has_value(); }, 30000) && *pasteable;
}

using x11test::anotherApplicationCopies;

/// Holds the selection owner's thread back just before it takes the selection, until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int reached = 0;

    void pass() {
        std::unique_lock lock(mutex);
        ++reached;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    bool waitUntilReached(int times) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return reached >= times; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(X11Clipboard, OtherApplicationsPasteWhatWasWritten) {
    REQUIRE_X_SERVER();
    SystemClipboard clipboard;
    ASSERT_EQ(clipboard.route(), ClipboardRoute::x11);

    QString text = q("Grüße · from the “Watch” ✓\nsecond line");
    ASSERT_TRUE(copy(clipboard, text));
    EXPECT_EQ(pasted(), text.toUtf8());

    ASSERT_TRUE(copy(clipboard, q("replaced")));
    EXPECT_EQ(pasted(), "replaced");
}

TEST(X11Clipboard, AClipboardTakenByAnotherApplicationIsTakenBack) {
    REQUIRE_X_SERVER();
    SystemClipboard clipboard;
    ASSERT_TRUE(copy(clipboard, q("ours")));

    ASSERT_TRUE(anotherApplicationCopies("theirs"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasted() == "theirs"; }, 20000)) << "xclip never took the clipboard";

    ASSERT_TRUE(copy(clipboard, q("ours again")));
    EXPECT_EQ(pasted(), "ours again");
}

// The paste keys wait for whenPasteable, as the delivery does: with the owner's thread held back before it takes
// the selection, no key may reach the window in front, whose paste would get the previous owner's text.
TEST(X11Clipboard, NoPasteKeyGoesOutBeforeTheClipboardIsOurs) {
    REQUIRE_X_SERVER();
    x11test::TestClient editor(x11test::sharedServer().display());
    ASSERT_TRUE(editor.ok());
    Window window = editor.createWindow();
    XSetInputFocus(editor.display(), window, RevertToParent, CurrentTime);
    XSync(editor.display(), False);
    X11PasteKeys keys(x11test::sharedServer().display());
    ASSERT_TRUE(keys.isTrusted());
    KeyCode v = XKeysymToKeycode(editor.display(), XK_v);
    auto pasteKeyArrives = [&](std::chrono::milliseconds within) {
        return editor.waitForEvent(
            [&](const XEvent& event) { return event.type == KeyPress && event.xkey.keycode == v; }, within);
    };

    struct Case {
        const char* name;
        std::chrono::milliseconds bound;
        bool releasedInTime;
    };
    for (Case c : {Case{"released within the bound", 20s, true}, Case{"held past the bound", 300ms, false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(anotherApplicationCopies("the previous, private text"));
        // xclip's child takes the clipboard after xclip returns: only once it serves it is its copy older than ours.
        auto served = [] {
            QProcess reader;
            reader.start(QStandardPaths::findExecutable(q("xclip")), {q("-o"), q("-selection"), q("clipboard")});
            return reader.waitForFinished(20000) && reader.exitCode() == 0 &&
                   reader.readAllStandardOutput() == "the previous, private text";
        };
        ASSERT_TRUE(QTest::qWaitFor(served, 20000));
        Gate gate;
        X11SelectionOwner::Options options;
        options.beforeTaking = [&gate] { gate.pass(); };
        auto owner = X11SelectionOwner::open(x11test::sharedServer().display(), options);
        ASSERT_TRUE(owner);
        SystemClipboard clipboard(std::move(owner));

        ASSERT_TRUE(clipboard.writeText(q("dictated")));
        std::optional<bool> pasteable;
        clipboard.whenPasteable(c.bound, [&](bool answer) {
            pasteable = answer;
            if (answer) {
                EXPECT_TRUE(keys.postPaste());
            }
        });
        ASSERT_TRUE(gate.waitUntilReached(1)) << "the owner never went to take the selection";
        if (c.releasedInTime) {
            // However long the owner is held, nothing is pressed and the clipboard still pastes the previous text.
            QTest::qWait(300);
            EXPECT_FALSE(pasteable.has_value());
            EXPECT_FALSE(pasteKeyArrives(0ms));
            EXPECT_EQ(pasted(), "the previous, private text");
            gate.release();
            ASSERT_TRUE(QTest::qWaitFor([&] { return pasteable.has_value(); }, 20000));
            EXPECT_TRUE(*pasteable);
            EXPECT_TRUE(pasteKeyArrives(20s)) << "no Control+V once the clipboard was ours";
            EXPECT_EQ(pasted(), "dictated");
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return pasteable.has_value(); }, 20000));
            EXPECT_FALSE(*pasteable) << "pasteable while the owner was held";
            gate.release();
            EXPECT_FALSE(pasteKeyArrives(500ms)) << "a key was pressed after the bound";
        }
    }
}

TEST(X11Clipboard, HandsItsTextToAClipboardManagerAtQuit) {
    REQUIRE_X_SERVER();
    x11test::ClipboardManager manager(x11test::sharedServer().display(), x11test::ClipboardManager::Behaviour::saves);
    ASSERT_TRUE(manager.ok());
    QString text = q("dictated just before the quit ✓");
    {
        SystemClipboard clipboard;
        ASSERT_EQ(clipboard.route(), ClipboardRoute::x11);
        ASSERT_TRUE(clipboard.writeText(text));
        EXPECT_EQ(clipboard.handOverAtQuit(), X11SelectionOwner::HandOver::saved);
    }
    EXPECT_EQ(pasted(), text.toUtf8()) << "the text went with the program";

    // Other routes hold no X selection of ours.
    SystemClipboard none(ClipboardRoute::none, {}, 2s);
    EXPECT_EQ(none.handOverAtQuit(), std::nullopt);
}

} // namespace
} // namespace murmelo::linux_platform
