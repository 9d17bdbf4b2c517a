#pragma once

#include "platform/host_names.h"

#include <QByteArray>
#include <QByteArrayView>
#include <functional>

namespace murmelo::linux_platform {

/// The value assigned to `key` in a file of shell-style assignments such as /etc/machine-info: `KEY=value` lines,
/// values unquoted, in double quotes (where backslash escapes " \ ` $) or in single quotes, comments from # or ;
/// at a line's start, a backslash before a newline joining lines. The last assignment wins. Nothing when the key
/// is not assigned or its value's quote is never closed.
std::optional<QString> machineInfoValue(QByteArrayView content, QByteArrayView key);

/// The computer name is the PRETTY_HOSTNAME of /etc/machine-info (what the desktop's "Device name" setting
/// writes), else the host name; the local host name is the host name's first label.
class LinuxHostNames : public HostNames {
public:
    using HostNameFunction = std::function<QByteArray()>;

    /// The kernel's host name (gethostname), empty when it cannot be read.
    static QByteArray systemHostName();

    explicit LinuxHostNames(QString machineInfoFile = QStringLiteral("/etc/machine-info"),
                            HostNameFunction hostName = systemHostName);

    std::optional<QString> computerName() override;
    std::optional<QString> localHostName() override;

private:
    QString machineInfoFile_;
    HostNameFunction hostName_;
};

} // namespace murmelo::linux_platform
