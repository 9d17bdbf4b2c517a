#include "platform/linux/x11_selection_owner.h"

#include "xvfb.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "clipboard_manager.h"
#include "other_application.h"
#include "test_client.h"

#include <X11/Xatom.h>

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

/// Writes `text` and waits, as the paste keys do, until the owner holds the clipboard with it: the selection is
/// taken a trip to the server after the write returns, and a paste before that reaches the previous owner.
bool copy(X11SelectionOwner& owner, const QByteArray& text) {
    return owner.setText(text) && owner.waitUntilOwned(20s);
}

using x11test::anotherApplicationCopies;

TEST(X11SelectionOwner, ServesUtf8UnderEveryTextTargetAndLatin1OnlyWhenItFits) {
    REQUIRE_X_SERVER();
    auto owner = openOwner();
    ASSERT_TRUE(owner);
    const char* wide = "Grüße · “Watch” ✓\nsecond line";
    const char* latin = "Grüße\tà bientôt";
    const char* markFirst = "\xEF\xBB\xBFhello"; // U+FEFF in front is text, not a byte-order mark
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
        {markFirst, nullptr, true, markFirst},
        {markFirst, "STRING", false, {}},
        {"\xEF\xBB\xBF", nullptr, true, "\xEF\xBB\xBF"},
        {"\xEF\xBB\xBF", "STRING", false, {}},
        {wide, "image/png", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " as " + (c.target ? c.target : "default"));
        ASSERT_TRUE(copy(*owner, c.text));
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
    for (Case c : {Case{"plain", true}, Case{"✓", false}, Case{"\xEF\xBB\xBFplain", false}}) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(copy(*owner, c.text));
        Pasted targets = paste("TARGETS");
        ASSERT_TRUE(targets.ok);
        QList<QByteArray> names = targets.text.trimmed().split('\n');
        for (const char* name : {"TARGETS", "MULTIPLE", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "TEXT"})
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
        auto owner = openOwner(X11SelectionOwner::Options{c.chunk, 10s, {}});
        ASSERT_TRUE(owner);
        // Multi-byte characters that piece boundaries cut through, and a line number to catch lost pieces.
        QByteArray text;
        for (int i = 0; i < c.repeats; ++i)
            text += QByteArray::number(i) + " Grüße ✓ ";
        ASSERT_TRUE(copy(*owner, text));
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

    Window window() const { return window_; }

    /// Asks for the clipboard as `target` into `property` (None: the requestor's usual one); the property the
    /// owner's answer names, None when it refused or did not answer.
    Atom convert(const char* target, Atom property = None) {
        XConvertSelection(display_, atom("CLIPBOARD"), atom(target), property, window_, CurrentTime);
        Atom answered = None;
        bool arrived = client_.waitForEvent([&](const XEvent& event) {
            if (event.type != SelectionNotify || event.xselection.requestor != window_)
                return false;
            answered = event.xselection.property;
            return true;
        });
        return arrived ? answered : None;
    }
    Atom convert(const char* target, const char* property) { return convert(target, atom(property)); }

    /// Asks for the clipboard as UTF8_STRING; the type of the answer, or None when it was refused.
    Atom ask() { return convert("UTF8_STRING", property_) == None ? None : read().first; }

    /// The clipboard's TIMESTAMP, when the owner gives one as a single INTEGER.
    std::optional<unsigned long> timestamp() {
        if (convert("TIMESTAMP", property_) == None)
            return std::nullopt;
        auto [type, values] = readLongs(property_);
        if (type != XA_INTEGER || values.size() != 1)
            return std::nullopt;
        return values[0];
    }

    /// The server's current time, as it stamps the notice of a change to one of the requestor's properties.
    Time serverTime() {
        Atom probe = atom("MURMELO_TEST_TIME");
        XChangeProperty(display_, window_, probe, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
        Time time = CurrentTime;
        client_.waitForEvent([&](const XEvent& event) {
            if (event.type != PropertyNotify || event.xproperty.window != window_ || event.xproperty.atom != probe)
                return false;
            time = event.xproperty.time;
            return true;
        });
        return time;
    }

    /// Deletes the property, which asks an incremental owner for its next piece, and waits for that piece.
    std::optional<QByteArray> takePiece(std::chrono::milliseconds wait = 5000ms, Atom property = None) {
        if (property == None)
            property = property_;
        XDeleteProperty(display_, window_, property);
        bool arrived = client_.waitForEvent(
            [&](const XEvent& event) {
                return event.type == PropertyNotify && event.xproperty.window == window_ &&
                       event.xproperty.atom == property && event.xproperty.state == PropertyNewValue;
            },
            wait);
        if (!arrived)
            return std::nullopt;
        return read(property).second;
    }

    /// Every piece of an incremental transfer, up to the closing empty one.
    std::optional<QByteArray> takeAll(Atom property = None) {
        QByteArray whole;
        while (true) {
            auto piece = takePiece(5000ms, property);
            if (!piece)
                return std::nullopt;
            if (piece->isEmpty())
                return whole;
            whole += *piece;
        }
    }

    /// The property's type and, when its format is 8, its bytes.
    std::pair<Atom, QByteArray> read(Atom property = None) {
        auto [type, format, items, data] = get(property);
        QByteArray bytes =
            format == 8 ? QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(items)) : QByteArray();
        XFree(data);
        return {type, bytes};
    }

    /// The property's type and, when its format is 32, its values.
    std::pair<Atom, std::vector<unsigned long>> readLongs(Atom property) {
        auto [type, format, items, data] = get(property);
        std::vector<unsigned long> values;
        if (format == 32) // Xlib hands 32-bit values out as longs
            values.assign(reinterpret_cast<const unsigned long*>(data),
                          reinterpret_cast<const unsigned long*>(data) + items);
        XFree(data);
        return {type, values};
    }

    void setAtoms(const char* property, const char* type, const std::vector<Atom>& atoms) {
        XChangeProperty(display_, window_, atom(property), atom(type), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        XSync(display_, False);
    }

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

private:
    struct Raw {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned char* data = nullptr;
    };
    Raw get(Atom property) {
        Raw raw;
        unsigned long after = 0;
        XGetWindowProperty(display_, window_, property == None ? property_ : property, 0, 1 << 24, False,
                           AnyPropertyType, &raw.type, &raw.format, &raw.items, &after, &raw.data);
        return raw;
    }

    x11test::TestClient& client_;
    Display* display_;
    Window window_ = 0;
    Atom property_ = None;
};

/// Waits until a fresh owner has taken the clipboard after its first write. The owner takes it one trip to the
/// server after the write, and a request of this client's own may come sooner; the previous owner is gone, so any
/// owner now is this one.
bool clipboardTaken(x11test::TestClient& client) {
    Atom clipboard = XInternAtom(client.display(), "CLIPBOARD", False);
    return QTest::qWaitFor([&] { return XGetSelectionOwner(client.display(), clipboard) != None; }, 5000);
}

TEST(X11SelectionOwner, StalledPastesNeitherHoldOthersUpNorPileUp) {
    REQUIRE_X_SERVER();
    auto owner = openOwner(X11SelectionOwner::Options{1000, 10s, {}});
    ASSERT_TRUE(owner);
    QByteArray text(50'000, 'x');
    ASSERT_TRUE(copy(*owner, text));

    // Requestors that ask, are told the text comes in pieces, and take none: one more than the owner keeps.
    x11test::TestClient client(x11test::sharedServer().display());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(clipboardTaken(client));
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
    auto owner = openOwner(X11SelectionOwner::Options{1000, 10s, {}});
    ASSERT_TRUE(owner);
    QByteArray text(50'000, 'x');
    ASSERT_TRUE(copy(*owner, text));
    x11test::TestClient client(x11test::sharedServer().display());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(clipboardTaken(client));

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
        auto owner = openOwner(X11SelectionOwner::Options{1000, 10s, {}});
        ASSERT_TRUE(owner);
        // Qt and GTK ask into one property of one window every time, and give a slow transfer up on their own.
        Requestor requestor(client);
        ASSERT_TRUE(copy(*owner, QByteArray(50'000, 'a')));
        ASSERT_TRUE(clipboardTaken(client));
        ASSERT_EQ(requestor.ask(), requestor.atom("INCR"));
        ASSERT_EQ(requestor.takePiece(), QByteArray(1000, 'a'));

        ASSERT_TRUE(copy(*owner, c.second));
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

TEST(X11SelectionOwner, TimestampIsTheServersTimeOfTakingTheSelection) {
    REQUIRE_X_SERVER();
    auto owner = openOwner();
    ASSERT_TRUE(owner);
    x11test::TestClient client(x11test::sharedServer().display());
    ASSERT_TRUE(client.ok());
    Requestor requestor(client);
    std::optional<unsigned long> previous;
    for (const char* text : {"first", "second"}) {
        SCOPED_TRACE(text);
        // Apart in time, so that the second write's time is not the first's.
        std::this_thread::sleep_for(20ms);
        Time before = requestor.serverTime();
        ASSERT_TRUE(copy(*owner, text));
        // The selection is taken one trip to the server after the write returns.
        std::optional<unsigned long> stamp;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                stamp = requestor.timestamp();
                return stamp && stamp != previous;
            },
            5000))
            << "no TIMESTAMP for this write";
        Time after = requestor.serverTime();
        EXPECT_NE(*stamp, static_cast<unsigned long>(CurrentTime));
        EXPECT_LE(before, *stamp);
        EXPECT_LE(*stamp, after);
        previous = stamp;
    }
    // The server keeps the selection's time: taking the selection with an earlier time is ignored, with that
    // very time it is not.
    Atom clipboard = requestor.atom("CLIPBOARD");
    XSetSelectionOwner(client.display(), clipboard, requestor.window(), *previous - 1);
    EXPECT_NE(XGetSelectionOwner(client.display(), clipboard), requestor.window()) << "taken before " << *previous;
    XSetSelectionOwner(client.display(), clipboard, requestor.window(), *previous);
    EXPECT_EQ(XGetSelectionOwner(client.display(), clipboard), requestor.window()) << "taken after " << *previous;
}

TEST(X11SelectionOwner, AnswersMultipleTargetsInOneRequest) {
    REQUIRE_X_SERVER();
    auto owner = openOwner();
    ASSERT_TRUE(owner);
    const QByteArray text = "Grüße ✓";
    ASSERT_TRUE(copy(*owner, text));
    x11test::TestClient client(x11test::sharedServer().display());
    ASSERT_TRUE(client.ok());
    Requestor requestor(client);
    std::optional<unsigned long> stamp;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (stamp = requestor.timestamp()).has_value(); }, 5000));

    struct Pair {
        const char* target;
        const char* property;
        bool answered;
    };
    const Pair pairs[] = {
        {"UTF8_STRING", "MURMELO_TEST_A", true}, {"image/png", "MURMELO_TEST_B", false},
        {"TIMESTAMP", "MURMELO_TEST_C", true},   {"STRING", "MURMELO_TEST_D", false}, // Latin-1 cannot hold the text
        {"MULTIPLE", "MURMELO_TEST_E", false},   {"TARGETS", "MURMELO_TEST_F", true},
    };
    // Requestors type the list ATOM_PAIR, as the conventions say, or ATOM.
    for (const char* listType : {"ATOM_PAIR", "ATOM"}) {
        SCOPED_TRACE(listType);
        std::vector<Atom> list;
        for (const Pair& pair : pairs) {
            XDeleteProperty(client.display(), requestor.window(), requestor.atom(pair.property));
            list.push_back(requestor.atom(pair.target));
            list.push_back(requestor.atom(pair.property));
        }
        requestor.setAtoms("MURMELO_TEST_PAIRS", listType, list);
        ASSERT_EQ(requestor.convert("MULTIPLE", "MURMELO_TEST_PAIRS"), requestor.atom("MURMELO_TEST_PAIRS"));

        auto [type, written] = requestor.readLongs(requestor.atom("MURMELO_TEST_PAIRS"));
        EXPECT_EQ(type, requestor.atom(listType));
        ASSERT_EQ(written.size(), 2 * std::size(pairs));
        for (std::size_t i = 0; i < std::size(pairs); ++i) {
            SCOPED_TRACE(pairs[i].target);
            EXPECT_EQ(written[2 * i], requestor.atom(pairs[i].target));
            EXPECT_EQ(written[2 * i + 1], pairs[i].answered ? requestor.atom(pairs[i].property) : None);
        }
        // Each answered pair holds what a request of its own gets; the others are left alone.
        EXPECT_EQ(requestor.read(requestor.atom("MURMELO_TEST_A")),
                  std::make_pair(requestor.atom("UTF8_STRING"), text));
        EXPECT_EQ(requestor.readLongs(requestor.atom("MURMELO_TEST_C")),
                  std::make_pair(Atom(XA_INTEGER), std::vector<unsigned long>{*stamp}));
        auto [targetsType, targets] = requestor.readLongs(requestor.atom("MURMELO_TEST_F"));
        EXPECT_EQ(targetsType, Atom(XA_ATOM));
        EXPECT_NE(std::find(targets.begin(), targets.end(), requestor.atom("UTF8_STRING")), targets.end());
        for (const char* refused : {"MURMELO_TEST_B", "MURMELO_TEST_D", "MURMELO_TEST_E"})
            EXPECT_EQ(requestor.read(requestor.atom(refused)).first, Atom(None)) << refused;
    }

    // The pairs are read from the request's property: a request that names none is refused.
    EXPECT_EQ(requestor.convert("MULTIPLE"), Atom(None));
}

TEST(X11SelectionOwner, AMultipleRequestTakesALargeTextInPieces) {
    REQUIRE_X_SERVER();
    auto owner = openOwner(X11SelectionOwner::Options{1000, 10s, {}});
    ASSERT_TRUE(owner);
    QByteArray text;
    for (int i = 0; i < 3000; ++i)
        text += QByteArray::number(i) + " ✓ ";
    ASSERT_TRUE(copy(*owner, text));
    x11test::TestClient client(x11test::sharedServer().display());
    ASSERT_TRUE(client.ok());
    Requestor requestor(client);
    ASSERT_TRUE(QTest::qWaitFor([&] { return requestor.timestamp().has_value(); }, 5000));

    requestor.setAtoms("MURMELO_TEST_PAIRS", "ATOM_PAIR",
                       {requestor.atom("UTF8_STRING"), requestor.atom("MURMELO_TEST_A"), requestor.atom("TARGETS"),
                        requestor.atom("MURMELO_TEST_B")});
    ASSERT_EQ(requestor.convert("MULTIPLE", "MURMELO_TEST_PAIRS"), requestor.atom("MURMELO_TEST_PAIRS"));
    auto written = requestor.readLongs(requestor.atom("MURMELO_TEST_PAIRS")).second;
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[1], requestor.atom("MURMELO_TEST_A"));
    EXPECT_EQ(written[3], requestor.atom("MURMELO_TEST_B"));
    EXPECT_EQ(requestor.read(requestor.atom("MURMELO_TEST_A")).first, requestor.atom("INCR"));
    EXPECT_EQ(requestor.takeAll(requestor.atom("MURMELO_TEST_A")), text);
}

TEST(X11SelectionOwner, HandsItsTextToAClipboardManagerThatKeepsItPasteable) {
    REQUIRE_X_SERVER();
    struct Case {
        const char* text;
        std::set<QByteArray> kept; // the targets the owner asks the manager to keep
    };
    const Case cases[] = {
        {"Grüße · dictated ✓", {"UTF8_STRING", "text/plain;charset=utf-8"}},
        {"Grüße à bientôt", {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        x11test::ClipboardManager manager(x11test::sharedServer().display(),
                                          x11test::ClipboardManager::Behaviour::saves);
        ASSERT_TRUE(manager.ok());
        auto owner = openOwner();
        ASSERT_TRUE(owner);
        ASSERT_TRUE(copy(*owner, c.text));
        // Right after the write: its selection is taken before the request to hand it over is looked at.
        EXPECT_EQ(owner->handOverToClipboardManager(), X11SelectionOwner::HandOver::saved);
        EXPECT_EQ(manager.saveRequests(), 1);
        auto saved = manager.saved();
        std::set<QByteArray> targets;
        for (const auto& [target, bytes] : saved)
            targets.insert(target);
        EXPECT_EQ(targets, c.kept);
        EXPECT_EQ(saved["UTF8_STRING"], c.text);

        owner.reset();
        Pasted pasted = paste();
        ASSERT_TRUE(pasted.ok) << "nothing to paste once the owner is gone";
        EXPECT_EQ(pasted.text, c.text);
    }
}

TEST(X11SelectionOwner, AManagerThatRefusesOrNeverAnswersLeavesTheTextWithTheOwner) {
    REQUIRE_X_SERVER();
    using Behaviour = x11test::ClipboardManager::Behaviour;
    struct Case {
        const char* name;
        Behaviour behaviour;
        X11SelectionOwner::HandOver expected;
    };
    const Case cases[] = {
        {"refuses", Behaviour::refuses, X11SelectionOwner::HandOver::failed},
        {"never answers", Behaviour::neverAnswers, X11SelectionOwner::HandOver::timedOut},
    };
    const auto timeout = 500ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        x11test::ClipboardManager manager(x11test::sharedServer().display(), c.behaviour);
        ASSERT_TRUE(manager.ok());
        auto owner = openOwner();
        ASSERT_TRUE(owner);
        ASSERT_TRUE(copy(*owner, "still ours"));
        auto start = std::chrono::steady_clock::now();
        auto outcome = owner->handOverToClipboardManager(timeout);
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(outcome, c.expected) << toString(outcome);
        EXPECT_EQ(manager.saveRequests(), 1);
        // Never longer than asked, plus slack for a loaded machine.
        EXPECT_LT(elapsed, timeout + 1500ms) << elapsed.count() << " ms";
        if (c.expected == X11SelectionOwner::HandOver::timedOut) {
            EXPECT_GE(elapsed, timeout) << elapsed.count() << " ms";
        }
        EXPECT_TRUE(owner->holdsText());
        EXPECT_EQ(paste().text, "still ours");
    }
}

TEST(X11SelectionOwner, WithoutAManagerOrWithoutTheClipboardThereIsNothingToWaitFor) {
    REQUIRE_X_SERVER();
    struct Case {
        const char* name;
        bool manager;
        bool write;
        bool takenByAnotherApplication;
        X11SelectionOwner::HandOver expected;
    };
    const Case cases[] = {
        {"no manager", false, true, false, X11SelectionOwner::HandOver::noManager},
        {"nothing written", true, false, false, X11SelectionOwner::HandOver::notOwner},
        {"taken by another application", true, true, true, X11SelectionOwner::HandOver::notOwner},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<x11test::ClipboardManager> manager;
        if (c.manager) {
            manager = std::make_unique<x11test::ClipboardManager>(x11test::sharedServer().display(),
                                                                  x11test::ClipboardManager::Behaviour::saves);
            ASSERT_TRUE(manager->ok());
        }
        auto owner = openOwner();
        ASSERT_TRUE(owner);
        if (c.write) {
            ASSERT_TRUE(copy(*owner, "dictated"));
        }
        if (c.takenByAnotherApplication) {
            ASSERT_TRUE(anotherApplicationCopies("theirs"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return !owner->holdsText(); }, 20000));
        }
        auto start = std::chrono::steady_clock::now();
        auto outcome = owner->handOverToClipboardManager();
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(outcome, c.expected) << toString(outcome);
        // Far from the 2 s a silent manager is given.
        EXPECT_LT(elapsed, 1000ms) << elapsed.count() << " ms";
        if (manager) {
            EXPECT_EQ(manager->saveRequests(), 0);
        }
        if (c.takenByAnotherApplication) {
            // xclip serves until another owner comes: the tests after this one expect a clipboard nobody holds.
            x11test::TestClient client(x11test::sharedServer().display());
            ASSERT_TRUE(client.ok());
            XSetSelectionOwner(client.display(), XInternAtom(client.display(), "CLIPBOARD", False), None, CurrentTime);
            XSync(client.display(), False);
        }
    }
}

TEST(X11SelectionOwner, QtsOwnClipboardReadsItFromTheSameProcess) {
    REQUIRE_X_SERVER();
    auto owner = openOwner();
    ASSERT_TRUE(owner);
    // Qt waits for the answer without running the event loop; the owner's thread gives it.
    ASSERT_TRUE(copy(*owner, "from the owner ✓"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), q("from the owner ✓"));
}

TEST(X11SelectionOwner, LetsTheTextGoWhenAnotherApplicationTakesTheClipboard) {
    REQUIRE_X_SERVER();
    auto owner = openOwner();
    ASSERT_TRUE(owner);
    ASSERT_TRUE(copy(*owner, "ours"));
    EXPECT_TRUE(owner->holdsText());

    ASSERT_TRUE(anotherApplicationCopies("theirs"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !owner->holdsText(); }, 20000)) << "the dictated text was kept";
    EXPECT_EQ(paste().text, "theirs");

    ASSERT_TRUE(copy(*owner, "ours again"));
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
