/*
 * Opens the user's settings as an INI QSettings, keeping the folder at 0700 and the file at 0600,
 * and moves an unusable file aside instead of writing over it. openSettingsFile first creates and
 * tightens the folder, then uses lstat to check what sits at the path. A usable file is made
 * private and parsed once as a test. A symbolic link, a non-regular file or a file that fails to
 * parse goes through keepAside, and a fresh private file is then made under the original name.
 * Every error text names the path and, where there is one, the system's reason.
 */
#include "platform/linux/settings_file.h"

#include "harbor/files.h"

#include <QDateTime>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace murmelo::linux_platform {

namespace {

QString pathText(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// The default argument reads errno when the call is made, so callers must call this before
// anything else can change errno.
QString systemReason(int error = errno) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// A name beside the file that nothing else uses.
harbor::Result<std::filesystem::path, QString> keepAside(const std::filesystem::path& file) {
    // The stamp is to the second, so two files set aside in the same second are told apart by a
    // counter: the first try has no suffix, the next ends in "-1", then "-2", up to "-99".
    QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path aside = file;
        aside += ".unreadable-" + stamp.toStdString() + (attempt == 0 ? "" : "-" + std::to_string(attempt));
        struct stat existing {};
        // lstat counts even a dangling symbolic link as taken. rename would silently replace
        // whatever is at the target, so only a free name is used.
        if (::lstat(aside.c_str(), &existing) == 0)
            continue;
        if (::rename(file.c_str(), aside.c_str()) != 0)
            return harbor::fail(QStringLiteral("Cannot rename ") + pathText(file) + QStringLiteral(": ") +
                                systemReason());
        return aside;
    }
    // Reached only when all 100 names for this second already exist.
    return harbor::fail(QStringLiteral("Cannot find a free name to keep ") + pathText(file) + QStringLiteral(" aside"));
}

// Made 0600 when missing, tightened to 0600 when open to others.
harbor::Result<void, QString> makePrivateFile(const std::filesystem::path& file) {
    // O_NOFOLLOW makes the open fail on a symbolic link. O_NONBLOCK keeps a FIFO from blocking the
    // read-only open. The umask can only remove bits from 0600, so a newly created file is never
    // wider.
    int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return harbor::fail(QStringLiteral("Cannot open ") + pathText(file) + QStringLiteral(": ") + systemReason());
    struct stat status {};
    int result = ::fstat(fd, &status);
    // The mask keeps the setuid, setgid and sticky bits. Any mode other than exactly 0600, such as
    // 0644 or 0400, is set to 0600.
    if (result == 0 && (status.st_mode & 07777) != 0600)
        result = ::fchmod(fd, 0600);
    // Saved before close, which may overwrite errno. If fstat failed, result is already -1 and
    // this holds fstat's error.
    int error = errno;
    ::close(fd);
    if (result != 0)
        return harbor::fail(QStringLiteral("Cannot make ") + pathText(file) + QStringLiteral(" private: ") +
                            systemReason(error));
    return {};
}

} // namespace

harbor::Result<SettingsFile, QString> openSettingsFile(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    if (auto created = harbor::files::createFolders(folder, 0700); !created)
        return harbor::fail(QStringLiteral("Cannot create the folder ") + pathText(folder) + QStringLiteral(": ") +
                            QString::fromStdString(harbor::describe(created.error())));
    struct stat folderStatus {};
    // If stat fails, the check is skipped. Only a folder that openToOthers flags is changed.
    if (::stat(folder.c_str(), &folderStatus) == 0 && harbor::files::openToOthers(folderStatus.st_mode) &&
        ::chmod(folder.c_str(), 0700) != 0)
        return harbor::fail(QStringLiteral("Cannot make the folder ") + pathText(folder) +
                            QStringLiteral(" private: ") + systemReason());

    SettingsFile result;
    std::optional<QString> unusable;
    struct stat status {};
    // lstat rather than stat, so that a symbolic link is seen as the link itself rather than as
    // its target.
    if (::lstat(file.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode))
            unusable = QStringLiteral("is a symbolic link");
        else if (!S_ISREG(status.st_mode))
            unusable = QStringLiteral("is not a regular file");
    } else if (errno != ENOENT) {
        return harbor::fail(QStringLiteral("Cannot open ") + pathText(file) + QStringLiteral(": ") + systemReason());
    }
    if (!unusable) {
        if (auto made = makePrivateFile(file); !made)
            return harbor::fail(made.error());
        auto settings = std::make_unique<QSettings>(pathText(file), QSettings::IniFormat);
        // QSettings reads on first use, and only then knows whether the file parses.
        (void)settings->allKeys();
        // Any status other than FormatError, AccessError included, keeps these settings.
        if (settings->status() != QSettings::FormatError) {
            result.settings = std::move(settings);
            return result;
        }
        unusable = QStringLiteral("cannot be read as settings");
    }

    // Reached for a link, a non-regular file or a file that failed to parse.
    auto aside = keepAside(file);
    if (!aside)
        return harbor::fail(aside.error());
    result.keptAside = pathText(file) + QLatin1Char(' ') + *unusable + QStringLiteral("; it was renamed to ") +
                       pathText(*aside) + QStringLiteral(" and the settings start afresh");
    // The name is free again after the rename, so this creates a new, empty 0600 file.
    if (auto made = makePrivateFile(file); !made)
        return harbor::fail(made.error());
    result.settings = std::make_unique<QSettings>(pathText(file), QSettings::IniFormat);
    return result;
}

} // namespace murmelo::linux_platform
