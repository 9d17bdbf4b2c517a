#pragma once

// A message bus of the test's own (dbus-daemon), standing in for the system and session buses, so that a test can
// play the services a backend talks to without touching the machine's.

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTest>

namespace murmelo::testbus {

class PrivateBus {
public:
    PrivateBus() = default;
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() { stop(); }

    static bool installed() { return !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty(); }

    /// Starts the daemon and reads its address; false, with `error()` saying why, when it does not come up.
    bool start() {
        daemon_.start(QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!daemon_.waitForStarted(10000)) {
            error_ = QStringLiteral("dbus-daemon did not start: ") + daemon_.errorString();
            return false;
        }
        if (!QTest::qWaitFor([&] { return daemon_.canReadLine(); }, 20000)) {
            error_ = QStringLiteral("dbus-daemon gave no address");
            return false;
        }
        address_ = QString::fromUtf8(daemon_.readLine().trimmed());
        return true;
    }

    void stop() {
        if (daemon_.state() == QProcess::NotRunning)
            return;
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000))
            daemon_.kill();
        daemon_.waitForFinished(5000);
    }

    const QString& address() const { return address_; }
    const QString& error() const { return error_; }

private:
    QProcess daemon_;
    QString address_;
    QString error_;
};

} // namespace murmelo::testbus
