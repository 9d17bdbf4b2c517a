#include "platform/linux/x11_selection_owner.h"

#include "xvfb.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>
#include <optional>
#include <utility>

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

/// A pasting application written out by hand, so that a test can stop it anywhere in a transfer.
class Requestor {
public:
    explicit Requestor(x11test::TestClient& client) : client_(client), display_(client.display()) {
        window_ = XCreateSimpleWindow(display_, client.root(), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        property_ = atom("MURMELO_TEST_PASTE");
    }
    ~Requestor() {
        if (window_)
            destroy();
    }

    void destroy() {
        XDestroyWindow(display_, window_);
        XSync(display_, False);
        window_ = 0;
    }

    /// Asks for the clipboard as UTF8_STRING; the type of the answer, or None when it was refused.
    Atom ask() {
        XConvertSelection(display_, atom("CLIPBOARD"), atom("UTF8_STRING"), property_, window_, CurrentTime);
        Atom answered = None;
        bool arrived = client_.waitForEvent([&](const XEvent& event) {
            if (event.type != SelectionNotify || event.xselection.requestor != window_)
                return false;
            answered = event.xselection.property;
            return true;
        });
        if (!arrived || answered == None)
            return None;
        return read().first;
    }

    /// Deletes the property, which asks an incremental owner for its next piece, and waits for that piece.
    std::optional<QByteArray> takePiece(std::chrono::milliseconds wait = 5000ms) {
        XDeleteProperty(display_, window_, property_);
        bool arrived = client_.waitForEvent(
            [&](const XEvent& event) {
                return event.type == PropertyNotify && event.xproperty.window == window_ &&
                       event.xproperty.atom == property_ && event.xproperty.state == PropertyNewValue;
            },
            wait);
        if (!arrived)
            return std::nullopt;
        return read().second;
    }

    /// Every piece of an incremental transfer, up to the closing empty one.
    std::optional<QByteArray> takeAll() {
        QByteArray whole;
        while (true) {
            auto piece = takePiece();
            if (!piece)
                return std::nullopt;
            if (piece->isEmpty())
                return whole;
            whole += *piece;
        }
    }

    std::pair<Atom, QByteArray> read() {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window_, property_, 0, 1 << 24, False, AnyPropertyType, &type, &format, &items,
                           &after, &data);
        QByteArray bytes =
            format == 8 ? QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(items)) : QByteArray();
        XFree(data);
        return {type, bytes};
    }

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

private:
    x11test::TestClient& client_;
    Display* display_;
    Window window_ = 0;
    Atom property_ = None;
};

TEST(X11SelectionOwner, StalledPastesNeitherHoldOthersUpNorPileUp) {
    REQUIRE_X_SERVER();
    auto owner = openOwner(X11SelectionOwner::Options{1000, 10s});
    ASSERT_TRUE(owner);
    QByteArray text(50'000, 'x');
    ASSERT_TRUE(owner->setText(text));

    // Requestors that ask, are told the text comes in pieces, and take none: one more than the owner keeps.
    x11test::TestClient client(x11test::sharedServer().display());
    ASSERT_TRUE(client.ok());
    std::vector<std::unique_ptr<Requestor>> stalled;
    for (int i = 0; i < 33; ++i) {
        stalled.push_back(std::make_unique<Requestor>(client));
        ASSERT_EQ(stalled.back()->ask(), stalled.back()->atom("INCR")) << "requestor " << i;
    }

    Pasted pasted = paste();
    ASSERT_TRUE(pasted.ok);
    EXPECT_EQ(pasted.text, text);

    // Taking a piece now: the newest requestor gets one, the oldest was given up for it.
    EXPECT_TRUE(stalled.back()->takePiece(1000ms));
    EXPECT_FALSE(stalled.front()->takePiece(1000ms));
}

TEST(X11SelectionOwner, ARequestorThatGoesAwayFreesItsPlace) {
    REQUIRE_X_SERVER();
    auto owner = openOwner(X11SelectionOwner::Options{1000, 10s});
    ASSERT_TRUE(owner);
    QByteArray text(50'000, 'x');
    ASSERT_TRUE(owner->setText(text));
    x11test::TestClient client(x11test::sharedServer().display());
    ASSERT_TRUE(client.ok());

    Requestor live(client);
    ASSERT_EQ(live.ask(), live.atom("INCR"));
    for (int i = 0; i < 33; ++i) {
        Requestor gone(client);
        ASSERT_EQ(gone.ask(), gone.atom("INCR"));
        gone.destroy();
    }
    auto whole = live.takeAll();
    ASSERT_TRUE(whole) << "the live transfer was given up for requestors that no longer exist";
    EXPECT_EQ(*whole, text);
}

TEST(X11SelectionOwner, AskingAgainIntoTheSamePropertyStartsAfresh) {
    REQUIRE_X_SERVER();
    x11test::TestClient client(x11test::sharedServer().display());
    ASSERT_TRUE(client.ok());
    struct Case {
        const char* name;
        QByteArray second;
    };
    for (const Case& c : {Case{"small", "fresh text"}, Case{"in pieces", QByteArray(30'000, 'b') + "end"}}) {
        SCOPED_TRACE(c.name);
        auto owner = openOwner(X11SelectionOwner::Options{1000, 10s});
        ASSERT_TRUE(owner);
        // Qt and GTK ask into one property of one window every time, and give a slow transfer up on their own.
        Requestor requestor(client);
        ASSERT_TRUE(owner->setText(QByteArray(50'000, 'a')));
        // The owner's request and this client's travel on two connections: the one sent first is not always the
        // one handled first. The previous owner is gone, so any owner now is this one.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return XGetSelectionOwner(client.display(), requestor.atom("CLIPBOARD")) != None; }, 5000));
        ASSERT_EQ(requestor.ask(), requestor.atom("INCR"));
        ASSERT_EQ(requestor.takePiece(), QByteArray(1000, 'a'));

        ASSERT_TRUE(owner->setText(c.second));
        Atom type = requestor.ask();
        if (type == requestor.atom("INCR")) {
            EXPECT_EQ(requestor.takeAll(), c.second);
        } else {
            EXPECT_EQ(type, requestor.atom("UTF8_STRING"));
            EXPECT_EQ(requestor.read().second, c.second);
            EXPECT_FALSE(requestor.takePiece(300ms)) << "a piece of the abandoned transfer arrived";
        }
    }
}

TEST(X11SelectionOwner, QtsOwnClipboardReadsItFromTheSameProcess) {
    REQUIRE_X_SERVER();
    auto owner = openOwner();
    ASSERT_TRUE(owner);
    // Qt waits for the answer without running the event loop; the owner's thread gives it.
    ASSERT_TRUE(owner->setText("from the owner ✓"));
    // Asked at once, Qt's connection may still reach the previous owner: the owner's request travels on another.
    QString read;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            read = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
            return read == q("from the owner ✓");
        },
        5000))
        << read.toStdString();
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
