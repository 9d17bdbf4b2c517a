#pragma once

#include "platform/host_names.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDBusConnection>
#include <chrono>
#include <functional>

namespace murmelo::linux_platform {

/// The value assigned to `key` in a file of shell-style assignments such as /etc/machine-info: `KEY=value` lines,
/// values unquoted, in double quotes (where backslash escapes " \ ` $) or in single quotes, comments from # or ;
/// at a line's start, a backslash before a newline joining lines. The last assignment wins. Nothing when the key
/// is not assigned or its value's quote is never closed.
std::optional<QString> machineInfoValue(QByteArrayView content, QByteArrayView key);

/// Whether `name` can stand as the host part of a "<name>.local" address: one label of 1 to 63 UTF-8 bytes made of
/// letters, digits, '-' and '_' (letters of any script, as mDNS names are UTF-8).
bool isLocalHostLabel(const QString& name);

/// The computer name is the PRETTY_HOSTNAME of /etc/machine-info (what the desktop's "Device name" setting
/// writes), else the host name. The local host name is the one the mDNS responder Avahi announces, which differs
/// from the host name once Avahi had to pick another after a conflict on the network ("desk-2"); without Avahi it
/// is the host name's first label. Avahi is asked on every call, so a name it changes later is seen.
class LinuxHostNames : public HostNames {
public:
    using HostNameFunction = std::function<QByteArray()>;

    /// How long Avahi may take to answer a question. It answers from memory; one that takes longer is stuck, and
    /// start-up must not wait on it.
    static constexpr std::chrono::milliseconds avahiTimeout{500};

    /// The kernel's host name (gethostname), empty when it cannot be read.
    static QByteArray systemHostName();

    /// Avahi is asked on `bus`; a bus that is not connected means no Avahi.
    explicit LinuxHostNames(QString machineInfoFile = QStringLiteral("/etc/machine-info"),
                            HostNameFunction hostName = systemHostName,
                            QDBusConnection bus = QDBusConnection::systemBus());

    std::optional<QString> computerName() override;
    std::optional<QString> localHostName() override;
    /// True when Avahi gives a usable name and is announcing it or probing for it on the network.
    bool localNameAnnounced() override;

private:
    std::optional<QString> avahiHostName();
    std::optional<qint32> avahiState();

    QString machineInfoFile_;
    HostNameFunction hostName_;
    QDBusConnection bus_;
};

} // namespace murmelo::linux_platform
