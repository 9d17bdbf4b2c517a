#include "notes_test_support.h"

#include <cstdlib>

namespace murmelo {
namespace {

using namespace murmelo::testing;
namespace fs = std::filesystem;

// The process-wide log and store live in the user's folders; point those at a temporary folder first.
TEST(SharedNotesStore, OpensOnceInTheUsersDataFolderBesideTheSharedLog) {
    testsupport::TempDir home;
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

    NotesStore& store = NotesStore::shared();
    EXPECT_EQ(&NotesStore::shared(), &store);
    EXPECT_EQ(store.url(), home / "data" / "murmelo" / "notes" / "Notes.store");
    EXPECT_EQ(store.mode(), NotesStore::Mode::thisDeviceOnly);
    store.mainContext().newNote(nullptr, nullptr);
    EXPECT_FALSE(store.mainContext().hasChanges());
    EXPECT_EQ(RawConnection(store.url()).text("SELECT count(*) FROM note"), "1");

    // The store reports only a fallback to the shared log, which keeps its events in the user's settings.
    EXPECT_TRUE(ActivityLog::shared().events().isEmpty());
    ActivityLog::shared().add(ActivityEvent::Level::info, q("Notes opened"));
    QSettings stored(QString::fromStdString((home / "config" / "Murmelo" / "Murmelo.ini").string()),
                     QSettings::IniFormat);
    EXPECT_TRUE(stored.contains(QString::fromLatin1(ActivityLog::key)));
}

} // namespace
} // namespace murmelo
