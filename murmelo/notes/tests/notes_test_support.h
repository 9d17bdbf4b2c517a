#pragma once

// A store on real files in a fresh folder, with its activity log and a clock the test moves.

#include "activity/activity_log.h"
#include "notes/notes_store.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sqlite3.h>
#include <string>

namespace murmelo::testing {

inline QString q(const char* text) { return QString::fromUtf8(text); }

inline std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// A second connection to a store file, as another process would hold it.
class RawConnection {
public:
    explicit RawConnection(const std::filesystem::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
    }
    ~RawConnection() { sqlite3_close(db_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    int execute(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
    /// The first column of the first row as text; empty when there is none.
    std::string text(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        std::string result;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
            result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return result;
    }

private:
    sqlite3* db_ = nullptr;
};

class StoreFixture : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::filesystem::path dataFolder = dir / "data";
    std::filesystem::path url = dataFolder / "Notes.store";
    testsupport::FakeClock clock{harbor::Clock::time_point(std::chrono::nanoseconds(1'765'640'712'123'456'789))};
    QSettings settings{QString::fromStdString((dir / "defaults.ini").string()), QSettings::IniFormat};
    ActivityLog log{settings, clock.function()};
    std::unique_ptr<NotesStore> store;

    NotesStoreOptions options() {
        NotesStoreOptions options;
        options.dataFolder = dataFolder;
        options.activityLog = &log;
        options.clock = clock.function();
        options.busyTimeout = std::chrono::milliseconds(50);
        return options;
    }

    /// Closes the current store (if any) and opens the file again, as a restart would.
    NotesContext& reopen() {
        store.reset();
        store = NotesStore::open(options());
        return store->mainContext();
    }

    QStringList eventTitles() const {
        QStringList titles;
        for (const ActivityEvent& event : log.events())
            titles.append(event.title);
        return titles;
    }
};

} // namespace murmelo::testing
