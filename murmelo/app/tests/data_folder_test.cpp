// The one data folder: what an older version left moves in once, whole or not at all, never over anything; and the
// receiver lock that keeps the move away from a receiver still running, older or not.

#include "app/data_folder.h"
#include "app/receiver_lock.h"

#include "harbor/secure_store.h"
#include "testsupport/scoped_variable.h"
#include "testsupport/temp_dir.h"
#include "testsupport/unwritable.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using Level = ActivityEvent::Level;

/// Every file under a folder (links not followed) with its contents; folders as "/" entries.
using Tree = std::map<std::string, std::string>;

Tree treeOf(const fs::path& root) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = it->path().lexically_relative(root).string();
        if (it->is_symlink())
            tree[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[name + "/"] = "";
        else {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream contents;
            contents << in.rdbuf();
            tree[name] = contents.str();
        }
    }
    return tree;
}

void plant(const fs::path& root, const Tree& tree) {
    for (const auto& [name, contents] : tree) {
        fs::path path = root / name;
        if (name.back() == '/') {
            fs::create_directories(path);
            continue;
        }
        fs::create_directories(path.parent_path());
        if (contents.rfind("-> ", 0) == 0)
            fs::create_directory_symlink(contents.substr(3), path);
        else
            std::ofstream(path, std::ios::binary) << contents;
    }
}

std::string text(const QString& value) {
    return value.toStdString();
}

// What older versions left: the journal in VoxRelay, the notes (with SQLite's files beside them) and the receiver
// lock in Murmelo; the secure store was already in murmelo.
const Tree oldJournal = {{"VoxRelay/delivery-journal.json", "old journal"}};
const Tree oldNotes = {{"Murmelo/Notes.store", "old notes"},
                       {"Murmelo/Notes.store-wal", "old notes' log"},
                       {"Murmelo/receiver.lock", "4242\n"}};
const Tree secureStore = {{"murmelo/secure-store/pairing", "secret"}};
const Tree newJournal = {{"murmelo/delivery-journal.json", "new journal"}};
const Tree newNotes = {{"murmelo/notes/Notes.store", "new notes"}};

Tree joined(std::initializer_list<Tree> parts) {
    Tree all;
    for (const Tree& part : parts)
        all.insert(part.begin(), part.end());
    return all;
}

// The folders the trees above make, as treeOf lists them.
Tree withFolders(const Tree& files) {
    Tree all = files;
    for (const auto& [name, contents] : files)
        for (fs::path folder = fs::path(name).parent_path(); !folder.empty(); folder = folder.parent_path())
            all[folder.string() + "/"] = "";
    return all;
}

TEST(DataFolder, OlderLayoutsMoveInWholeOrStayWhole) {
    struct Case {
        const char* name;
        Tree before;
        Tree after;            ///< files only; their folders are implied
        const char* journalAt; ///< where this run opens the journal, relative to the data home
        const char* notesAt;   ///< and the notes
        const char* moved;     ///< the "Moved your data" detail, with the data home as "~", or nullptr for none
        const char* notMoved;  ///< the warning's detail, or nullptr for none
    };
    const Case cases[] = {
        {"a first start", {}, {}, "murmelo", "murmelo/notes", nullptr, nullptr},
        {"only the older folders", joined({oldJournal, oldNotes, secureStore}),
         joined({secureStore,
                 {{"murmelo/delivery-journal.json", "old journal"},
                  {"murmelo/notes/Notes.store", "old notes"},
                  {"murmelo/notes/Notes.store-wal", "old notes' log"}}}),
         "murmelo", "murmelo/notes",
         "Moved the delivery journal from ~/VoxRelay/delivery-journal.json to ~/murmelo/delivery-journal.json, and "
         "the notes from ~/Murmelo to ~/murmelo/notes.",
         nullptr},
        {"only the one folder", joined({newJournal, newNotes, secureStore}),
         joined({newJournal, newNotes, secureStore}), "murmelo", "murmelo/notes", nullptr, nullptr},
        {"older and newer side by side: nothing is merged", joined({oldJournal, oldNotes, newJournal, newNotes}),
         joined({oldJournal, oldNotes, newJournal, newNotes}), "murmelo", "murmelo/notes", nullptr,
         "Didn't move the delivery journal from ~/VoxRelay/delivery-journal.json: ~/murmelo/delivery-journal.json "
         "already exists. Murmelo uses that one, and never overwrites or merges one with the other; remove or move "
         "~/VoxRelay/delivery-journal.json once you have checked it, and this warning goes. Didn't move the notes "
         "from ~/Murmelo: ~/murmelo/notes already exists. Murmelo uses that one, and never overwrites or merges one "
         "with the other; remove or move ~/Murmelo once you have checked it, and this warning goes."},
        {"an older journal only",
         oldJournal,
         {{"murmelo/delivery-journal.json", "old journal"}},
         "murmelo",
         "murmelo/notes",
         "Moved the delivery journal from ~/VoxRelay/delivery-journal.json to ~/murmelo/delivery-journal.json.",
         nullptr},
        {"a file where the notes' folder goes", joined({oldJournal, oldNotes, {{"murmelo/notes", "in the way"}}}),
         joined({oldNotes, {{"murmelo/notes", "in the way"}, {"murmelo/delivery-journal.json", "old journal"}}}),
         "murmelo", "Murmelo",
         "Moved the delivery journal from ~/VoxRelay/delivery-journal.json to ~/murmelo/delivery-journal.json.",
         "Couldn't move the notes from ~/Murmelo to ~/murmelo/notes (File exists). Murmelo uses ~/Murmelo until a "
         "later start moves it."},
        {"a file where the one folder goes", joined({oldJournal, oldNotes, {{"murmelo", "in the way"}}}),
         joined({oldJournal, oldNotes, {{"murmelo", "in the way"}}}), "VoxRelay", "Murmelo", nullptr,
         "Couldn't move the delivery journal from ~/VoxRelay/delivery-journal.json to ~/murmelo/delivery-journal.json "
         "(Not a directory). Murmelo uses ~/VoxRelay/delivery-journal.json until a later start moves it. Couldn't "
         "move the notes from ~/Murmelo to ~/murmelo/notes (Not a directory). Murmelo uses ~/Murmelo until a later "
         "start moves it."},
        // Where the data and the settings share one folder, the older notes' folder holds the settings too.
        {"an older notes' folder that holds more than the notes",
         {{"Murmelo/Notes.store", "old notes"}, {"Murmelo/Murmelo.ini", "settings"}},
         {{"Murmelo/Notes.store", "old notes"}, {"Murmelo/Murmelo.ini", "settings"}},
         "murmelo",
         "Murmelo",
         nullptr,
         "Didn't move the notes from ~/Murmelo to ~/murmelo/notes: the folder also holds Murmelo.ini, and it moves "
         "only whole. Murmelo uses the notes where they are."},
        // The same shared folder with no notes in it is no older store: nothing moves, and nothing is said.
        {"a settings folder of the same name without notes",
         {{"Murmelo/Murmelo.ini", "settings"}},
         {{"Murmelo/Murmelo.ini", "settings"}},
         "murmelo",
         "murmelo/notes",
         nullptr,
         nullptr},
        // A link, or a file system that ignores case, can make the older name reach the new place itself.
        {"the older folder a link to the one folder",
         joined({{{"Murmelo", "-> murmelo"}, {"murmelo/Notes.store", "notes"}, {"murmelo/receiver.lock", "1\n"}}}),
         joined({{{"Murmelo", "-> murmelo"}, {"murmelo/Notes.store", "notes"}, {"murmelo/receiver.lock", "1\n"}}}),
         "murmelo", "Murmelo", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir home;
        plant(home.path(), c.before);
        DataMove done = moveOlderData(home.path());

        EXPECT_EQ(treeOf(home.path()), withFolders(c.after));
        EXPECT_EQ(done.use.journalFolder, home / c.journalAt);
        EXPECT_EQ(done.use.notesFolder, home / c.notesAt);
        EXPECT_EQ(done.use.folder, home / "murmelo");
        auto expand = [&](const char* detail) {
            QString expanded = QString::fromUtf8(detail);
            return text(expanded.replace(QStringLiteral("~"), QString::fromStdString(home.path().string())));
        };
        std::vector<std::tuple<Level, std::string, std::string>> expected, got;
        if (c.moved)
            expected.emplace_back(Level::info, "Moved your data", expand(c.moved));
        if (c.notMoved)
            expected.emplace_back(Level::warning, "Couldn't move your data", expand(c.notMoved));
        for (const DataMove::Notice& notice : done.notices)
            got.emplace_back(notice.level, text(notice.title), text(notice.detail));
        EXPECT_EQ(got, expected);
    }
}

TEST(DataFolder, AStoreThatCannotLeaveItsFolderStaysWholeAndIsUsedThere) {
    testsupport::TempDir home;
    plant(home.path(), joined({oldJournal, oldNotes, secureStore}));
    Tree before = treeOf(home.path());
    {
        // The journal cannot be taken out of its folder; the notes' folder cannot be renamed, which needs its own
        // entry ".." rewritten.
        testsupport::Unwritable journalFolder(home / "VoxRelay", 0500, 0700);
        testsupport::Unwritable notesFolder(home / "Murmelo", 0500, 0700);
        if (!journalFolder.usable() || !notesFolder.usable())
            GTEST_SKIP() << "cannot make a folder unwritable here";
        DataMove done = moveOlderData(home.path());

        EXPECT_EQ(done.use.journalFolder, home / "VoxRelay");
        EXPECT_EQ(done.use.notesFolder, home / "Murmelo");
        ASSERT_EQ(done.notices.size(), 1u);
        EXPECT_EQ(done.notices[0].level, Level::warning);
        std::string why = std::strerror(::geteuid() == 0 ? EPERM : EACCES);
        std::string detail = text(done.notices[0].detail);
        EXPECT_NE(detail.find("Couldn't move the delivery journal from " + (home / "VoxRelay").string() +
                              "/delivery-journal.json to " + (home / "murmelo").string() + "/delivery-journal.json (" +
                              why + ")."),
                  std::string::npos)
            << detail;
        EXPECT_NE(detail.find("Couldn't move the notes from " + (home / "Murmelo").string() + " to " +
                              (home / "murmelo" / "notes").string() + " (" + why + ")."),
                  std::string::npos)
            << detail;
    }
    EXPECT_EQ(treeOf(home.path()), before) << "both places exactly as they were";

    // Once the obstacle is gone, the next start moves everything in.
    DataMove later = moveOlderData(home.path());
    EXPECT_EQ(later.use.journalFolder, home / "murmelo");
    EXPECT_EQ(later.use.notesFolder, home / "murmelo" / "notes");
    EXPECT_FALSE(fs::exists(home / "VoxRelay"));
    EXPECT_FALSE(fs::exists(home / "Murmelo"));
    ASSERT_EQ(later.notices.size(), 1u);
    EXPECT_EQ(text(later.notices[0].title), "Moved your data");
}

// A stop between the two moves (or a power cut before the second reached the disk) leaves one store moved and the
// other in its old place; the next start moves the other and leaves the first alone.
TEST(DataFolder, AnInterruptedMoveIsFinishedByTheNextStart) {
    const Tree finished = joined({secureStore,
                                  {{"murmelo/delivery-journal.json", "old journal"},
                                   {"murmelo/notes/Notes.store", "old notes"},
                                   {"murmelo/notes/Notes.store-wal", "old notes' log"}}});
    struct Case {
        const char* name;
        Tree interrupted;
        const char* moved;
    } cases[] = {
        {"the journal moved",
         joined({secureStore, oldNotes, {{"murmelo/delivery-journal.json", "old journal"}, {"VoxRelay/", ""}}}),
         "Moved the notes from ~/Murmelo to ~/murmelo/notes."},
        {"the notes moved, with the older lock among them",
         joined({secureStore,
                 oldJournal,
                 {{"murmelo/notes/Notes.store", "old notes"},
                  {"murmelo/notes/Notes.store-wal", "old notes' log"},
                  {"murmelo/notes/receiver.lock", "4242\n"}}}),
         "Moved the delivery journal from ~/VoxRelay/delivery-journal.json to ~/murmelo/delivery-journal.json."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir home;
        plant(home.path(), c.interrupted);
        DataMove done = moveOlderData(home.path());
        EXPECT_EQ(treeOf(home.path()), withFolders(finished));
        ASSERT_EQ(done.notices.size(), 1u);
        QString moved =
            QString::fromUtf8(c.moved).replace(QStringLiteral("~"), QString::fromStdString(home.path().string()));
        EXPECT_EQ(text(done.notices[0].detail), text(moved));
        EXPECT_TRUE(moveOlderData(home.path()).notices.empty()) << "and a start after that has nothing to do";
    }
}

TEST(DataFolder, TheLockAndTheSecureStoreAreInTheOneFolder) {
    testsupport::TempDir home;
    testsupport::ScopedVariable dataHome("XDG_DATA_HOME", home.path().c_str());
    DataFolder layout = DataFolder::under(home.path());
    EXPECT_EQ(ReceiverLock::file(home.path()), layout.folder / "receiver.lock");
    EXPECT_EQ(harbor::SecureStore::defaultFolder(), layout.folder / "secure-store");
    EXPECT_EQ(layout.journalFolder, layout.folder);
    EXPECT_EQ(layout.notesFolder.parent_path(), layout.folder);
}

/// An older version's receiver, as far as its lock goes: the lock file in "Murmelo", held, with its process id.
class OlderReceiver {
public:
    explicit OlderReceiver(const fs::path& dataHome) {
        fs::create_directories(dataHome / "Murmelo");
        fd_ = ::open((dataHome / "Murmelo" / "receiver.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::write(fd_, "4242\n", 5), 5);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~OlderReceiver() { ::close(fd_); }

private:
    int fd_ = -1;
};

bool olderVersionCouldLock(const fs::path& dataHome) {
    int fd = ::open((dataHome / "Murmelo" / "receiver.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
}

TEST(ReceiverLock, AnOlderVersionThatRunsHoldsOffTheReceiverAndTheMove) {
    testsupport::TempDir home;
    {
        OlderReceiver older(home.path());
        pid_t holder = 0;
        auto taken = ReceiverLock::tryTake(home.path(), &holder);
        ASSERT_TRUE(taken.ok()) << text(taken.error());
        EXPECT_FALSE(taken->has_value());
        EXPECT_EQ(holder, 4242);
    }
    // Once it has stopped: taken, and an older version started meanwhile finds it taken.
    auto taken = ReceiverLock::tryTake(home.path());
    ASSERT_TRUE(taken.ok()) << text(taken.error());
    ASSERT_TRUE(taken->has_value());
    EXPECT_FALSE(olderVersionCouldLock(home.path()));
    EXPECT_TRUE(fs::exists(home / "murmelo" / "receiver.lock"));
    auto second = ReceiverLock::tryTake(home.path());
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->has_value()) << "one receiver at a time";
    taken->reset();
    EXPECT_TRUE(olderVersionCouldLock(home.path()));
}

TEST(ReceiverLock, MakesNoOlderFolderAndDoesNotLockItselfOutThroughALink) {
    {
        testsupport::TempDir home;
        auto taken = ReceiverLock::tryTake(home.path());
        ASSERT_TRUE(taken.ok() && taken->has_value());
        EXPECT_FALSE(fs::exists(home / "Murmelo"));
    }
    {
        // The older name is the new folder itself (as on a file system that ignores case): one lock file.
        testsupport::TempDir home;
        fs::create_directories(home / "murmelo");
        fs::create_directory_symlink("murmelo", home / "Murmelo");
        auto taken = ReceiverLock::tryTake(home.path());
        ASSERT_TRUE(taken.ok() && taken->has_value());
    }
}

} // namespace
} // namespace murmelo
