/*
 * Follows the activity log and writes each event added after construction to standard error as one
 * tab-separated line. Once followRequestStatus is called, it also writes one line for each change
 * of that receiver's request status.
 */
#include "app/event_printer.h"

#include "app/command_line.h"
#include "harbor/time.h"

#include <QDateTime>

#include <cstdio>

namespace murmelo::app {

EventPrinter::EventPrinter(ActivityLog& log) : log_(log) {
    // The log lists the newest event first, so marking its front as printed leaves every event
    // already there unprinted.
    if (!log_.events().isEmpty())
        lastPrinted_ = log_.events().front().id;
    connect(&log_, &ActivityLog::eventsChanged, this, &EventPrinter::printNewEvents);
}

void EventPrinter::followRequestStatus(Receiver& receiver) {
    // receiver is captured by reference and must outlive this printer's connection.
    connect(&receiver, &Receiver::requestStatusChanged, this, [&receiver] {
        QString time = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
        std::fprintf(stderr, "%s\trequest\t%s\n", time.toUtf8().constData(), shown(receiver.requestStatus()).c_str());
        std::fflush(stderr);
    });
}

// Walks from the newest event down to the last printed one and prepends each, which yields oldest
// first. With events C, B, A and lastPrinted_ B, only C prints. When lastPrinted_ is not in the
// list at all, every event in it prints.
void EventPrinter::printNewEvents() {
    QList<ActivityEvent> fresh;
    for (const ActivityEvent& event : log_.events()) {
        if (event.id == lastPrinted_)
            break;
        fresh.prepend(event);
    }
    for (const ActivityEvent& event : fresh) {
        // Titles and details carry outside data (device names); escaped, one event stays one line of four fields.
        QString time =
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(harbor::millisecondsSince1970(event.date)), Qt::UTC)
                .toString(Qt::ISODate);
        std::fprintf(stderr, "%s\t%s\t%s\t%s\n", time.toUtf8().constData(), toString(event.level).toUtf8().constData(),
                     shown(event.title).c_str(), shown(event.detail.value_or(QString())).c_str());
    }
    std::fflush(stderr);
    if (!log_.events().isEmpty())
        lastPrinted_ = log_.events().front().id;
}

} // namespace murmelo::app
