#include "platform/linux/autostart_login_item.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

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

harbor::Result<void, QString> AutostartLoginItem::registerItem() {
    QString folder = QFileInfo(file_).absolutePath();
    if (!QDir().mkpath(folder))
        return harbor::fail(QStringLiteral("Couldn't create the folder %1").arg(folder));
    QSaveFile entry(file_);
    if (!entry.open(QIODevice::WriteOnly))
        return harbor::fail(QStringLiteral("Couldn't write %1: %2").arg(file_, entry.errorString()));
    QByteArray contents = autostartEntry(command_);
    if (entry.write(contents) != contents.size() || !entry.commit())
        return harbor::fail(QStringLiteral("Couldn't write %1: %2").arg(file_, entry.errorString()));
    return {};
}

harbor::Result<void, QString> AutostartLoginItem::unregisterItem() {
    QFile entry(file_);
    if (!entry.exists())
        return {};
    if (!entry.remove())
        return harbor::fail(QStringLiteral("Couldn't remove %1: %2").arg(file_, entry.errorString()));
    return {};
}

} // namespace murmelo::linux_platform
