#pragma once

#include <QSocketNotifier>

#include <memory>

namespace murmelo::app {

/// Ends the event loop on SIGINT or SIGTERM, as Quit does, so that whatever waits to be written is written. The
/// handler only writes a byte to a socket; the loop reads it.
class QuitOnSignals {
public:
    QuitOnSignals();
    ~QuitOnSignals();

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace murmelo::app
