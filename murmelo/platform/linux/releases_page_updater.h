#pragma once

#include "platform/updater.h"

#include <QSettings>
#include <QUrl>
#include <functional>

namespace murmelo::linux_platform {

/// Updates on Linux come from the package manager; this layer only keeps the "check automatically" choice in the
/// settings and, asked to check, opens the releases page in the user's browser.
class ReleasesPageUpdater : public Updater {
public:
    static constexpr const char* automaticChecksKey = "automaticallyChecksForUpdates";

    /// `open` shows a URL (the desktop's default: QDesktopServices::openUrl).
    ReleasesPageUpdater(QSettings& settings, QUrl releasesPage, std::function<bool(const QUrl&)> open = {});

    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool enabled) override;
    void checkForUpdates() override;

private:
    QSettings& settings_;
    QUrl releasesPage_;
    std::function<bool(const QUrl&)> open_;
};

} // namespace murmelo::linux_platform
