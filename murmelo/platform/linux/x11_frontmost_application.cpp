#include "platform/linux/x11_frontmost_application.h"

#include "platform/linux/linux_host_names.h"
#include "platform/linux/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace murmelo::linux_platform {
namespace {

struct Property {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    QByteArray data; ///< format 8: the bytes; format 32: `items` longs, as Xlib hands them out
};

/// Reads up to `longs` 32-bit units of `property`; nothing when the window lacks it or the window is gone.
std::optional<Property> readProperty(Display* display, Window window, Atom property, Atom type, long longs = 1024) {
    Atom actualType = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    int result = XGetWindowProperty(display, window, property, 0, longs, False, type, &actualType, &format, &items,
                                    &remaining, &data);
    if (result != Success || actualType == None) {
        if (data)
            XFree(data);
        return std::nullopt;
    }
    Property read;
    read.type = actualType;
    read.format = format;
    read.items = items;
    std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    if (data) {
        read.data = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(items * unit));
        XFree(data);
    }
    return read;
}

std::optional<unsigned long> firstLong(const std::optional<Property>& property) {
    if (!property || property->format != 32 || property->items < 1)
        return std::nullopt;
    return reinterpret_cast<const unsigned long*>(property->data.constData())[0];
}

/// STRING properties are Latin-1, UTF8_STRING ones UTF-8; other encodings (compound text) are not read.
std::optional<QString> text(const std::optional<Property>& property, Atom utf8String) {
    if (!property || property->format != 8 || property->data.isEmpty())
        return std::nullopt;
    QByteArray bytes = property->data;
    // Some clients count a terminating NUL in the length.
    while (bytes.endsWith('\0'))
        bytes.chop(1);
    if (bytes.isEmpty())
        return std::nullopt;
    if (property->type == utf8String)
        return QString::fromUtf8(bytes);
    if (property->type == XA_STRING)
        return QString::fromLatin1(bytes);
    return std::nullopt;
}

QString firstLabel(const QString& name) {
    return name.section(QLatin1Char('.'), 0, 0);
}

/// Whether the window's WM_CLIENT_MACHINE names a machine other than the one whose first label is `localMachine`.
bool namesAnotherMachine(const std::optional<Property>& machine, Atom utf8String, const QString& localMachine) {
    std::optional<QString> name = text(machine, utf8String);
    if (!name) {
        // Unset or empty says nothing. A name that cannot be read (compound text) cannot be shown to be this
        // machine, and pasting into another machine's window must never happen.
        return machine && !machine->data.isEmpty() && machine->type != XA_STRING && machine->type != utf8String;
    }
    return QString::compare(firstLabel(*name), localMachine, Qt::CaseInsensitive) != 0;
}

} // namespace

X11FrontmostApplication::X11FrontmostApplication(QByteArray displayName, QByteArray localHostName)
    : displayName_(std::move(displayName)) {
    if (localHostName.isEmpty())
        localHostName = LinuxHostNames::systemHostName();
    localMachine_ = firstLabel(QString::fromUtf8(localHostName));
}

X11FrontmostApplication::~X11FrontmostApplication() = default;

std::optional<RunningApplication> X11FrontmostApplication::frontmostApplication() {
    if (!tried_) {
        tried_ = true;
        connection_ = X11Connection::open(displayName_);
        if (connection_) {
            // Interned once: each lookup is a round trip, and this runs for every paste.
            static const char* names[] = {"_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING"};
            Status interned = 0;
            int error = connection_->trap([&] {
                interned = XInternAtoms(connection_->display(), const_cast<char**>(names), 4, False, atoms_.data());
            });
            if (error != 0 || !interned)
                connection_.reset();
        }
    }
    if (!connection_)
        return std::nullopt;
    Display* display = connection_->display();

    std::optional<RunningApplication> found;
    int error = connection_->trap([&] {
        const auto [activeWindow, wmPid, wmName, utf8String] = atoms_;

        auto active = firstLong(readProperty(display, DefaultRootWindow(display), activeWindow, XA_WINDOW, 1));
        if (!active || *active == None)
            return;
        Window window = *active;
        // The window may be gone by now; then the reads below fail and the trap reports BadWindow.
        auto machine = readProperty(display, window, XA_WM_CLIENT_MACHINE, AnyPropertyType, 64);
        if (namesAnotherMachine(machine, utf8String, localMachine_))
            return;
        RunningApplication application;
        auto pid = firstLong(readProperty(display, window, wmPid, XA_CARDINAL, 1));
        if (pid && *pid > 0)
            application.processIdentifier = static_cast<qint64>(*pid);

        XClassHint hint{};
        if (XGetClassHint(display, window, &hint)) {
            if (hint.res_name && *hint.res_name)
                application.bundleIdentifier = QString::fromLatin1(hint.res_name);
            if (hint.res_class && *hint.res_class)
                application.localizedName = QString::fromLatin1(hint.res_class);
            if (hint.res_name)
                XFree(hint.res_name);
            if (hint.res_class)
                XFree(hint.res_class);
        }
        if (!application.localizedName)
            application.localizedName = text(readProperty(display, window, wmName, utf8String), utf8String);
        if (!application.localizedName)
            application.localizedName = text(readProperty(display, window, XA_WM_NAME, AnyPropertyType), utf8String);
        found = application;
    });
    if (error != 0)
        return std::nullopt;
    return found;
}

} // namespace murmelo::linux_platform
