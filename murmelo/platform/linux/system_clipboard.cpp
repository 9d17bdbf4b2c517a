/*
 * Puts text on the desktop clipboard by one of four routes, fixed at construction: its own X11
 * selection owner, Qt's clipboard, a wl-copy child process, or none. The default constructor
 * chooses the route from Qt's platform name and the environment. It moves from x11 to qt when the
 * owner cannot connect. writeText dispatches on the route. whenPasteable and handOverAtQuit do
 * real work only on the x11 route with an owner. Waits for the X owner run on the waits_ pool and
 * report back through answers_, so that callbacks run on the object's thread.
 */
#include "platform/linux/system_clipboard.h"

#include "platform/linux/x11_selection_owner.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>

namespace murmelo::linux_platform {

using namespace std::chrono_literals;

// The order decides. For example, "offscreen" in a session with $WAYLAND_DISPLAY and wl-copy found
// gives wlCopy. Without either of them it gives none. Any name starting with "wayland" takes Qt's
// own clipboard.
ClipboardRoute chooseClipboardRoute(const QString& platformName, bool waylandSession, bool wlCopyFound) {
    if (platformName == QLatin1String("xcb"))
        return ClipboardRoute::x11;
    if (platformName.startsWith(QLatin1String("wayland")))
        return ClipboardRoute::qt;
    if (waylandSession && wlCopyFound)
        return ClipboardRoute::wlCopy;
    return ClipboardRoute::none;
}

namespace {

// Empty under a plain QCoreApplication, which leads chooseClipboardRoute past x11 and qt to wlCopy
// or none.
QString guiPlatformName() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return {};
    return QGuiApplication::platformName();
}

} // namespace

SystemClipboard::SystemClipboard()
    : wlCopyProgram_(QStandardPaths::findExecutable(QStringLiteral("wl-copy"))), timeout_(2s) {
    route_ = chooseClipboardRoute(guiPlatformName(), !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"),
                                  !wlCopyProgram_.isEmpty());
    if (route_ == ClipboardRoute::x11) {
        // The display Qt's xcb platform connected to: it takes $DISPLAY unless told otherwise.
        selectionOwner_ = X11SelectionOwner::open(qgetenv("DISPLAY"));
        if (!selectionOwner_)
            route_ = ClipboardRoute::qt;
    }
}

// Unlike the default constructor, a failed owner here leaves the route x11 with no owner, so
// writeText returns false.
SystemClipboard::SystemClipboard(ClipboardRoute route, QString wlCopyProgram, std::chrono::milliseconds timeout)
    : route_(route), wlCopyProgram_(std::move(wlCopyProgram)), timeout_(timeout) {
    if (route_ == ClipboardRoute::x11)
        selectionOwner_ = X11SelectionOwner::open(qgetenv("DISPLAY"));
}

// A null owner gives the none route.
SystemClipboard::SystemClipboard(std::unique_ptr<X11SelectionOwner> owner)
    : route_(owner ? ClipboardRoute::x11 : ClipboardRoute::none), selectionOwner_(std::move(owner)), timeout_(2s) {}

SystemClipboard::~SystemClipboard() = default;

bool SystemClipboard::writeText(const QString& text) {
    switch (route_) {
    case ClipboardRoute::x11:
        return selectionOwner_ && selectionOwner_->setText(text.toUtf8());
    case ClipboardRoute::qt:
        return writeWithQt(text);
    case ClipboardRoute::wlCopy:
        return writeWithWlCopy(text);
    case ClipboardRoute::none:
        break;
    }
    return false;
}

void SystemClipboard::whenPasteable(std::chrono::milliseconds bound, std::function<void(bool pasteable)> then) {
    if (route_ != ClipboardRoute::x11 || !selectionOwner_) {
        // Answered at once on the caller's thread. The answer is true for every route but none,
        // including x11 without an owner.
        then(route_ != ClipboardRoute::none);
        return;
    }
    // The pool task holds its own reference, so the owner outlives the task even while the object
    // is being torn down.
    std::shared_ptr<X11SelectionOwner> owner = selectionOwner_;
    // The count as of now identifies this write, so the answer can tell whether a later write
    // replaced it.
    std::uint64_t write = owner->writeCount();
    QObject* answers = &answers_;
    waits_.start([owner, write, bound, answers, then] {
        // Blocks a pool thread, never this object's thread, for at most `bound`.
        bool owned = owner->waitUntilOwned(write, bound);
        QMetaObject::invokeMethod(
            answers,
            [owner, write, owned, then] {
                // A write made since is pasted on its own account: this one's text is no longer what a paste gets.
                then(owned && owner->writeCount() == write && owner->holdsText());
            },
            Qt::QueuedConnection);
    });
}

std::optional<X11SelectionOwner::HandOver> SystemClipboard::handOverAtQuit(std::chrono::milliseconds timeout) {
    if (route_ != ClipboardRoute::x11 || !selectionOwner_)
        return std::nullopt;
    return selectionOwner_->handOverToClipboardManager(timeout);
}

bool SystemClipboard::writeWithQt(const QString& text) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return false;
    // Returns false without a QGuiApplication, because QGuiApplication::clipboard needs one.
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(text, QClipboard::Clipboard);
    // Another client may have refused us the selection (or taken it back at once); then nothing is copied.
    return clipboard->ownsClipboard();
}

bool SystemClipboard::writeWithWlCopy(const QString& text) {
    QProcess process;
    process.setProgram(wlCopyProgram_);
    process.setArguments({QStringLiteral("--type"), QStringLiteral("text/plain;charset=utf-8")});
    // wl-copy leaves a child behind to serve the clipboard; it must not hold our pipes open.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // One deadline for the whole write, as promised, not one per wait.
    QDeadlineTimer deadline(timeout_);
    process.start();
    if (!process.waitForStarted(static_cast<int>(deadline.remainingTime())))
        return false;
    // wl-copy reads the text from its standard input. Closing the channel signals its end.
    process.write(text.toUtf8());
    process.closeWriteChannel();
    if (!process.waitForFinished(static_cast<int>(deadline.remainingTime()))) {
        // The child is killed and reaped for at most one more second, so an overrun write still
        // reports failure.
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    // A crash or a non-zero exit code counts as nothing copied.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace murmelo::linux_platform
