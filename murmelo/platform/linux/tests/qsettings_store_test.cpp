/*
 * Tests that booleans, strings and bytes written through QSettingsStore come back with their types
 * after the store and its QSettings are rebuilt on the same INI file. They also check that absent
 * or differently typed values read as std::nullopt, that entries written by hand into the file are
 * read, and that remove succeeds. A last test checks that a failed write returns false while the
 * value stays readable for the run. Each fixture test gets a fresh temporary directory, and
 * restart() rebuilds the objects in order.
 */
#include "platform/linux/qsettings_store.h"

#include "testsupport/temp_dir.h"

#include <QFile>
#include <QSettings>
#include <gtest/gtest.h>
#include <memory>

namespace murmelo::linux_platform {
namespace {

QString q(const char* text) {
    return QString::fromUtf8(text);
}

class QSettingsStoreTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // Members initialise in declaration order, so the directory exists before the file path is
    // built, and the settings exist before the store that is built from them.
    QString file = QString::fromStdString((dir / "Murmelo.conf").string());
    std::unique_ptr<QSettings> settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
    std::unique_ptr<QSettingsStore> store = std::make_unique<QSettingsStore>(*settings);

    /// A new settings object on the same file, as after a restart.
    void restart() {
        // The store was built from *settings, so it is dropped before that settings object is
        // replaced.
        store.reset();
        settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
        store = std::make_unique<QSettingsStore>(*settings);
    }
};

TEST_F(QSettingsStoreTest, ValuesSurviveARestartWithTheirTypes) {
    // The seven bytes hold a NUL, 0xff, a newline and INI-significant characters. The length is
    // given because the literal starts with NUL.
    QByteArray bytes("\x00\xff\n=[]\"", 7);
    ASSERT_TRUE(store->setBool(q("pasteIntoActiveApp"), true));
    ASSERT_TRUE(store->setBool(q("cloudEnabled"), false));
    ASSERT_TRUE(store->setString(q("localAPIToken"), q("tök=en; with \"quotes\"")));
    ASSERT_TRUE(store->setBytes(q("activityLog.v3"), bytes));
    restart();
    EXPECT_EQ(store->boolValue(q("pasteIntoActiveApp")), true);
    EXPECT_EQ(store->boolValue(q("cloudEnabled")), false);
    EXPECT_EQ(store->stringValue(q("localAPIToken")), q("tök=en; with \"quotes\""));
    EXPECT_EQ(store->bytesValue(q("activityLog.v3")), bytes);
}

TEST_F(QSettingsStoreTest, MissingAndMistypedValuesReadAsNothing) {
    EXPECT_EQ(store->boolValue(q("cloudEnabled")), std::nullopt);
    EXPECT_EQ(store->stringValue(q("cloudEnabled")), std::nullopt);
    EXPECT_EQ(store->bytesValue(q("cloudEnabled")), std::nullopt);

    // A string under a key that other reads treat as a boolean, and bytes that spell "true", check
    // that the stored type decides the reading, not the content.
    ASSERT_TRUE(store->setString(q("cloudEnabled"), q("yes")));
    ASSERT_TRUE(store->setBytes(q("blob"), "true"));
    restart();
    EXPECT_EQ(store->boolValue(q("cloudEnabled")), std::nullopt) << "a text other than true/false is no boolean";
    EXPECT_EQ(store->bytesValue(q("cloudEnabled")), std::nullopt);
    EXPECT_EQ(store->boolValue(q("blob")), std::nullopt) << "bytes are no boolean, whatever they spell";
    EXPECT_EQ(store->stringValue(q("blob")), std::nullopt);
}

TEST_F(QSettingsStoreTest, ValuesWrittenByHandInTheFileAreRead) {
    // Both objects are dropped so none holds the file while it is rewritten by hand.
    store.reset();
    settings.reset();
    QFile ini(file);
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[General]\ncloudEnabled=false\nshowMenuBarItem=TRUE\nname=plain text\n");
    ini.close();
    restart();
    EXPECT_EQ(store->boolValue(q("cloudEnabled")), false);
    // "TRUE" in capitals reads as nothing; only the lowercase spelling counts as a boolean.
    EXPECT_EQ(store->boolValue(q("showMenuBarItem")), std::nullopt) << "only the spelling QSettings writes";
    EXPECT_EQ(store->stringValue(q("name")), q("plain text"));
}

TEST_F(QSettingsStoreTest, RemoveForgetsTheValue) {
    ASSERT_TRUE(store->setBool(q("pasteIntoActiveApp"), true));
    ASSERT_TRUE(store->remove(q("pasteIntoActiveApp")));
    // Removing a key that was never set is expected to report success too.
    ASSERT_TRUE(store->remove(q("neverSet")));
    restart();
    EXPECT_EQ(store->boolValue(q("pasteIntoActiveApp")), std::nullopt);
}

// Not a fixture test, because the settings path must lie below a regular file rather than in the
// temporary directory.
TEST(QSettingsStoreFailure, ASettingThatCannotBeWrittenSaysSo) {
    testsupport::TempDir dir;
    // The settings file's folder is a regular file: nothing can be written below it, even by root.
    QString blocker = QString::fromStdString((dir / "blocker").string());
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    QSettings settings(blocker + q("/Murmelo.conf"), QSettings::IniFormat);
    QSettingsStore store(settings);
    EXPECT_FALSE(store.setBool(q("cloudEnabled"), false));
    // The write fails on disk, yet the store still answers with the value just set.
    EXPECT_EQ(store.boolValue(q("cloudEnabled")), false) << "the value still holds for this run";
}

} // namespace
} // namespace murmelo::linux_platform
