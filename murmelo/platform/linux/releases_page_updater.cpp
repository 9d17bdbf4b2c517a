/*
 * Checking for updates only opens the releases page, through the supplied opener or the system's
 * URL handler when none is given; the automatic-check preference lives in the shared QSettings.
 */
#include "platform/linux/releases_page_updater.h"

#include "platform/stored_setting.h"

#include <QDesktopServices>

namespace murmelo::linux_platform {

ReleasesPageUpdater::ReleasesPageUpdater(QSettings& settings, QUrl releasesPage, std::function<bool(const QUrl&)> open)
    : settings_(settings), releasesPage_(std::move(releasesPage)), open_(std::move(open)) {
    if (!open_)
        open_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

bool ReleasesPageUpdater::automaticallyChecksForUpdates() const {
    // Absent, or not a boolean: on, as a fresh installation has it.
    return storedBool(settings_, QString::fromLatin1(automaticChecksKey)).value_or(true);
}

void ReleasesPageUpdater::setAutomaticallyChecksForUpdates(bool enabled) {
    // No sync follows, so the value reaches the file whenever QSettings next writes it.
    settings_.setValue(QString::fromLatin1(automaticChecksKey), enabled);
}

void ReleasesPageUpdater::checkForUpdates() {
    open_(releasesPage_);
}

} // namespace murmelo::linux_platform
