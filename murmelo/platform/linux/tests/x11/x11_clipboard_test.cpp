#include "platform/linux/system_clipboard.h"

#include "clipboard_manager.h"
#include "xvfb.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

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

TEST(X11Clipboard, OtherApplicationsPasteWhatWasWritten) {
    REQUIRE_X_SERVER();
    SystemClipboard clipboard;
    ASSERT_EQ(clipboard.route(), ClipboardRoute::x11);

    QString text = q("Grüße · from the “Watch” ✓\nsecond line");
    ASSERT_TRUE(clipboard.writeText(text));
    EXPECT_EQ(pasted(), text.toUtf8());

    ASSERT_TRUE(clipboard.writeText(q("replaced")));
    EXPECT_EQ(pasted(), "replaced");
}

TEST(X11Clipboard, AClipboardTakenByAnotherApplicationIsTakenBack) {
    REQUIRE_X_SERVER();
    SystemClipboard clipboard;
    ASSERT_TRUE(clipboard.writeText(q("ours")));

    // xclip -i takes the clipboard and serves it from a child until someone else takes it.
    QProcess other;
    other.start(QStandardPaths::findExecutable(q("xclip")), {q("-i"), q("-selection"), q("clipboard")});
    ASSERT_TRUE(other.waitForStarted(20000));
    other.write("theirs");
    other.closeWriteChannel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.state() == QProcess::NotRunning; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasted() == "theirs"; }, 20000)) << "xclip never took the clipboard";

    ASSERT_TRUE(clipboard.writeText(q("ours again")));
    EXPECT_EQ(pasted(), "ours again");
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
