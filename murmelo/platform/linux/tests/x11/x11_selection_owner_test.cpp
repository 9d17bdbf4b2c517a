#include "platform/linux/x11_selection_owner.h"

#include "xvfb.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

#include "test_client.h"

namespace murmelo::linux_platform {
namespace {

using namespace std::chrono_literals;

QString q(const char* text) {
    return QString::fromUtf8(text);
}

struct Pasted {
    bool ok = false; // xclip ran and exited 0
    QByteArray text;
};

QStringList xclipArguments(const char* target) {
    QStringList arguments = {q("-o"), q("-selection"), q("clipboard")};
    if (target)
        arguments << q("-t") << q(target);
    return arguments;
}

/// What another application gets when it pastes. This thread blocks until xclip ends, without running any event
/// loop: the owner answers on a thread of its own.
Pasted paste(const char* target = nullptr) {
    QString xclip = QStandardPaths::findExecutable(q("xclip"));
    EXPECT_FALSE(xclip.isEmpty()) << "xclip is not installed (package xclip; scripts/setup installs it)";
    QProcess process;
    process.start(xclip, xclipArguments(target));
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(5000);
        ADD_FAILURE() << "xclip did not finish within 20 s";
        return {};
    }
    return Pasted{process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                  process.readAllStandardOutput()};
}

std::unique_ptr<X11SelectionOwner> openOwner(X11SelectionOwner::Options options = {}) {
    return X11SelectionOwner::open(x11test::sharedServer().display(), options);
}

TEST(X11SelectionOwner, ServesUtf8UnderEveryTextTargetAndLatin1OnlyWhenItFits) {
    REQUIRE_X_SERVER();
    auto owner = openOwner();
    ASSERT_TRUE(owner);
    const char* wide = "Grüße · “Watch” ✓\nsecond line";
    const char* latin = "Grüße\tà bientôt";
    struct Case {
        const char* text;
        const char* target;
        bool served;
        QByteArray expected;
    };
    const Case cases[] = {
        {wide, nullptr, true, wide}, // xclip's own choice: UTF8_STRING
        {wide, "UTF8_STRING", true, wide},
        {wide, "text/plain;charset=utf-8", true, wide},
        {wide, "TEXT", true, wide},
        {wide, "STRING", false, {}}, // Latin-1 cannot hold it: refused, not mangled
        {latin, "STRING", true, QString::fromUtf8(latin).toLatin1()},
        {wide, "image/png", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " as " + (c.target ? c.target : "default"));
        ASSERT_TRUE(owner->setText(c.text));
        Pasted pasted = paste(c.target);
        EXPECT_EQ(pasted.ok, c.served);
        if (c.served) {
            EXPECT_EQ(pasted.text, c.expected);
        }
    }
}

TEST(X11SelectionOwner, ListsItsTargets) {
    REQUIRE_X_SERVER();
    auto owner = openOwner();
    ASSERT_TRUE(owner);
    struct Case {
        const char* text;
        bool string;
    };
    for (Case c : {Case{"plain", true}, Case{"✓", false}}) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(owner->setText(c.text));
        Pasted targets = paste("TARGETS");
        ASSERT_TRUE(targets.ok);
        QList<QByteArray> names = targets.text.trimmed().split('\n');
        for (const char* name : {"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "TEXT"})
            EXPECT_TRUE(names.contains(name)) << name << " missing from " << targets.text.toStdString();
        EXPECT_EQ(names.contains("STRING"), c.string) << targets.text.toStdString();
    }
}

TEST(X11SelectionOwner, LargeTextsGoOutInPieces) {
    REQUIRE_X_SERVER();
    struct Case {
        const char* name;
        std::size_t chunk; // 0: the owner's own choice
        int repeats;
    };
    for (Case c : {Case{"many small pieces", 1000, 2'000}, Case{"over the default piece size", 0, 40'000}}) {
        SCOPED_TRACE(c.name);
        auto owner = openOwner(X11SelectionOwner::Options{c.chunk, 10s});
        ASSERT_TRUE(owner);
        // Multi-byte characters that piece boundaries cut through, and a line number to catch lost pieces.
        QByteArray text;
        for (int i = 0; i < c.repeats; ++i)
            text += QByteArray::number(i) + " Grüße ✓ ";
        ASSERT_TRUE(owner->setText(text));
        Pasted pasted = paste();
        ASSERT_TRUE(pasted.ok);
        EXPECT_EQ(pasted.text.size(), text.size());
        EXPECT_TRUE(pasted.text == text);
    }
}

TEST(X11SelectionOwner, StalledPastesNeitherHoldOthersUpNorPileUp) {
    REQUIRE_X_SERVER();
    auto owner = openOwner(X11SelectionOwner::Options{1000, 10s});
    ASSERT_TRUE(owner);
    QByteArray text(50'000, 'x');
    ASSERT_TRUE(owner->setText(text));

    // Requestors that ask, are told the text comes in pieces, and take none: one more than the owner keeps.
    x11test::TestClient stalled(x11test::sharedServer().display());
    ASSERT_TRUE(stalled.ok());
    Display* display = stalled.display();
    Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom property = XInternAtom(display, "STALLED_PASTE", False);
    Atom incr = XInternAtom(display, "INCR", False);
    std::vector<Window> windows;
    for (int i = 0; i < 33; ++i) {
        Window window = XCreateSimpleWindow(display, stalled.root(), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display, window, PropertyChangeMask);
        windows.push_back(window);
        XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
        ASSERT_TRUE(stalled.waitForEvent([&](const XEvent& event) {
            return event.type == SelectionNotify && event.xselection.requestor == window;
        }));
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                           &data);
        XFree(data);
        ASSERT_EQ(type, incr) << "requestor " << i;
    }

    Pasted pasted = paste();
    ASSERT_TRUE(pasted.ok);
    EXPECT_EQ(pasted.text, text);

    // Taking a piece now: the newest requestor gets one, the oldest was given up for it.
    auto nextPieceArrives = [&](Window window) {
        XDeleteProperty(display, window, property);
        return stalled.waitForEvent(
            [&](const XEvent& event) {
                return event.type == PropertyNotify && event.xproperty.window == window &&
                       event.xproperty.atom == property && event.xproperty.state == PropertyNewValue;
            },
            1000ms);
    };
    EXPECT_TRUE(nextPieceArrives(windows.back()));
    EXPECT_FALSE(nextPieceArrives(windows.front()));
    for (Window window : windows)
        XDestroyWindow(display, window);
}

TEST(X11SelectionOwner, QtsOwnClipboardReadsItFromTheSameProcess) {
    REQUIRE_X_SERVER();
    auto owner = openOwner();
    ASSERT_TRUE(owner);
    // Qt waits for the answer without running the event loop; the owner's thread gives it.
    ASSERT_TRUE(owner->setText("from the owner ✓"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), q("from the owner ✓"));
}

TEST(X11SelectionOwner, LetsTheTextGoWhenAnotherApplicationTakesTheClipboard) {
    REQUIRE_X_SERVER();
    auto owner = openOwner();
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->setText("ours"));
    EXPECT_TRUE(owner->holdsText());

    // xclip -i takes the clipboard and serves it from a child until someone else takes it.
    QProcess other;
    other.start(QStandardPaths::findExecutable(q("xclip")), {q("-i"), q("-selection"), q("clipboard")});
    ASSERT_TRUE(other.waitForStarted(20000));
    other.write("theirs");
    other.closeWriteChannel();
    ASSERT_TRUE(other.waitForFinished(20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !owner->holdsText(); }, 20000)) << "the dictated text was kept";
    EXPECT_EQ(paste().text, "theirs");

    ASSERT_TRUE(owner->setText("ours again"));
    EXPECT_TRUE(owner->holdsText());
    EXPECT_EQ(paste().text, "ours again");
}

TEST(X11SelectionOwner, NoServerNoOwnerAndABrokenConnectionFailsTheWrite) {
    REQUIRE_X_SERVER();
    EXPECT_FALSE(X11SelectionOwner::open(":65000"));

    x11test::Xvfb server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    auto owner = X11SelectionOwner::open(server.display());
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->setText("before"));
    server.stop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !owner->setText("after"); }, 20000));
    EXPECT_FALSE(owner->holdsText());
}

} // namespace
} // namespace murmelo::linux_platform
