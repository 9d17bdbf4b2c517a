#pragma once

// How the computer is connected, in one short text for the window, with a line in the activity log whenever
// that changes.

#include "activity/activity_log.h"
#include "platform/network_path.h"

#include <QObject>
#include <QString>

namespace murmelo {

class NetworkStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString summary READ summary NOTIFY summaryChanged)
    Q_PROPERTY(bool isOnline READ isOnline NOTIFY isOnlineChanged)
    Q_PROPERTY(bool onWiFi READ onWiFi NOTIFY onWiFiChanged)

public:
    /// The summary before the first reading.
    static QString checking();
    static QString summaryOf(const NetworkPath& path);

    /// Starts `monitor` at once; both must outlive this object.
    NetworkStatus(NetworkPathMonitor& monitor, ActivityLog& log, QObject* parent = nullptr);

    const QString& summary() const { return summary_; }
    bool isOnline() const { return isOnline_; }
    bool onWiFi() const { return onWiFi_; }

    /// One reading of the path (the monitor calls this on the main thread).
    void update(const NetworkPath& path);

Q_SIGNALS:
    /// Every reading, changed or not: a connection still being tried is worth trying again at once.
    void pathUpdated();
    void summaryChanged();
    void isOnlineChanged();
    void onWiFiChanged();

private:
    ActivityLog& log_;
    QString summary_ = checking();
    bool isOnline_ = true;
    bool onWiFi_ = false;
};

} // namespace murmelo
