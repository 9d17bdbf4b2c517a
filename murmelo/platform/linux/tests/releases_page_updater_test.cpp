// The updater layer keeps the automatic-check choice across launches and opens the releases page when asked.

#include "platform/linux/releases_page_updater.h"

#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

namespace murmelo::linux_platform {
namespace {

TEST(ReleasesPageUpdater, KeepsTheChoiceAndOpensTheReleasesPage) {
    testsupport::TempDir dir;
    QString file = QString::fromStdString((dir / "settings.ini").string());
    QList<QUrl> opened;
    auto open = [&](const QUrl& url) {
        opened.append(url);
        return true;
    };
    const QUrl page(QStringLiteral("https://example.com/releases"));
    {
        QSettings settings(file, QSettings::IniFormat);
        ReleasesPageUpdater updater(settings, page, open);
        EXPECT_TRUE(updater.automaticallyChecksForUpdates()) << "on in a fresh installation";
        // Writes text that is not a boolean directly under the updater's own key, to check how it
        // is read.
        settings.setValue(QString::fromLatin1(ReleasesPageUpdater::automaticChecksKey), QStringLiteral("sometimes"));
        EXPECT_TRUE(updater.automaticallyChecksForUpdates()) << "a value that is not a boolean reads as on";
        updater.setAutomaticallyChecksForUpdates(false);
        updater.checkForUpdates();
    }
    QSettings again(file, QSettings::IniFormat);
    EXPECT_FALSE(ReleasesPageUpdater(again, page, open).automaticallyChecksForUpdates()) << "kept across launches";
    EXPECT_EQ(opened, QList<QUrl>{page});
}

} // namespace
} // namespace murmelo::linux_platform
