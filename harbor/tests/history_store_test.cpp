/*
 * Tests HistoryStore, which keeps a list of delivered texts in one file sealed by DirectCodec with
 * the direction flag set to true. The fixture opens the store at a fixed path under a temporary
 * folder at the time of a fake clock, and it reads the file's plaintext back through
 * DirectCodec::openPlaintext. The tests cover file and folder modes, the JSON layout, newest-first
 * order, and pruning of entries 24 hours old or dated after the prune time. They also cover the
 * cap of thirty entries, the cap on the sealed file's size, writing only when something changed or
 * the file is missing, and tolerance of another writer's JSON. Unusable files must fail to open
 * and be left untouched, and file system failures are injected through FailingFileSystem.
 */
#include "failing_file_system.h"
#include "harbor/history_store.h"

#include "harbor/dictation.h"
#include "harbor/direct_codec.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

#include "test_files.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace harbor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing_files::readFile;

// Writes raw bytes over any existing file and creates parent folders. Tests use it to plant files
// the store did not write; it sets no mode and does not go through files::replace.
void writeFile(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using testing_files::modeOf;

using testing::FailingFileSystem;

class HistoryStoreTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // The file sits two folder levels below the temporary directory, so the first open must create
    // both app and history.
    fs::path url = dir / "app" / "history" / "history.sealed";
    // A 32-byte key, the length the store accepts. Keys of 31 or 33 bytes are refused as
    // unauthorized.
    Bytes key = Bytes(32, 0x5a);
    // Not on a millisecond: dates must still come back from the file unchanged.
    testsupport::FakeClock clock{Clock::time_point(1'700'000'000'123'456'789ns)};

    // Opens at the clock's current time. A gtest EXPECT cannot end a function that returns a
    // value, so a failed open throws to stop the test.
    HistoryStore openStore() {
        auto store = HistoryStore::open(url, key, clock.now());
        EXPECT_TRUE(store.ok()) << describe(store.error());
        if (!store.ok())
            throw std::runtime_error("the history store did not open");
        return std::move(store).value();
    }

    /// The file's plaintext, opened as the store opens it.
    std::string plaintext() {
        // true selects the direction the store seals in; the first test shows that false fails
        // authentication.
        auto opened = DirectCodec::openPlaintext(readFile(url), key, true);
        EXPECT_TRUE(opened.ok()) << describe(opened.error());
        // The empty string on failure lets the caller's assertion report a mismatch after the
        // EXPECT above has shown the error.
        return opened.ok() ? std::string(asText(*opened)) : std::string();
    }

    // Every append through this helper records DeliveryOutcome::copied. A failing ASSERT here ends
    // only this helper, not the calling test.
    void append(HistoryStore& store, std::string text, Clock::time_point at) {
        auto appended = store.append(std::move(text), DeliveryOutcome::copied, at);
        ASSERT_TRUE(appended.ok()) << describe(appended.error());
    }

    std::vector<std::string> textsOf(const HistoryStore& store) {
        std::vector<std::string> texts;
        for (const auto& entry : store.entries())
            texts.push_back(entry.text);
        return texts;
    }
};

TEST_F(HistoryStoreTest, NewStoreWritesASealedEmptyListPrivately) {
    HistoryStore store = openStore();
    EXPECT_TRUE(store.entries().empty());
    EXPECT_EQ(plaintext(), "[]");
    // The file is 0600, and both folders the store created, history and app, are 0700.
    EXPECT_EQ(modeOf(url), 0600u);
    EXPECT_EQ(modeOf(url.parent_path()), 0700u);
    EXPECT_EQ(modeOf(url.parent_path().parent_path()), 0700u);

    // The other direction's label does not open it.
    auto asRequest = DirectCodec::openPlaintext(readFile(url), key, false);
    ASSERT_FALSE(asRequest.ok());
    // Opening in the other direction fails authentication rather than decoding, so the direction
    // is bound into the seal.
    EXPECT_EQ(asRequest.error(), CodecError(CipherError::authenticationFailure));
}

TEST_F(HistoryStoreTest, AppendPutsTheNewestFirstAndTheFileKeepsEveryField) {
    HistoryStore store = openStore();
    append(store, "first", clock.now());
    clock.advance(90s);
    // Non-ASCII letters, quotes and a newline check that the text survives JSON escaping intact.
    auto pasted = store.append("second · ünïcödé \"quoted\"\n", DeliveryOutcome::pasteRequested, clock.now());
    ASSERT_TRUE(pasted.ok()) << describe(pasted.error());

    ASSERT_EQ(store.entries().size(), 2u);
    const HistoryEntry& newest = store.entries()[0];
    EXPECT_EQ(newest.text, "second · ünïcödé \"quoted\"\n");
    EXPECT_EQ(newest.outcome, DeliveryOutcome::pasteRequested);
    EXPECT_EQ(store.entries()[1].text, "first");
    // The stored date is never after the time passed to append and is at most a millisecond
    // earlier. The clock deliberately carries nanoseconds below the millisecond.
    EXPECT_LE(newest.date, clock.now());
    EXPECT_LT(clock.now() - newest.date, 1ms);

    // Random version 4 UUIDs in upper case, one per entry.
    for (const auto& entry : store.entries()) {
        EXPECT_TRUE(isUUID(entry.id)) << entry.id;
        EXPECT_EQ(entry.id.find_first_of("abcdef"), std::string::npos) << entry.id;
        EXPECT_EQ(entry.id[14], '4') << entry.id;
    }
    EXPECT_NE(store.entries()[0].id, store.entries()[1].id);

    // Keys in their order, the date in seconds since 2001.
    auto array = json::parse(plaintext());
    ASSERT_TRUE(array.ok());
    ASSERT_EQ(array->size(), 2u);
    std::vector<std::string> keys;
    for (auto it = (*array)[0].begin(); it != (*array)[0].end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "date", "outcome"}));
    EXPECT_EQ((*array)[0]["id"], newest.id);
    EXPECT_EQ((*array)[0]["outcome"], "pasteRequested");
    // The date is stored as a number of seconds, as secondsSince2001 computes it. A tolerance of
    // 0.001 allows for the double's rounding.
    EXPECT_NEAR((*array)[0]["date"].get<double>(), secondsSince2001(clock.now()), 0.001);

    // Reopened at the very same moment, nothing counts as dated in the future and every field is the same.
    HistoryStore reopened = openStore();
    // Reopening at the time of the last append prunes nothing, so the entries must compare equal
    // field by field, dates included.
    EXPECT_EQ(reopened.entries(), store.entries());
}

TEST_F(HistoryStoreTest, RetentionAtPrune) {
    struct Case {
        const char* name;
        Clock::duration ageAtPrune; ///< the prune's `now` minus the entry's date
        bool kept;
    };
    // An entry is kept for an age from zero up to, but not including, 24 hours. An age of exactly
    // 24 hours, or any negative age from a date after the prune's now, drops it.
    const Case cases[] = {
        {"just made", 0s, true},
        {"23 hours 59 minutes", 23h + 59min, true},
        {"a nanosecond under 24 hours", 24h - 1ns, true},
        {"exactly 24 hours", 24h, false},
        {"25 hours", 25h, false},
        {"dated a nanosecond after now", -1ns, false},
        {"dated a second after now", -1s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no folder, so the previous case's entry or prune cannot carry
        // over.
        fs::remove_all(url.parent_path());
        HistoryStore store = openStore();
        append(store, "probe", clock.now());
        // The date is read back from the entry rather than taken from the clock, so ageAtPrune is
        // exact even if the store rounds the date.
        Clock::time_point date = store.entries()[0].date;

        auto pruned = store.prune(date + c.ageAtPrune);
        ASSERT_TRUE(pruned.ok()) << describe(pruned.error());
        EXPECT_EQ(store.entries().size(), c.kept ? 1u : 0u);
        // Reopening at clock.now(), the entry's own time, prunes nothing more. Equal entries
        // therefore show that the prune itself was written.
        EXPECT_EQ(openStore().entries(), store.entries()) << "the prune was saved";
    }
}

TEST_F(HistoryStoreTest, OpeningPrunesWhatExpiredSinceTheLastRun) {
    {
        HistoryStore store = openStore();
        append(store, "old", clock.now());
        clock.advance(2h);
        append(store, "new", clock.now());
    }
    // At the reopen, old is 2h + 23h = 25 hours old and is dropped, while new is 23 hours old and
    // kept.
    clock.advance(23h);
    HistoryStore store = openStore();
    EXPECT_EQ(textsOf(store), std::vector<std::string>{"new"});
    // A second open finds the same single entry, so the prune made while opening was saved.
    EXPECT_EQ(openStore().entries().size(), 1u) << "the prune was saved";
}

TEST_F(HistoryStoreTest, KeepsTheThirtyNewest) {
    HistoryStore store = openStore();
    // Thirty-one appends one second apart, each of which must land at the front.
    for (int i = 1; i <= 31; ++i) {
        append(store, "entry " + std::to_string(i), clock.now());
        clock.advance(1s);
        EXPECT_EQ(store.entries().front().text, "entry " + std::to_string(i));
    }
    // The 31st append pushes out entry 1, the oldest, leaving entries 31 down to 2.
    ASSERT_EQ(store.entries().size(), 30u);
    EXPECT_EQ(store.entries().back().text, "entry 2");
    EXPECT_EQ(openStore().entries(), store.entries());
}

TEST_F(HistoryStoreTest, WritesOnlyWhenSomethingChangedOrTheFileIsMissing) {
    HistoryStore store = openStore();
    append(store, "a", clock.now());
    Bytes before = readFile(url);

    // Every seal draws a fresh nonce, so any rewrite changes the bytes.
    ASSERT_TRUE(store.prune(clock.now()).ok());
    EXPECT_EQ(readFile(url), before) << "nothing changed: no write";
    ASSERT_TRUE(HistoryStore::open(url, key, clock.now()).ok());
    EXPECT_EQ(readFile(url), before) << "opening without a change: no write";

    // With the file deleted behind the store's back, a prune that changes nothing still writes,
    // because the file is missing.
    fs::remove(url);
    ASSERT_TRUE(store.prune(clock.now()).ok());
    ASSERT_TRUE(fs::exists(url)) << "a missing file is written again";
    EXPECT_EQ(openStore().entries(), store.entries());
}

TEST_F(HistoryStoreTest, RemoveAndClear) {
    HistoryStore store = openStore();
    for (const char* text : {"one", "two", "three"})
        append(store, text, clock.now());
    // Entries are newest first, so index 1 holds two.
    std::string twoID = store.entries()[1].id;

    Bytes before = readFile(url);
    // A well-formed id that matches no entry leaves the list as it was.
    ASSERT_TRUE(store.remove("00000000-0000-4000-8000-000000000000").ok());
    EXPECT_EQ(textsOf(store), (std::vector<std::string>{"three", "two", "one"}));
    EXPECT_NE(readFile(url), before) << "removing an absent id still rewrites the file";

    // Ids are UUIDs: letter case does not matter.
    std::string lowered = twoID;
    // Lowering the stored upper-case id gives a different spelling that must still match.
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(store.remove(lowered).ok());
    EXPECT_EQ(textsOf(store), (std::vector<std::string>{"three", "one"}));
    EXPECT_EQ(openStore().entries(), store.entries());

    ASSERT_TRUE(store.clear().ok());
    EXPECT_TRUE(store.entries().empty());
    // clear leaves a sealed empty array rather than removing the file.
    EXPECT_EQ(plaintext(), "[]");
}

TEST_F(HistoryStoreTest, RemoveDropsEveryEntryWithTheId) {
    double date = secondsSince2001(clock.now());
    // Two entries share one id and a third differs. The list is sealed directly, so the duplicate
    // reaches the store without going through append.
    std::string entry = R"({"id":"9B2F1E3C-4D5A-4B6C-8D7E-0F1A2B3C4D5E","text":"dup","date":)" + std::to_string(date) +
                        R"(,"outcome":"copied"})";
    std::string other = R"({"id":"11111111-2222-4333-8444-555555555555","text":"other","date":)" +
                        std::to_string(date) + R"(,"outcome":"copied"})";
    writeFile(url, *DirectCodec::sealPlaintext(asBytes("[" + entry + "," + other + "," + entry + "]"), key, true));

    HistoryStore store = openStore();
    ASSERT_EQ(store.entries().size(), 3u);
    // Both copies with this id go, not only the first match.
    ASSERT_TRUE(store.remove("9B2F1E3C-4D5A-4B6C-8D7E-0F1A2B3C4D5E").ok());
    EXPECT_EQ(textsOf(store), std::vector<std::string>{"other"});
}

TEST_F(HistoryStoreTest, ReadsWhatAnotherWriterWrote) {
    // Lower-case id, a fractional date, keys in another order and a key we do not know.
    double date = secondsSince2001(clock.now()) - 60.25;
    std::string list = R"([{"outcome":"copiedDelayed","extra":[1,{}],"date":)" + std::to_string(date) +
                       R"(,"text":"hello","id":"9b2f1e3c-4d5a-4b6c-8d7e-0f1a2b3c4d5e"}])";
    writeFile(url, *DirectCodec::sealPlaintext(asBytes(list), key, true));

    HistoryStore store = openStore();
    ASSERT_EQ(store.entries().size(), 1u);
    const HistoryEntry& entry = store.entries()[0];
    // The lower-case id from the file is held in upper case.
    EXPECT_EQ(entry.id, "9B2F1E3C-4D5A-4B6C-8D7E-0F1A2B3C4D5E");
    EXPECT_EQ(entry.text, "hello");
    EXPECT_EQ(entry.outcome, DeliveryOutcome::copiedDelayed);
    EXPECT_NEAR(secondsSince2001(entry.date), date, 0.001);

    // Written back the way this store writes ids.
    ASSERT_TRUE(store.save().ok());
    EXPECT_NE(plaintext().find("\"9B2F1E3C-4D5A-4B6C-8D7E-0F1A2B3C4D5E\""), std::string::npos) << plaintext();
}

TEST_F(HistoryStoreTest, UnusableFilesFailToOpenAndStayAsTheyAre) {
    // Seals any text with any key and direction, so cases can build files the store must refuse.
    auto sealedText = [&](const std::string& text, const Bytes& withKey, bool response) {
        return *DirectCodec::sealPlaintext(asBytes(text), withKey, response);
    };
    std::string validEntry = R"({"id":"9B2F1E3C-4D5A-4B6C-8D7E-0F1A2B3C4D5E","text":"t","date":700000000,)"
                             R"("outcome":"copied"})";
    // Replaces the quoted copied value, 8 characters including its quotes, with the given JSON
    // text.
    auto withOutcome = [&](const std::string& outcome) {
        std::string entry = validEntry;
        entry.replace(entry.find("\"copied\""), 8, outcome);
        return "[" + entry + "]";
    };
    // detail is left empty because only the operation is compared for JSON errors.
    JSONError reading{JSONError::Operation::reading, ""};

    struct Case {
        const char* name;
        Bytes file;
        Bytes key;
        StorageError expected; ///< for JSONError only the kind is compared
    };
    // Each case fails at one layer: the seal (another key, the other direction, a flipped byte),
    // the envelope length, the key length, the file-size limit, or the JSON shape of the list or
    // an entry. 5,000,001 bytes are refused on size alone, while exactly 5,000,000 reach
    // authentication, so the limit is inclusive.
    const Case cases[] = {
        {"sealed with another key", sealedText("[]", Bytes(32, 1), true), key, CipherError::authenticationFailure},
        {"sealed in the request direction", sealedText("[]", key, false), key, CipherError::authenticationFailure},
        {"one byte changed",
         [&] {
             Bytes file = sealedText("[]", key, true);
             // Flipping one bit at offset 14 is enough to break authentication.
             file[14] ^= 1;
             return file;
         }(),
         key, CipherError::authenticationFailure},
        {"empty file", Bytes{}, key, CipherError::envelopeSize},
        {"27 bytes", Bytes(27, 0), key, CipherError::envelopeSize},
        {"a 31-byte key", sealedText("[]", key, true), Bytes(31, 0x5a), RequestError::unauthorized},
        {"5,000,001 bytes, not opened", Bytes(5'000'001, 0), key,
         FileError{FileError::Code::fileReadCorruptFile, 0, "size check"}},
        {"5,000,000 bytes are opened", Bytes(5'000'000, 0), key, CipherError::authenticationFailure},
        {"not JSON", sealedText("history", key, true), key, reading},
        {"an object, not a list", sealedText(R"({"id":"x"})", key, true), key, reading},
        {"unknown outcome", sealedText(withOutcome(R"("Copied")"), key, true), key, reading},
        {"outcome missing",
         sealedText(R"([{"id":"9B2F1E3C-4D5A-4B6C-8D7E-0F1A2B3C4D5E","text":"t","date":1}])", key, true), key, reading},
        {"id not a UUID", sealedText(R"([{"id":"123","text":"t","date":700000000,"outcome":"copied"}])", key, true),
         key, reading},
        {"date a string",
         sealedText(R"([{"id":"9B2F1E3C-4D5A-4B6C-8D7E-0F1A2B3C4D5E","text":"t","date":"now","outcome":"copied"}])",
                    key, true),
         key, reading},
        {"text missing",
         sealedText(R"([{"id":"9B2F1E3C-4D5A-4B6C-8D7E-0F1A2B3C4D5E","date":1,"outcome":"copied"}])", key, true), key,
         reading},
    };
    // Each file is planted, opened and then compared byte for byte. A refused file must be neither
    // rewritten nor replaced by an empty list.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(url, c.file);
        auto store = HistoryStore::open(url, c.key, clock.now());
        ASSERT_FALSE(store.ok());
        // JSON errors are matched on their operation only.
        if (std::holds_alternative<JSONError>(c.expected)) {
            ASSERT_TRUE(std::holds_alternative<JSONError>(store.error())) << describe(store.error());
            EXPECT_EQ(std::get<JSONError>(store.error()).operation, JSONError::Operation::reading);
        } else {
            EXPECT_EQ(store.error(), c.expected) << describe(store.error());
        }
        EXPECT_EQ(readFile(url), c.file) << "left exactly as it was";
    }
}

// A 33-byte key is refused at open as unauthorized, and no file is written.
TEST_F(HistoryStoreTest, AKeyOfTheWrongLengthFailsEverySave) {
    auto store = HistoryStore::open(url, Bytes(33, 1), clock.now());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error(), StorageError(RequestError::unauthorized));
    EXPECT_FALSE(fs::exists(url));
}

class HistoryStoreSizeTest : public HistoryStoreTest {
protected:
    /// The file's size for one entry with an empty text appended at clock.now(); each byte of plain ASCII text
    /// adds one byte.
    std::size_t emptyEntrySize() {
        // The entry is cleared again afterwards, so the test that calls this starts from an empty
        // list.
        HistoryStore store = openStore();
        append(store, "", clock.now());
        std::size_t size = fs::file_size(url);
        EXPECT_TRUE(store.clear().ok());
        return size;
    }
};

TEST_F(HistoryStoreSizeTest, AListThatFillsTheLimitExactlyIsKept) {
    // fill is the text length that makes a one-entry file exactly largestFileWritten bytes, using
    // the rule of one byte per ASCII character.
    std::size_t fill = HistoryStore::largestFileWritten - emptyEntrySize();
    {
        HistoryStore store = openStore();
        append(store, "older", clock.now());
        // Adding the filling entry pushes the sealed list over the limit. Dropping the older entry
        // leaves a file of exactly the limit, which is allowed.
        append(store, std::string(fill, 'a'), clock.now());
        ASSERT_EQ(store.entries().size(), 1u) << "the older entry makes room, and only it";
        EXPECT_EQ(store.entries()[0].text.size(), fill);
        EXPECT_EQ(fs::file_size(url), HistoryStore::largestFileWritten);
        ASSERT_TRUE(store.clear().ok());
    }
    HistoryStore store = openStore();
    // One byte more cannot fit even alone, so the new entry itself is dropped and an empty list is
    // written. The append still reports success, since the helper asserts it.
    append(store, std::string(fill + 1, 'a'), clock.now());
    EXPECT_TRUE(store.entries().empty()) << "alone over the limit: dropped as well";
    EXPECT_EQ(plaintext(), "[]");
}

TEST_F(HistoryStoreSizeTest, DropsTheOldestUntilTheSealedListFits) {
    HistoryStore store = openStore();
    append(store, "small", clock.now());
    append(store, std::string(1'500'000, 'a'), clock.now());
    append(store, std::string(1'500'000, 'b'), clock.now());
    append(store, "tiny", clock.now());
    ASSERT_EQ(store.entries().size(), 4u);

    // 4.5 MB: the oldest two go ("small" alone would not be enough), the rest fits.
    append(store, std::string(1'500'000, 'c'), clock.now());
    // What is kept is c, tiny and b, newest first, which is the new entry and the two before it.
    ASSERT_EQ(store.entries().size(), 3u);
    EXPECT_EQ(store.entries()[0].text[0], 'c');
    EXPECT_EQ(store.entries()[1].text, "tiny");
    EXPECT_EQ(store.entries()[2].text[0], 'b');
    EXPECT_LE(fs::file_size(url), HistoryStore::largestFileWritten);
    EXPECT_EQ(openStore().entries(), store.entries());
}

TEST_F(HistoryStoreTest, AFailedSaveKeepsTheNewListInMemoryAndTheOldFile) {
    struct Case {
        const char* call;
        const char* operation;
        bool fileUnchanged; // reported by the replacement of the file, which a failed mkdir never reaches
    };
    // Each case makes every call of one kind fail with EIO. operation is the label the resulting
    // FileError must carry.
    const Case cases[] = {
        {"rename", "rename", true}, {"write", "write", true},
        {"fchmod", "fchmod", true}, {"open", "open of a temporary file", true},
        {"mkdir", "mkdir", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        fs::remove_all(dir / "app");
        FailingFileSystem failing;
        // The store is opened while nothing fails, so the file and folders exist before failures
        // are switched on.
        auto opened = HistoryStore::open(url, key, clock.now(), failing);
        ASSERT_TRUE(opened.ok()) << describe(opened.error());
        HistoryStore store = std::move(opened).value();
        append(store, "saved", clock.now());
        if (std::string(c.call) == "mkdir")
            fs::remove_all(dir / "app"); // the folder must be missing for a mkdir to be made
        else
            ASSERT_TRUE(fs::exists(url));
        // The content stays empty in the mkdir case, where the folder was removed.
        Bytes before = fs::exists(url) ? readFile(url) : Bytes{};

        // From here until failNone, every call of the named kind fails.
        failing.failAll(testing::callNamed(c.call));
        auto appended = store.append("unsaved", DeliveryOutcome::copied, clock.now());
        ASSERT_FALSE(appended.ok());
        EXPECT_EQ(appended.error(),
                  StorageError(FileError{FileError::Code::fileSystem, EIO, c.operation, c.fileUnchanged}))
            << describe(appended.error());
        // The entry whose save failed stays in memory, newest first.
        EXPECT_EQ(textsOf(store), (std::vector<std::string>{"unsaved", "saved"}));
        if (fs::exists(url)) {
            EXPECT_EQ(readFile(url), before) << "the file keeps its old content";
        }
        // Only the store's own file may remain in the folder, so the failed replace left no
        // temporary file behind.
        if (fs::exists(url.parent_path())) {
            for (const auto& file : fs::directory_iterator(url.parent_path()))
                EXPECT_EQ(file.path(), url) << "no temporary file is left";
        }

        // The next save that works writes the list as it is in memory.
        failing.failNone();
        // The next save writes both entries, including the one whose save failed.
        ASSERT_TRUE(store.save().ok());
        EXPECT_EQ(openStore().entries(), store.entries());
    }
}

TEST_F(HistoryStoreTest, AFailedReadFailsOpening) {
    HistoryStore store = openStore();
    append(store, "a", clock.now());
    FailingFileSystem failing;
    failing.failAll(FailingFileSystem::Call::read);
    auto reopened = HistoryStore::open(url, key, clock.now(), failing);
    ASSERT_FALSE(reopened.ok());
    // A failed read while opening an existing file fails the open with a fileSystem error labelled
    // read. It does not yield an empty list.
    EXPECT_EQ(reopened.error(), StorageError(FileError{FileError::Code::fileSystem, EIO, "read"}));
}

TEST_F(HistoryStoreTest, TextThatIsNotUTF8IsRefusedWithoutPoisoningTheList) {
    HistoryStore store = openStore();
    append(store, "kept", clock.now());
    Bytes before = readFile(url);

    // The byte 0xff never occurs in UTF-8, so writing the JSON fails before anything reaches the
    // file.
    auto appended = store.append("bad \xff byte", DeliveryOutcome::copied, clock.now());
    ASSERT_FALSE(appended.ok());
    ASSERT_TRUE(std::holds_alternative<JSONError>(appended.error()));
    EXPECT_EQ(std::get<JSONError>(appended.error()).operation, JSONError::Operation::writing);
    // Unlike a failed file write, a failed JSON write does not keep the refused text in memory.
    EXPECT_EQ(textsOf(store), std::vector<std::string>{"kept"});
    EXPECT_EQ(readFile(url), before);

    // The store keeps working after the refusal.
    append(store, "next", clock.now());
    EXPECT_EQ(textsOf(store), (std::vector<std::string>{"next", "kept"}));
}

} // namespace
} // namespace harbor
