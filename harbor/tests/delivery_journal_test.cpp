/*
 * Exercises the persisted delivery journal and the coordinator that uses it to run a delivery
 * effect no more than once per id. Each fixture test gets a fresh temporary folder, a journal path
 * inside a subfolder that the journal must create, and a fake clock that the coordinator reads
 * through clock.function(). Tests call DeliveryJournal::open, prepare and markDelivered directly,
 * then reopen the file to check what reached disk. Coordinator tests count effect runs to show
 * that duplicate and uncertain deliveries are not run again. The exact JSON text, the file
 * permissions and the rejected inputs are all checked.
 */
#include "harbor/delivery_journal.h"
#include "harbor/dictation.h"
#include "harbor/text.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

#include "test_files.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace harbor {
namespace {

using namespace std::chrono_literals;

// Reads the whole file as raw bytes so the exact on-disk text, including an empty file, can be
// compared.
std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// Overwrites the file with exactly these bytes; the temporary stream is flushed and closed at the
// end of the statement, before any later open reads it.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

using testing_files::modeOf;

// dir is declared before url because url is built from it, and members are initialised in
// declaration order; the folder goes away after each test, so every test starts with no journal.
class Journal : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::filesystem::path url = dir / "VoxRelay" / "delivery-journal.json";
    testsupport::FakeClock clock;

    // A failed open is reported with its error text, but value() is still called, so tests that
    // expect failure call DeliveryJournal::open themselves.
    DeliveryJournal open() {
        auto journal = DeliveryJournal::open(url);
        EXPECT_TRUE(journal.ok()) << describe(journal.error());
        return std::move(journal).value();
    }

    // An effect that counts its runs and answers `outcome`.
    struct CountingEffect {
        // Both effect kinds increment this one counter, so a single check shows whether any effect
        // ran again.
        int runs = 0;
        DeliveryOutcome outcome = DeliveryOutcome::pasteRequested;
        // The lambda captures this, so the CountingEffect must outlive every call that uses it;
        // outcome is read when the effect runs, not when the lambda is made, which lets a test
        // change it between calls.
        DeliveryCoordinator::ReceiptEffect receipt() {
            return [this](const std::string&, bool) {
                ++runs;
                return outcome;
            };
        }
        // Effect form used by accept: it answers a success flag fixed at creation, and true counts
        // as delivered.
        DeliveryCoordinator::Effect plain(bool ok) {
            return [this, ok](const std::string&, bool) {
                ++runs;
                return ok;
            };
        }
    };
};

// Each outcome must round-trip through its raw string and through its JSON form, and must map to
// its title.
TEST(DeliveryOutcome, RawValuesAndTitles) {
    struct Case {
        DeliveryOutcome outcome;
        const char* raw;
        const char* title;
    };
    Case cases[] = {
        {DeliveryOutcome::copied, "copied", "Copied to computer"},
        {DeliveryOutcome::pasteRequested, "pasteRequested", "Copied \u00b7 paste requested"},
        {DeliveryOutcome::copiedPasteUnavailable, "copiedPasteUnavailable", "Copied \u00b7 paste unavailable"},
        {DeliveryOutcome::copiedDelayed, "copiedDelayed", "Copied \u00b7 paste skipped"},
        {DeliveryOutcome::uncertain, "uncertain", "Check computer \u00b7 delivery uncertain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.outcome), c.raw);
        EXPECT_EQ(title(c.outcome), c.title);
        EXPECT_EQ(deliveryOutcome(c.raw), c.outcome);
        EXPECT_EQ(*deliveryOutcomeFromJSON(toJSON(c.outcome)), c.outcome);
    }
    // Parsing is exact: a different case, an unknown word, empty text and a trailing space all
    // give no outcome.
    for (const char* raw : {"Copied", "pasted", "", "copied "})
        EXPECT_EQ(deliveryOutcome(raw), std::nullopt) << raw;
    // In JSON form, an unknown name or a value that is not a string is an error, not an empty
    // optional.
    EXPECT_FALSE(deliveryOutcomeFromJSON(JSON("pong")).ok());
    EXPECT_FALSE(deliveryOutcomeFromJSON(JSON(1)).ok());
}

TEST_F(Journal, FirstOpenCreatesTheFileAndReopenKeepsIt) {
    {
        DeliveryJournal journal = open();
        // The receiver id is a new uppercase UUID in the 8-4-4-4-12 hex layout.
        EXPECT_TRUE(std::regex_match(journal.receiverID(), std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")))
            << journal.receiverID();
        EXPECT_TRUE(journal.state.entries.empty());
        // The file is written on the first open, before any entry exists, with an empty entries
        // object and receiverID first.
        EXPECT_EQ(readText(url), R"({"receiverID":")" + journal.receiverID() + R"(","entries":{}})");
        // The created folder is open only to its owner (0700), and the file can be read and
        // written only by its owner (0600).
        EXPECT_EQ(modeOf(url.parent_path()), 0700u);
        EXPECT_EQ(modeOf(url), 0600u);
        ASSERT_TRUE(journal.prepare("a", clock.now()).ok());
        ASSERT_TRUE(journal.markDelivered("b", clock.now(), DeliveryOutcome::copiedDelayed).ok());
    }
    // The first journal went out of scope above, so these two opens see only what was saved, and
    // they must agree.
    DeliveryJournal first = open();
    DeliveryJournal second = open();
    EXPECT_EQ(first.state, second.state);
    EXPECT_EQ(first.state.entries.size(), 2u);
    // An entry that was prepared but never delivered reads as uncertain; a delivered entry keeps
    // the outcome it was marked with.
    EXPECT_EQ(first.outcome("a"), DeliveryOutcome::uncertain);
    EXPECT_EQ(first.outcome("b"), DeliveryOutcome::copiedDelayed);
    // Nothing but the journal is left in the folder: no temporary files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(url.parent_path()), {}), 1);
}

TEST_F(Journal, FileFormat) {
    DeliveryJournal journal = open();
    // 700000000.5 seconds after the 2001 reference date; the half second checks that fractional
    // time is written without rounding.
    auto at = timeFromSecondsSince2001(700000000.5);
    ASSERT_TRUE(journal.prepare("p", at).ok());
    ASSERT_TRUE(journal.markDelivered("d", at, DeliveryOutcome::copied).ok());
    // d is written before p even though p was added first; the prepared entry omits outcome
    // entirely rather than writing null.
    EXPECT_EQ(readText(url), R"({"receiverID":")" + journal.receiverID() +
                                 R"(","entries":{"d":{"delivered":true,"updatedAt":700000000.5,"outcome":"copied"},)"
                                 R"("p":{"delivered":false,"updatedAt":700000000.5}}})")
        << "a prepared entry has no outcome key";

    // Readers accept a null outcome and keys they do not know; a delivered entry without outcome reads copied.
    writeText(url, R"({"entries":{"X":{"updatedAt":1,"delivered":true,"outcome":null,"note":1}},"receiverID":"R"})");
    // Here the entries come before receiverID, so reading does not depend on key order.
    DeliveryJournal read = open();
    EXPECT_EQ(read.receiverID(), "R");
    EXPECT_EQ(read.outcome("X"), DeliveryOutcome::copied);
    EXPECT_EQ(read.state.entries.at("X").updatedAt, timeFromSecondsSince2001(1));

    // A date no clock can hold is kept as the farthest one: it reads, and stays like any future entry.
    writeText(url, R"({"receiverID":"R","entries":{"far":{"delivered":true,"updatedAt":1e300}}})");
    DeliveryJournal far = open();
    // prepare prunes and saves; the far-future entry survives because its age is negative.
    ASSERT_TRUE(far.prepare("new", clock.now()).ok());
    EXPECT_TRUE(far.wasDelivered("far"));

    // And one far in the past is simply old: pruning it must not overflow the age computation.
    writeText(url, R"({"receiverID":"R","entries":{"ancient":{"delivered":true,"updatedAt":-1e300}}})");
    DeliveryJournal ancient = open();
    // -1e300 clamps to the earliest time point; now minus that must still give an age large enough
    // for prepare to drop the entry.
    ASSERT_TRUE(ancient.prepare("new", clock.now()).ok());
    EXPECT_FALSE(ancient.wasPrepared("ancient"));
}

TEST_F(Journal, AnIdTheFileCannotHoldChangesNothing) {
    DeliveryJournal journal = open();
    ASSERT_TRUE(journal.prepare("good", clock.now()).ok());
    // Ends with a lone UTF-8 lead byte and nothing after it, so the id is not valid UTF-8.
    const std::string bad = "caf\xc3";
    // Both writes are refused, and the refused id does not stay behind in the in-memory entries.
    EXPECT_FALSE(journal.prepare(bad, clock.now()).ok());
    EXPECT_FALSE(journal.markDelivered(bad, clock.now(), DeliveryOutcome::copied).ok());
    EXPECT_FALSE(journal.wasPrepared(bad));
    // Later saves still work: the bad id did not poison the journal.
    ASSERT_TRUE(journal.markDelivered("good", clock.now(), DeliveryOutcome::copied).ok());
    EXPECT_TRUE(open().wasDelivered("good"));
}

TEST_F(Journal, UnreadableFileFailsAndStaysUntouched) {
    // The folder is made here because no journal has been opened in this test to create it.
    std::filesystem::create_directories(url.parent_path());
    // Each is rejected in turn: not JSON, empty, an unknown outcome, delivered not a boolean, an
    // entry without updatedAt, no entries, no receiverID, entries as an array, and a top-level
    // array.
    const char* files[] = {
        "not json",
        "",
        R"({"receiverID":"R","entries":{"a":{"delivered":true,"updatedAt":1,"outcome":"pasted"}}})",
        R"({"receiverID":"R","entries":{"a":{"delivered":"yes","updatedAt":1}}})",
        R"({"receiverID":"R","entries":{"a":{"delivered":true}}})",
        R"({"receiverID":"R"})",
        R"({"entries":{}})",
        R"({"receiverID":"R","entries":[]})",
        R"([])",
    };
    for (const char* contents : files) {
        writeText(url, contents);
        auto journal = DeliveryJournal::open(url);
        EXPECT_FALSE(journal.ok()) << contents;
        // A failed open must neither repair nor replace the file; its bytes stay exactly as
        // written.
        EXPECT_EQ(readText(url), contents);
    }

    std::filesystem::remove(url);
    std::filesystem::create_directory(url); // a folder where the file should be
    EXPECT_FALSE(DeliveryJournal::open(url).ok());
}

TEST_F(Journal, RetentionOnlyOnPrepare) {
    DeliveryJournal journal = open();
    auto now = clock.now();
    // Entries are put straight into state, without prepare, to give exact ages: old is exactly
    // 86400 seconds (24 hours) before now, and young is one second less.
    journal.state.entries["old"] = {true, now - 86400s, DeliveryOutcome::copied};
    journal.state.entries["young"] = {true, now - 86399s, DeliveryOutcome::copied};
    // A prepared entry dated one hour after now; pruning must keep it.
    journal.state.entries["future"] = {false, now + 1h, std::nullopt};

    ASSERT_TRUE(journal.markDelivered("marked", now, DeliveryOutcome::copied).ok());
    EXPECT_TRUE(journal.wasPrepared("old")) << "marking delivered drops nothing";

    // Pruning measures age from now and drops an entry once the age reaches 24 hours, so old goes
    // at 86400 s and young stays at 86399 s.
    ASSERT_TRUE(journal.prepare("new", now).ok());
    EXPECT_FALSE(journal.wasPrepared("old")) << "exactly 24 hours old is dropped";
    EXPECT_TRUE(journal.wasPrepared("young"));
    EXPECT_TRUE(journal.wasPrepared("future"));
    EXPECT_TRUE(journal.wasPrepared("new"));
    EXPECT_FALSE(open().wasPrepared("old")) << "and it is gone from the file";
}

TEST_F(Journal, LookupsUseTheIdVerbatim) {
    DeliveryJournal journal = open();
    ASSERT_TRUE(journal.prepare("abc", clock.now()).ok());
    ASSERT_TRUE(journal.markDelivered("def", clock.now(), DeliveryOutcome::copied).ok());
    EXPECT_TRUE(journal.wasPrepared("abc"));
    EXPECT_FALSE(journal.wasDelivered("abc"));
    EXPECT_TRUE(journal.wasPrepared("def"));
    EXPECT_TRUE(journal.wasDelivered("def"));
    // The journal itself matches ids exactly, with case; the lowercasing seen in the coordinator
    // tests happens before the journal is reached.
    EXPECT_FALSE(journal.wasPrepared("ABC"));
    EXPECT_FALSE(journal.wasDelivered("DEF"));
    EXPECT_EQ(journal.outcome("nothing"), std::nullopt);
}

TEST_F(Journal, AcceptReceiptRunsTheEffectOnce) {
    DeliveryJournal journal = open();
    // The coordinator reads time through the fake clock's function, so any time it records follows
    // clock.advance.
    DeliveryCoordinator coordinator(journal, clock.function());
    CountingEffect effect;
    std::string id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

    std::string seenText;
    bool seenAllowPaste = false;
    // Text and the allowPaste flag reach the effect unchanged, surrounding spaces included; the
    // nested open reads the file on its own, apart from journal.
    auto first = coordinator.acceptReceipt(id, " Text as sent ", true, [&](const std::string& text, bool allow) {
        seenText = text;
        seenAllowPaste = allow;
        EXPECT_EQ(DeliveryJournal::open(url)->outcome(text::lowercased(id)), DeliveryOutcome::uncertain)
            << "the prepared mark is on disk before the effect runs";
        return effect.receipt()(text, allow);
    });
    ASSERT_TRUE(first.ok()) << describe(first.error());
    EXPECT_EQ(*first, DeliveryOutcome::pasteRequested);
    EXPECT_EQ(seenText, " Text as sent ");
    EXPECT_TRUE(seenAllowPaste);

    // The original id and its lowercased form count as the same delivery; the stored outcome is
    // returned and the effect does not run.
    for (const std::string& again : {id, text::lowercased(id)}) {
        auto repeat = coordinator.acceptReceipt(again, "x", false, effect.receipt());
        EXPECT_EQ(*repeat, DeliveryOutcome::pasteRequested);
    }
    EXPECT_EQ(effect.runs, 1);
    EXPECT_TRUE(journal.wasDelivered("3f2504e0-4f89-11d3-9a0c-0305e82c3301"))
        << "the journal keys on the lowercased id";

    // Across a restart too.
    DeliveryJournal reopened = open();
    // A new coordinator over a freshly opened journal still does not run the effect again, so the
    // guard comes from the file and not from memory.
    DeliveryCoordinator after(reopened, clock.function());
    EXPECT_EQ(*after.acceptReceipt(id, "x", false, effect.receipt()), DeliveryOutcome::pasteRequested);
    EXPECT_EQ(effect.runs, 1);
}

TEST_F(Journal, UncertainEffectLeavesTheIdPrepared) {
    DeliveryJournal journal = open();
    DeliveryCoordinator coordinator(journal, clock.function());
    CountingEffect effect;
    effect.outcome = DeliveryOutcome::uncertain;
    // The first call runs the effect, which answers uncertain; the id then stays prepared, and
    // later calls return uncertain without running even an effect that would answer copied.
    EXPECT_EQ(*coordinator.acceptReceipt("id-1", "t", false, effect.receipt()), DeliveryOutcome::uncertain);
    effect.outcome = DeliveryOutcome::copied;
    EXPECT_EQ(*coordinator.acceptReceipt("id-1", "t", false, effect.receipt()), DeliveryOutcome::uncertain);
    // accept reports the same prepared but undelivered id with its own uncertain value.
    EXPECT_EQ(*coordinator.accept("id-1", "t", false, effect.plain(true)), DeliveryCoordinator::Outcome::uncertain);
    EXPECT_EQ(effect.runs, 1);
    // The file never marks the id as delivered.
    EXPECT_FALSE(open().wasDelivered("id-1"));
}

TEST_F(Journal, Accept) {
    DeliveryJournal journal = open();
    DeliveryCoordinator coordinator(journal, clock.function());
    CountingEffect effect;

    EXPECT_EQ(*coordinator.accept("A", "t", true, effect.plain(true)), DeliveryCoordinator::Outcome::delivered);
    // Lowercasing makes A and a the same id, so this call is a duplicate and its effect does not
    // run.
    EXPECT_EQ(*coordinator.accept("a", "t", true, effect.plain(true)), DeliveryCoordinator::Outcome::duplicate);
    EXPECT_EQ(*coordinator.acceptReceipt("A", "t", true, effect.receipt()), DeliveryOutcome::copied)
        << "accept records copied";

    // When the effect answers false, B stays uncertain and the retry does not run the effect; runs
    // is 2, one for A and one for the first try at B.
    EXPECT_EQ(*coordinator.accept("B", "t", true, effect.plain(false)), DeliveryCoordinator::Outcome::uncertain);
    EXPECT_EQ(*coordinator.accept("B", "t", true, effect.plain(true)), DeliveryCoordinator::Outcome::uncertain);
    EXPECT_EQ(effect.runs, 2);
    EXPECT_EQ(rawValue(DeliveryCoordinator::Outcome::duplicate), "duplicate");
}

TEST_F(Journal, DeliveredMarkUsesTheTimeAfterTheEffect) {
    DeliveryJournal journal = open();
    DeliveryCoordinator coordinator(journal, clock.function());
    auto start = clock.now();
    ASSERT_TRUE(coordinator
                    .acceptReceipt("slow", "t", false,
                                   [&](const std::string&, bool) {
                                       // The effect moves the clock on by 3 seconds; the delivered
                                       // mark must carry start + 3 s, so the time is read after
                                       // the effect returns and not reused from the prepare step.
                                       clock.advance(3s);
                                       return DeliveryOutcome::copied;
                                   })
                    .ok());
    EXPECT_EQ(journal.state.entries.at("slow").updatedAt, start + 3s);
}

} // namespace
} // namespace harbor
