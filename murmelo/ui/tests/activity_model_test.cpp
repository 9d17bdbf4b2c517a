// The activity table as data: rows newest first with their four columns, the copy and clear rules, and the
// table following the log.

#include "ui/models/activity_model.h"

#include "testsupport/temp_dir.h"

#include <QSettings>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace murmelo::ui {
namespace {

TEST(ActivityModel, RowsColumnsAndCommands) {
    testsupport::TempDir dir;
    // The settings file lives in a fresh temporary directory, so the log starts empty.
    QSettings settings(QString::fromStdString((dir / "settings.ini").string()), QSettings::IniFormat);
    ActivityLog log(settings);
    // The en_US locale fixes the time format, so the AM/PM check below holds.
    ActivityModel model(log, QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_TRUE(model.isEmpty());
    EXPECT_FALSE(model.clearEnabled());
    EXPECT_EQ(model.rowCount(), 0);

    // The spy is attached after construction, so it counts only the resets caused by the two adds:
    // one per add.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    log.add(ActivityEvent::Level::success, QStringLiteral("Connected to the cloud"));
    log.add(ActivityEvent::Level::warning, QStringLiteral("Cloud connection lost"),
            QStringLiteral("Retrying automatically \u00b7 Reconnecting in 2 s"));
    EXPECT_EQ(resets.count(), 2);
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.columnCount(), 4);
    EXPECT_TRUE(model.clearEnabled());

    // Newest first; the level as data, the time with seconds, the title and the detail (empty when absent).
    EXPECT_EQ(model.data(model.index(0, ActivityModel::eventColumn)).toString(),
              QStringLiteral("Cloud connection lost"));
    // The level column carries the level as an int in LevelRole and as a word for accessibility.
    // Its header is empty, as the check below shows.
    EXPECT_EQ(model.data(model.index(0, ActivityModel::levelColumn), ActivityModel::LevelRole).toInt(),
              static_cast<int>(ActivityEvent::Level::warning));
    EXPECT_EQ(model.data(model.index(0, ActivityModel::levelColumn), Qt::AccessibleTextRole).toString(),
              QStringLiteral("Warning"));
    EXPECT_EQ(model.data(model.index(1, ActivityModel::detailsColumn)).toString(), QString());
    QString time = model.data(model.index(0, ActivityModel::timeColumn)).toString();
    // Two colons mean hours, minutes and seconds.
    EXPECT_EQ(time.count(QLatin1Char(':')), 2) << "hours, minutes and seconds: " << time.toStdString();
    EXPECT_TRUE(time.endsWith(QStringLiteral("AM")) || time.endsWith(QStringLiteral("PM"))) << time.toStdString();
    EXPECT_EQ(model.headerData(ActivityModel::timeColumn, Qt::Horizontal).toString(), QStringLiteral("Time"));
    EXPECT_EQ(model.headerData(ActivityModel::levelColumn, Qt::Horizontal).toString(), QString());

    // Copy: the menu title counts; the text is the log's, newest first.
    EXPECT_FALSE(ActivityModel::copyMenuTitle(0));
    // copyMenuTitle returns no title for zero events, plain "Copy" for one, and the count from two
    // on.
    EXPECT_EQ(ActivityModel::copyMenuTitle(1), QStringLiteral("Copy"));
    EXPECT_EQ(ActivityModel::copyMenuTitle(2), QStringLiteral("Copy 2 Events"));
    EXPECT_FALSE(ActivityModel::copyEnabled(0));
    EXPECT_TRUE(ActivityModel::copyEnabled(1));
    // The rows' ids come from column 0's IdRole and are what copyText selects by.
    QSet<QUuid> both{model.data(model.index(0, 0), ActivityModel::IdRole).toUuid(),
                     model.data(model.index(1, 0), ActivityModel::IdRole).toUuid()};
    QStringList lines = model.copyText(both).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2);
    // Lines are tab-separated: time, title, then detail. The older event has no detail, so its
    // line ends in a tab.
    EXPECT_TRUE(lines[0].contains(QStringLiteral("\tCloud connection lost\tRetrying"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("\tConnected to the cloud\t"))) << lines[1].toStdString();

    EXPECT_EQ(ActivityModel::subtitle(), QStringLiteral("Latest 100 \u00b7 text is never logged"));
    // clearAll empties the log, and the model follows with no rows and Clear disabled.
    model.clearAll();
    EXPECT_TRUE(model.isEmpty());
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.clearEnabled());
}

} // namespace
} // namespace murmelo::ui
