#include "platform/linux/autostart_login_item.h"

#include "harbor/files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <unistd.h>

namespace murmelo::linux_platform {
namespace {

bool needsQuotes(const QString& argument) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    if (argument.isEmpty())
        return true;
    for (QChar c : argument) {
        if (reserved.contains(c))
            return true;
    }
    return false;
}

QString quoted(const QString& argument) {
    if (!needsQuotes(argument))
        return argument;
    QString result = QStringLiteral("\"");
    for (QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            result.append(u'\\');
        result.append(c);
    }
    result.append(u'"');
    return result;
}

/// A string value of a desktop entry: backslash and control characters escaped.
QString escapedValue(const QString& value) {
    QString result;
    for (QChar c : value) {
        if (c == u'\\')
            result.append(QStringLiteral("\\\\"));
        else if (c == u'\n')
            result.append(QStringLiteral("\\n"));
        else if (c == u'\t')
            result.append(QStringLiteral("\\t"));
        else if (c == u'\r')
            result.append(QStringLiteral("\\r"));
        else
            result.append(c);
    }
    return result;
}

} // namespace

QString desktopExecValue(const QStringList& command) {
    QStringList arguments;
    for (const QString& argument : command)
        arguments.append(quoted(argument).replace(u'%', QStringLiteral("%%")));
    return escapedValue(arguments.join(u' '));
}

QByteArray autostartEntry(const QStringList& command) {
    QString entry = QStringLiteral("[Desktop Entry]\n"
                                   "Type=Application\n"
                                   "Name=Murmelo\n"
                                   "Comment=Receive dictated text from your watch and phone\n"
                                   "Exec=%1\n"
                                   "Terminal=false\n"
                                   "X-GNOME-Autostart-enabled=true\n")
                        .arg(desktopExecValue(command));
    return entry.toUtf8();
}

bool autostartEntryEnabled(const QByteArray& entry) {
    bool inMainGroup = false;
    bool hasExec = false;
    for (QByteArray line : entry.split('\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        qsizetype equals = line.indexOf('=');
        if (equals < 0)
            continue;
        QByteArray key = line.left(equals).trimmed();
        QByteArray value = line.mid(equals + 1).trimmed();
        if (key == "Exec")
            hasExec = !value.isEmpty();
        else if (key == "Hidden" && value == "true")
            return false;
        else if (key == "X-GNOME-Autostart-enabled" && value == "false")
            return false;
    }
    return hasExec;
}

QString autostartFile(const QString& xdgConfigHome, const QString& home) {
    // Relative XDG paths are to be ignored, so that a stray value cannot point the entry somewhere unexpected.
    QString config = QDir::isAbsolutePath(xdgConfigHome) ? xdgConfigHome : home + QStringLiteral("/.config");
    return QDir::cleanPath(config + QStringLiteral("/autostart/murmelo.desktop"));
}

AutostartLoginItem::AutostartLoginItem(QStringList command, QString file)
    : command_(std::move(command)), file_(std::move(file)) {}

namespace {

QString thisProgram() {
    // An AppImage runs from a mount that is gone after logout; the image itself is what must be started.
    QString appImage = qEnvironmentVariable("APPIMAGE");
    return appImage.isEmpty() ? QCoreApplication::applicationFilePath() : appImage;
}

} // namespace

AutostartLoginItem::AutostartLoginItem()
    : AutostartLoginItem({thisProgram()}, autostartFile(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath())) {}

bool AutostartLoginItem::isEnabled() {
    QFile entry(file_);
    if (!entry.open(QIODevice::ReadOnly))
        return false;
    return autostartEntryEnabled(entry.read(64 * 1024));
}

namespace {

/// "Cannot <action> <file>: <the system's reason>", for people.
QString cannot(const char* action, const QString& file, int posixError, const QString& otherwise) {
    QString reason = posixError != 0 ? qt_error_string(posixError) : otherwise;
    return QStringLiteral("Cannot %1 %2: %3").arg(QString::fromUtf8(action), file, reason);
}

QString cannotWrite(const QString& file, const harbor::FileError& error) {
    return cannot("write", file, error.posixError, QString::fromStdString(harbor::describe(error)));
}

} // namespace

harbor::Result<void, QString> AutostartLoginItem::registerItem() {
    std::filesystem::path path(QFile::encodeName(file_).toStdString());
    // The base directory rules ask for 0700 on folders made under the user's config home; existing ones keep theirs.
    if (auto made = harbor::files::createFolders(path.parent_path(), 0700); !made)
        return harbor::fail(cannotWrite(file_, made.error()));
    QByteArray entry = autostartEntry(command_);
    // Durable: a power cut soon after switching Open at Login on must not leave an empty entry the session ignores.
    // 0644 as autostart entries usually are: it holds nothing secret.
    auto bytes = harbor::asBytes(std::string_view(entry.constData(), static_cast<std::size_t>(entry.size())));
    if (auto replaced = harbor::files::replace(path, bytes, 0644, harbor::files::Durability::durable); !replaced)
        return harbor::fail(cannotWrite(file_, replaced.error()));
    return {};
}

harbor::Result<void, QString> AutostartLoginItem::unregisterItem() {
    if (::unlink(QFile::encodeName(file_).constData()) != 0 && errno != ENOENT)
        return harbor::fail(cannot("remove", file_, errno, QString()));
    return {};
}

} // namespace murmelo::linux_platform
