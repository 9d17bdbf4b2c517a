// acceptReceipt of a new id on a real file holding 1,000 entries, beside the floor that any durable journal
// pays: write a temporary file, fsync it, rename it, fsync the folder, twice. Both run in the same folder on
// the same disk. Run: build/bench/journal_bench (MURMELO_BENCH_DIR picks the folder; default: a fresh folder
// under the current one).

#include "harbor/delivery_journal.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using namespace harbor;
using namespace std::chrono_literals;

// Both the receipt benchmark and the floor use this journal size; the prefilled ids run from 0 to
// 999, so new ids start at 1000.
constexpr int entries = 1000;

// Deletes and recreates journal-bench.tmp under MURMELO_BENCH_DIR (or the current folder), so each
// benchmark starts in an empty folder; anything already there is lost.
std::filesystem::path benchFolder() {
    const char* base = std::getenv("MURMELO_BENCH_DIR");
    std::filesystem::path folder = std::filesystem::path(base ? base : ".") / "journal-bench.tmp";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

std::string idFor(long n) {
    char text[64];
    // The number fills the last 12 hex digits, zero-padded: n = 1000 gives
    // 00000000-0000-4000-8000-0000000003e8, so every n below 16^12 yields a distinct id.
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012lx", n);
    return text;
}

// Any older file is removed first, so the journal opens empty. It is then filled with 1,000
// pasteRequested entries stamped an hour before now and saved once, so the file on disk has that
// size. A failed open or save throws.
DeliveryJournal journalWithEntries(const std::filesystem::path& url, Clock::time_point now) {
    std::filesystem::remove(url);
    auto journal = DeliveryJournal::open(url);
    if (!journal)
        throw std::runtime_error("cannot create the journal: " + describe(journal.error()));
    for (long i = 0; i < entries; ++i)
        journal->state.entries[idFor(i)] = {true, now - 1h, DeliveryOutcome::pasteRequested};
    if (!journal->save())
        throw std::runtime_error("cannot save the journal");
    return std::move(journal).value();
}

void BM_AcceptReceiptNewId(benchmark::State& state) {
    auto folder = benchFolder();
    auto now = Clock::now();
    DeliveryJournal journal = journalWithEntries(folder / "delivery-journal.json", now);
    // The clock always returns the fixed now, so every receipt is judged at the same instant as
    // the prefilled entries.
    DeliveryCoordinator coordinator(journal, [&] { return now; });
    // Counting on from the prefilled ids makes each turn's id new to the journal.
    long next = entries;
    for (auto _ : state) {
        std::string id = idFor(next++);
        auto outcome = coordinator.acceptReceipt(id, "text", true,
                                                 [](const std::string&, bool) { return DeliveryOutcome::copied; });
        if (!outcome)
            throw std::runtime_error("acceptReceipt failed: " + describe(outcome.error()));
        // The erase happens outside the timing, so the in-memory journal returns to 1,000 entries
        // before the next accept and never grows over the run.
        state.PauseTiming();
        journal.state.entries.erase(id); // keep the journal at its size
        state.ResumeTiming();
    }
    state.counters["entries"] = entries;
    std::filesystem::remove_all(folder);
}

// Writes a temporary file, fsyncs it, renames it over floor.json, then fsyncs the folder so the
// rename itself is durable; any failing step throws.
void writeDurably(const std::filesystem::path& folder, const std::string& bytes) {
    auto temporary = folder / ".floor.tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0 ||
        ::close(fd) != 0)
        throw std::runtime_error("floor write failed");
    if (::rename(temporary.c_str(), (folder / "floor.json").c_str()) != 0)
        throw std::runtime_error("floor rename failed");
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0 || ::close(dir) != 0)
        throw std::runtime_error("floor folder fsync failed");
}

void BM_FloorTwoDurableReplacements(benchmark::State& state) {
    auto folder = benchFolder();
    auto now = Clock::now();
    DeliveryJournal journal = journalWithEntries(folder / "delivery-journal.json", now);
    // One extra entry stamped now gives the state 1,001 entries, so the encoded bytes match a
    // journal that has just taken one new id.
    journal.state.entries[idFor(entries)] = {true, now, DeliveryOutcome::copied};
    std::string bytes = *DeliveryJournal::encode(journal.state); // the same size the journal writes
    for (auto _ : state) {
        writeDurably(folder, bytes);
        writeDurably(folder, bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
    std::filesystem::remove_all(folder);
}

void BM_EncodeJournal(benchmark::State& state) {
    auto folder = benchFolder();
    DeliveryJournal journal = journalWithEntries(folder / "delivery-journal.json", Clock::now());
    for (auto _ : state)
        benchmark::DoNotOptimize(DeliveryJournal::encode(journal.state));
    std::filesystem::remove_all(folder);
}

} // namespace

// Wall-clock time is used because fsync waits on the disk, which CPU time would not count.
BENCHMARK(BM_AcceptReceiptNewId)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FloorTwoDurableReplacements)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EncodeJournal)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
