// The notes store with 100,000 notes in its file: opening it (every row read, the file checked), the visible
// list recomputed for a search term and after a note is edited or deleted, findNote, and saving one changed note
// (one transaction, forced to disk). The file is made once per run in MURMELO_BENCH_DIR (default: a fresh
// folder under the current one). Run: build/bench/notes_bench
//
// Targets: visible list with search under 50 ms, save of one note under 5 ms, open under 1 s.

#include "notes/notes_controller.h"
#include "notes/notes_store.h"
#include "sample_notes.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

using namespace murmelo;

constexpr int noteCount = 100'000;

class NullClipboard : public Clipboard {
public:
    bool writeText(const QString&) override { return true; }
};

std::filesystem::path benchFolder() {
    static std::filesystem::path folder = [] {
        const char* base = std::getenv("MURMELO_BENCH_DIR");
        std::filesystem::path made = std::filesystem::path(base ? base : ".") / "notes-bench.tmp";
        std::filesystem::remove_all(made);
        std::filesystem::create_directories(made);
        return made;
    }();
    return folder;
}

std::unique_ptr<NotesStore> openStore() {
    NotesStoreOptions options;
    options.dataFolder = benchFolder();
    auto store = NotesStore::open(std::move(options));
    if (store->mode() != NotesStore::Mode::thisDeviceOnly)
        throw std::runtime_error("the bench store did not open its file");
    return store;
}

/// The ids of the notes in the file, made on first use.
const std::vector<QUuid>& benchNotes() {
    static std::vector<QUuid> ids = [] {
        auto store = openStore();
        return sample_notes::fill(store->mainContext(), noteCount);
    }();
    return ids;
}

void BM_OpenStore(benchmark::State& state) {
    benchNotes();
    for (auto _ : state) {
        auto store = openStore();
        benchmark::DoNotOptimize(store->mainContext().notes().size());
    }
    state.counters["notes"] = noteCount;
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(benchFolder() / "Notes.store"));
}

void BM_VisibleNotesWithSearch(benchmark::State& state) {
    benchNotes();
    auto store = openStore();
    NullClipboard clipboard;
    NotesController controller(store->mainContext(), clipboard, QLocale(QLocale::English, QLocale::UnitedStates));
    controller.allNotes(); // sorted once, as when the section is shown
    // Two terms that few notes contain and neither of which contains the other: every search goes through all
    // the texts (the second and later ones through the texts laid end to end, as while typing).
    const QString terms[] = {QStringLiteral("Garden Train Ticket"), QStringLiteral("ticket garden train")};
    std::size_t found = 0;
    int i = 0;
    for (auto _ : state) {
        controller.setSearch(terms[i++ % 2]);
        found = controller.visibleNotes().size();
    }
    state.counters["listed"] = static_cast<double>(found);
}

/// A note changed by sync or by the engine (or typed into), then the list recomputed with a search term.
/// `listing`: the change moves notes in the list (a deletion), so all notes are sorted again first.
void visibleNotesAfterChange(benchmark::State& state, bool listing) {
    const auto& ids = benchNotes();
    auto store = openStore();
    NotesContext& context = store->mainContext();
    NullClipboard clipboard;
    NotesController controller(context, clipboard, QLocale(QLocale::English, QLocale::UnitedStates));
    controller.setSearch(QStringLiteral("invoice"));
    NotePtr changing = context.findNote(ids[ids.size() / 2]);
    int i = 0;
    for (auto _ : state) {
        bool odd = i++ % 2 == 0;
        if (listing)
            changing->setDeletedAt(odd ? std::optional(harbor::Clock::now()) : std::nullopt);
        else
            changing->setPinned(odd);
        benchmark::DoNotOptimize(controller.visibleNotes().size());
    }
}

void BM_VisibleNotesAfterEdit(benchmark::State& state) {
    visibleNotesAfterChange(state, false);
}
void BM_VisibleNotesAfterDeletion(benchmark::State& state) {
    visibleNotesAfterChange(state, true);
}

void BM_FindNote(benchmark::State& state) {
    const auto& ids = benchNotes();
    auto store = openStore();
    NotesContext& context = store->mainContext();
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick(0, ids.size() - 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(context.findNote(ids[pick(random)]));
}

void BM_SaveOneChangedNote(benchmark::State& state) {
    const auto& ids = benchNotes();
    auto store = openStore();
    NotesContext& context = store->mainContext();
    NotePtr note = context.findNote(ids[ids.size() / 3]);
    int i = 0;
    for (auto _ : state) {
        note->setEditedText(QStringLiteral("edited %1").arg(i++));
        note->setUpdatedAt(harbor::Clock::now());
        if (!context.save().ok())
            throw std::runtime_error("the save failed");
    }
}

} // namespace

BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_VisibleNotesWithSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VisibleNotesAfterEdit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VisibleNotesAfterDeletion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindNote)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveOneChangedNote)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(benchFolder());
    return 0;
}
