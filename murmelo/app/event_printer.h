#pragma once

#include "activity/activity_log.h"
#include "engine/receiver.h"

#include <QObject>
#include <QUuid>

namespace murmelo::app {

/// Prints every new activity event, oldest first, as one line on standard error: time (UTC), level, title, detail;
/// and every change of the ask-the-device status as: time, "request", status. Events never carry dictated text.
class EventPrinter : public QObject {
public:
    explicit EventPrinter(ActivityLog& log);

    void followRequestStatus(Receiver& receiver);

private:
    void printNewEvents();

    ActivityLog& log_;
    QUuid lastPrinted_;
};

} // namespace murmelo::app
