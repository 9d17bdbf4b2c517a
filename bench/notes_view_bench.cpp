// The Notes section with 100,000 notes on the offscreen platform:
//   - typing one more letter into "Search notes" until the table shows the new rows: the controller's recompute,
//     the model's update, the view's reaction and the repaint that follows, per keystroke;
//   - the paint time of one screenful of the table, at rows spread over the whole list, as scrolling does.
// Run: build/bench/notes_view_bench [ROUNDS] (default 10). Targets: a keystroke under 16 ms, so typing never
// stutters; a screenful well under 16 ms, so scrolling is smooth.

#include "figures.h"
#include "notes/notes_controller.h"
#include "notes/notes_store.h"
#include "sample_notes.h"
#include "ui/views/notes_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace murmelo;
using murmelo::ui::NotesView;

namespace {

class NullClipboard : public Clipboard {
public:
    bool writeText(const QString&) override { return true; }
};

struct Figure {
    double p50 = 0, p99 = 0, max = 0;
};

Figure figure(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 99 / 100)], values.back()};
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (rounds < 1)
        rounds = 1;

    std::filesystem::path folder = std::filesystem::temp_directory_path() / "murmelo-notes-view-bench";
    std::filesystem::remove_all(folder);
    NotesStoreOptions options;
    options.dataFolder = folder;
    auto store = NotesStore::open(std::move(options));
    constexpr int noteCount = 100'000;
    sample_notes::fill(store->mainContext(), noteCount);

    NullClipboard clipboard;
    NotesController notes(store->mainContext(), clipboard, QLocale(QLocale::English, QLocale::UnitedStates));
    // Words typed letter by letter, then cleared: each keystroke narrows (or, after the clear, widens) the list.
    const QString words[] = {QStringLiteral("garden"), QStringLiteral("invoice"), QStringLiteral("tomorrow"),
                             QStringLiteral("ticket")};
    QElapsedTimer timer;

    // The controller alone, for the share of the view in the figure below.
    std::vector<double> controllerOnly;
    notes.allNotes();
    for (int round = 0; round < rounds; ++round) {
        for (const QString& word : words) {
            for (int letters = 1; letters <= word.size(); ++letters) {
                timer.start();
                notes.setSearch(word.left(letters));
                volatile std::size_t shown = notes.visibleList().size();
                (void)shown;
                controllerOnly.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
            }
            notes.setSearch(QString());
        }
    }

    NotesView view(notes);
    view.resize(860, 620);
    view.show();
    QCoreApplication::processEvents();

    std::vector<double> keystrokes;
    std::vector<double> clears;
    for (int round = 0; round < rounds; ++round) {
        for (const QString& word : words) {
            for (int letters = 1; letters <= word.size(); ++letters) {
                timer.start();
                view.searchField()->setText(word.left(letters));
                QCoreApplication::processEvents();
                view.table()->viewport()->repaint();
                keystrokes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
                if (view.model().rowCount() != static_cast<int>(notes.visibleList().size())) {
                    std::fprintf(stderr, "the table does not show the controller's rows\n");
                    return 1;
                }
            }
            timer.start();
            view.searchField()->clear();
            QCoreApplication::processEvents();
            view.table()->viewport()->repaint();
            clears.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        }
    }

    // One screenful at rows spread over the list, each painted afresh.
    std::vector<double> paints;
    QScrollBar* scroll = view.table()->verticalScrollBar();
    QImage screen(view.table()->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    for (int i = 0; i < 50 * rounds; ++i) {
        scroll->setValue(static_cast<int>(static_cast<long long>(scroll->maximum()) * (i * 37 % 100) / 100));
        QCoreApplication::processEvents();
        timer.start();
        screen.fill(Qt::white);
        QPainter painter(&screen);
        view.table()->viewport()->render(&painter);
        painter.end();
        paints.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    int rowsShown = view.table()->rowAt(view.table()->viewport()->height() - 1) - view.table()->rowAt(0) + 1;

    std::printf("%d notes, %d rounds\n\n", noteCount, rounds);
    std::printf("%-52s %9s %9s %9s %10s\n", "figure", "p50", "p99", "max", "target");
    auto row = [](const char* name, const Figure& f, const char* target) {
        std::printf("%-52s %7.2fms %7.2fms %7.2fms %10s\n", name, f.p50, f.p99, f.max, target);
    };
    row("one more letter typed, until the table shows it", figure(keystrokes), "< 16 ms");
    row("  of which the controller's recompute alone", figure(controllerOnly), "");
    row("search cleared, every note shown again", figure(clears), "");
    std::printf("%-52s %7.2fms %7.2fms %7.2fms %10s   (%d rows)\n", "paint of one screenful of the table",
                figure(paints).p50, figure(paints).p99, figure(paints).max, "< 16 ms", rowsShown);
    Figure typed = figure(keystrokes), painted = figure(paints);
    bench::record({"Notes: one more letter typed, until the table shows it, p50", typed.p50, "ms", "", 0, "< 16 ms",
                   bench::verdict(typed.p50 < 16)});
    bench::record({"Notes: one more letter typed, until the table shows it, p99", typed.p99, "ms", "", 0, "< 16 ms",
                   bench::verdict(typed.p99 < 16)});
    bench::record({"Notes: paint of one screenful of the table, p99", painted.p99, "ms", "", 0, "< 16 ms",
                   bench::verdict(painted.p99 < 16)});
    store.reset();
    std::filesystem::remove_all(folder);
    return 0;
}
