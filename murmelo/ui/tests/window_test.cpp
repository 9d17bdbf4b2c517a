// The main window as a whole on the offscreen platform: its keys pressed wherever the keyboard is, closing it with
// and without a tray, its minimum size and its fit on a small screen, the notes table's columns and lines, and
// the colours texts are drawn in, in a light and a dark palette.

#include "notes/notes_controller.h"
#include "palettes.h"
#include "platform/fake/fake_updater.h"
#include "receiver_harness.h"
#include "ui/views/activity_view.h"
#include "ui/views/colours.h"
#include "ui/views/labels.h"
#include "ui/views/main_window.h"
#include "ui/views/note_editor.h"
#include "ui/views/notes_view.h"
#include "ui/views/overview_view.h"
#include "ui/views/settings_view.h"
#include "ui/views/text_lines.h"

#include <QAction>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QtTest/qtestspontaneevent.h>
#include <algorithm>
#include <gtest/gtest.h>

namespace murmelo::ui {
namespace {

// The four real sections over a started receiver, a few notes and two events, in a window of the default size.
struct WholeWindow {
    ReceiverHarness h;
    fake::FakeUpdater updater;
    OverviewModel overview{*h.receiver};
    ActivityModel activity{h.log};
    SettingsModel settingsModel{*h.receiver, nullptr, h.settings, h.clipboard, updater};
    NotesController notes{h.store->mainContext(), h.clipboard};
    NotesView* notesView = nullptr;
    std::unique_ptr<MainWindow> window;

    WholeWindow() {
        h.receiver->start();
        h.log.add(ActivityEvent::Level::info, QStringLiteral("First"));
        h.log.add(ActivityEvent::Level::warning, QStringLiteral("Second"), QStringLiteral("Why"));
        notesView = new NotesView(notes);
        window = std::make_unique<MainWindow>(MainWindow::Sections{new OverviewView(overview, {}), notesView,
                                                                   new ActivityView(activity, h.clipboard),
                                                                   new SettingsView(settingsModel, {})},
                                              h.settings);
    }

    NotePtr addNote(const QString& text, const QString& device, NoteDelivery delivery,
                    const NoteFolderPtr& folder = nullptr) {
        NotePtr note = Note::make(QUuid::createUuid(), text, device, harbor::Clock::now());
        note->setDeliveryRaw(static_cast<qint64>(delivery));
        note->setFolder(folder);
        h.store->mainContext().insert(note);
        (void)h.store->mainContext().save();
        notesView->model().refreshNow();
        QCoreApplication::processEvents();
        return note;
    }

    void showActive() {
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // The sidebar takes the keyboard a moment after the window shows; only then is it where a test puts it.
        ASSERT_TRUE(QTest::qWaitFor([this] { return window->sidebar()->hasFocus(); }, 5000));
    }

    ActivityView* activityView() const { return window->findChild<ActivityView*>(); }
};

void settle() {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

TEST(MainWindowKeys, EveryCommandKeyWorksWhereverTheKeyboardIs) {
    WholeWindow w;
    NotePtr note = w.addNote(QStringLiteral("Oat milk"), QStringLiteral("Anna's Watch"), NoteDelivery::onMac);
    w.window->setAbout(QStringLiteral("9.8.7"), QStringLiteral("/usr/share/doc/murmelo/README.md"));
    w.showActive();
    QWidget& window = *w.window;
    QListWidget* sidebar = w.window->sidebar();

    // The sections, with the keyboard in the sidebar.
    const std::pair<int, MainWindow::Section> sections[] = {{Qt::Key_2, MainWindow::Section::notes},
                                                            {Qt::Key_3, MainWindow::Section::activity},
                                                            {Qt::Key_4, MainWindow::Section::settings},
                                                            {Qt::Key_1, MainWindow::Section::overview}};
    for (const auto& [key, section] : sections) {
        sidebar->setFocus();
        QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key), Qt::ControlModifier);
        EXPECT_EQ(w.window->section(), section) << "Ctrl+" << key - Qt::Key_0;
    }

    // Ctrl+F from the Overview: the Notes, typing into the search field.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(w.window->section(), MainWindow::Section::notes);
    ASSERT_EQ(QApplication::focusWidget(), w.notesView->searchField());
    QTest::keyClicks(w.notesView->searchField(), QStringLiteral("milk"));
    EXPECT_EQ(w.notes.search(), QStringLiteral("milk"));
    // The field keeps its own keys: Ctrl+C copies its text and Backspace edits it, not the notes.
    w.notesView->searchField()->selectAll();
    w.notes.setSelection({note->id()});
    QTest::keyClick(w.notesView->searchField(), Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(w.notesView->searchField(), Qt::Key_End);
    QTest::keyClick(w.notesView->searchField(), Qt::Key_Backspace);
    EXPECT_TRUE(w.h.clipboard.writes.isEmpty());
    EXPECT_EQ(w.notes.search(), QStringLiteral("mil"));
    EXPECT_EQ(w.notesView->model().rowOf(note->id()), 0) << "not deleted";

    // With a note chosen, Ctrl+C and Delete act on it from the sidebar, as the tooltips say.
    w.notesView->searchField()->clear();
    settle();
    w.notesView->table()->selectRow(0);
    sidebar->setFocus();
    QTest::keyClick(sidebar, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(w.h.clipboard.writes, QStringList{QStringLiteral("Oat milk")});
    QTest::keyClick(sidebar, Qt::Key_Delete);
    w.notesView->model().refreshNow();
    EXPECT_EQ(w.notesView->model().rowOf(note->id()), -1) << "deleted";
    EXPECT_EQ(w.window->section(), MainWindow::Section::notes) << "the keys act, they do not move";

    // In the Activity, Ctrl+C copies the chosen events, the keyboard in the sidebar again.
    w.window->showSection(MainWindow::Section::activity);
    w.activityView()->table()->selectRow(0);
    sidebar->setFocus();
    QTest::keyClick(sidebar, Qt::Key_C, Qt::ControlModifier);
    ASSERT_EQ(w.h.clipboard.writes.size(), 2);
    EXPECT_TRUE(w.h.clipboard.writes[1].contains(QStringLiteral("Second")));

    // Ctrl+N from the Activity: a new note in the Notes.
    QTest::keyClick(sidebar, Qt::Key_N, Qt::ControlModifier);
    settle();
    EXPECT_EQ(w.window->section(), MainWindow::Section::notes);
    ASSERT_NE(w.notesView->noteEditor(), nullptr);
    w.notesView->noteEditor()->reject();
    settle();
    w.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.window.get()));

    // The ones the application carries out: the settings window and quitting.
    QSignalSpy settingsWindow(w.window->settingsWindowAction(), &QAction::triggered);
    QSignalSpy quit(w.window->quitAction(), &QAction::triggered);
    sidebar->setFocus();
    QTest::keyClick(sidebar, Qt::Key_Comma, Qt::ControlModifier);
    QTest::keyClick(sidebar, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(settingsWindow.size(), 1);
    EXPECT_EQ(quit.size(), 1);

    // F1: the About box with the version and the way to the README.
    QTest::keyClick(&window, Qt::Key_F1);
    ASSERT_NE(w.window->aboutBox(), nullptr);
    EXPECT_TRUE(w.window->aboutBox()->text().contains(QStringLiteral("9.8.7")));
    EXPECT_TRUE(w.window->aboutBox()->informativeText().contains(
        QStringLiteral("href=\"file:///usr/share/doc/murmelo/README.md\"")))
        << w.window->aboutBox()->informativeText().toStdString();
    w.window->aboutBox()->close();

    // Quit is in the window's own menu, with its key shown.
    bool inMenu = false;
    for (QAction* menu : w.window->menuBar()->actions())
        inMenu = inMenu || (menu->menu() && menu->menu()->actions().contains(w.window->quitAction()));
    EXPECT_TRUE(inMenu);
    EXPECT_EQ(w.window->quitAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
}

// The close button of the window's title bar: the desktop's close reaches the window as a spontaneous event, which
// the window may refuse; when it accepts, Qt hides it.
bool closeFromTitleBar(QWidget& window) {
    QCloseEvent close;
    QSpontaneKeyEvent::setSpontaneous(&close);
    qApp->notify(&window, &close); // not sendEvent, which makes every event non-spontaneous
    if (close.isAccepted())
        window.hide();
    return close.isAccepted();
}

TEST(MainWindowClose, ClosingHidesOnlyWhileATrayIconCanBringTheWindowBack) {
    struct Case {
        bool trayIcon;
        bool maximised;
    };
    for (Case c : {Case{true, false}, Case{false, false}, Case{false, true}}) {
        SCOPED_TRACE(std::string(c.trayIcon ? "tray icon" : "no tray icon") + (c.maximised ? ", maximised" : ""));
        ReceiverHarness h;
        MainWindow window({}, h.settings);
        window.setTrayIconShown(c.trayIcon);
        if (c.maximised)
            window.showMaximized();
        else
            window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

        EXPECT_EQ(closeFromTitleBar(window), c.trayIcon);
        if (c.trayIcon) {
            EXPECT_FALSE(window.isVisible()) << "hidden: the tray icon brings it back";
        } else {
            EXPECT_TRUE(window.isVisible()) << "never out of reach";
            EXPECT_TRUE(window.isMinimized()) << "in the taskbar";
        }

        // A second launch brings it back as it was.
        window.bringForward();
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.isMinimized());
        EXPECT_EQ(window.isMaximized(), c.maximised);

        // Quitting closes every window from within: that close is never refused, or Murmelo could not quit.
        EXPECT_TRUE(window.close());
        EXPECT_FALSE(window.isVisible());
    }
}

// Every action of every toolbar in `root` is on show, none folded behind the toolbar's extension button.
QStringList hiddenToolbarActions(QWidget& root) {
    QStringList hidden;
    for (QToolBar* toolbar : root.findChildren<QToolBar*>()) {
        if (!toolbar->isVisible())
            continue;
        for (QAction* action : toolbar->actions()) {
            QWidget* button = toolbar->widgetForAction(action);
            if (action->isSeparator() || !action->isVisible() || !button)
                continue;
            if (!button->isVisible() || !toolbar->rect().contains(button->geometry()))
                hidden.append(action->text().isEmpty() ? button->accessibleName() : action->text());
        }
        for (QToolButton* extension : toolbar->findChildren<QToolButton*>(QStringLiteral("qt_toolbar_ext_button")))
            if (extension->isVisible())
                hidden.append(QStringLiteral("\u00bb of ") +
                              QString::fromLatin1(toolbar->parentWidget()->metaObject()->className()));
    }
    return hidden;
}

TEST(MainWindowSize, AtTheMinimumSizeEveryActionShowsAndNothingOverlaps) {
    WholeWindow w;
    // A folder whose long name the "Show" button then carries.
    auto folder =
        NoteFolder::make(QStringLiteral("Everything about the kitchen renovation and the garden"), NoteColor::green);
    w.h.store->mainContext().insert(folder);
    w.addNote(QStringLiteral("Tiles"), QStringLiteral("Anna's Watch"), NoteDelivery::onMac, folder);
    w.showActive();
    QSize minimum = w.window->minimumSize();
    EXPECT_LE(minimum.width(), 720) << "fits beside another window on a small laptop";
    EXPECT_LE(minimum.height(), 520);
    EXPECT_GE(minimum.height(), 400) << "a table of more than a row or two";

    for (const QString& filter : {QStringLiteral("all"), NotesController::folderFilter(*folder)}) {
        w.notes.setFilter(filter);
        w.window->resize(minimum);
        settle();
        for (int row = 0; row < 4; ++row) {
            w.window->showSection(static_cast<MainWindow::Section>(row));
            settle();
            SCOPED_TRACE(MainWindow::title(w.window->section()).toStdString() + ", filter " + filter.toStdString());
            EXPECT_EQ(w.window->size(), minimum);
            EXPECT_EQ(hiddenToolbarActions(*w.window).join(QStringLiteral(", ")).toStdString(), "");
        }
    }

    // The Notes' header: the titles and the search field side by side, the table below with room for rows.
    w.window->showSection(MainWindow::Section::notes);
    settle();
    QWidget* search = w.notesView->searchField();
    QRect searchArea(search->mapTo(w.window.get(), QPoint(0, 0)), search->size());
    for (QLabel* label : w.notesView->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        QRect area(label->mapTo(w.window.get(), QPoint(0, 0)), label->size());
        EXPECT_FALSE(area.intersects(searchArea)) << label->text().toStdString();
    }
    EXPECT_GE(w.notesView->table()->viewport()->height(),
              3 * w.notesView->table()->verticalHeader()->defaultSectionSize());
}

TEST(MainWindowSize, TheWindowFitsIntoTheScreenItOpensOn) {
    struct Screen {
        const char* name;
        QRect available;
    };
    // Logical sizes: what a screen offers at a scale factor of 2 (1366 × 768 and 1920 × 1080 with a panel), and a
    // second screen to the right.
    const Screen screens[] = {{"1366 × 768 at 2×", QRect(0, 0, 683, 366)},
                              {"1920 × 1080 at 2×", QRect(0, 27, 960, 513)},
                              {"2560 × 1440 beside it", QRect(960, 0, 2560, 1440)}};
    for (const Screen& screen : screens) {
        SCOPED_TRACE(screen.name);
        ReceiverHarness h;
        MainWindow window({}, h.settings);
        window.move(3000, 2000); // where another screen was
        window.fitInto(screen.available);
        QRect placed(window.pos(), window.size() + QSize(8, 40));
        EXPECT_TRUE(screen.available.contains(placed))
            << placed.x() << "," << placed.y() << " " << placed.width() << "×" << placed.height();
        EXPECT_TRUE(QRect(QPoint(0, 0), screen.available.size()).contains(QRect(QPoint(0, 0), window.minimumSize())));
        if (screen.available.height() > 700) {
            EXPECT_EQ(window.size(), QSize(860, 620)) << "the default size where it fits";
        }
    }

    // Shown, it fits into the screen it is on, whatever that is here.
    ReceiverHarness h;
    MainWindow window({}, h.settings);
    window.show();
    QRect available = window.screen()->availableGeometry();
    EXPECT_LE(window.width(), available.width());
    EXPECT_LE(window.height(), available.height());
}

TEST(NotesTableLayout, TheNoteColumnGetsHalfTheTableAndEveryTextWrapsBetweenWords) {
    WholeWindow w;
    auto folder = NoteFolder::make(QStringLiteral("Home"), NoteColor::blue);
    w.h.store->mainContext().insert(folder);
    const std::pair<const char*, NoteDelivery> notes[] = {{"Anna's iPhone", NoteDelivery::waitingForMac},
                                                          {"Anna's Apple Watch", NoteDelivery::notSent},
                                                          {"This computer", NoteDelivery::saved},
                                                          {"Anna's Watch", NoteDelivery::onMac}};
    for (const auto& [device, delivery] : notes)
        w.addNote(QStringLiteral("Call the plumber about the kitchen tap before Friday, and ask about the boiler"),
                  QString::fromUtf8(device), delivery, folder);
    w.window->showSection(MainWindow::Section::notes);
    w.showActive();
    // The default size, whatever the size of the test's screen.
    w.window->resize(860, 620);
    settle();
    QTableView* table = w.notesView->table();
    QHeaderView* columns = table->horizontalHeader();
    EXPECT_GE(columns->sectionSize(NotesTableModel::noteColumn) * 2, table->viewport()->width())
        << "note " << columns->sectionSize(NotesTableModel::noteColumn) << " of " << table->viewport()->width();

    // The short columns are as narrow as their texts allow: each text fits in two lines, none shortened.
    const QFont font = table->font();
    for (int column : {NotesTableModel::timeColumn, NotesTableModel::folderColumn, NotesTableModel::fromColumn,
                       NotesTableModel::statusColumn}) {
        bool symbol = column == NotesTableModel::folderColumn || column == NotesTableModel::statusColumn;
        int room = columns->sectionSize(column) - 2 * NotesView::cellPadding - (symbol ? NotesView::symbolWidth : 0);
        int widest = 0;
        for (int row = 0; row < w.notesView->model().rowCount(); ++row) {
            QString text = w.notesView->model().index(row, column).data().toString();
            QStringList lines = wrappedLines(text, font, room);
            EXPECT_LE(lines.size(), 2) << text.toStdString();
            EXPECT_EQ(lines.join(QLatin1Char(' ')), text) << "shortened in column " << column;
            widest = std::max(widest, narrowestTwoLineWidth(text, font));
        }
        EXPECT_LE(room, std::max(widest, columns->fontMetrics().horizontalAdvance(
                                             w.notesView->model().headerData(column, Qt::Horizontal).toString())) +
                            12)
            << "no wider than its text, column " << column;
    }

    // Line breaks of every kind read as spaces in the table, never as nothing between two words.
    struct Break {
        const char* text;
        const char* shown;
    };
    const Break breaks[] = {{"eggs\nmilk", "eggs milk"},     {"eggs\r\nmilk", "eggs milk"},
                            {"eggs\rmilk", "eggs milk"},     {"eggs\u2028milk", "eggs milk"},
                            {"eggs\u2029milk", "eggs milk"}, {"eggs\tmilk\n\nbread", "eggs milk  bread"}};
    for (const Break& b : breaks) {
        NotePtr note = w.addNote(QString::fromUtf8(b.text), QStringLiteral("Anna's Watch"), NoteDelivery::onMac);
        int row = w.notesView->model().rowOf(note->id());
        ASSERT_GE(row, 0);
        EXPECT_EQ(w.notesView->model().index(row, NotesTableModel::noteColumn).data().toString(),
                  QString::fromUtf8(b.shown));
        EXPECT_EQ(note->currentText(), QString::fromUtf8(b.text)) << "the note itself keeps its lines";
    }
}

TEST(NotesTableLayout, LinesBreakBetweenWordsAndEndInAnEllipsisWhenTextIsLeft) {
    QFont font = QApplication::font();
    QFontMetrics metrics(font);
    int tenLetters = metrics.horizontalAdvance(QStringLiteral("mmmmmmmmmm"));
    struct Case {
        const char* text;
        int width;
        QStringList lines;
    };
    const Case cases[] = {
        {"", tenLetters, {}},
        {"short", tenLetters, {QStringLiteral("short")}},
        // Two lines at most; the last ends in "…" after a whole word.
        {"one two three four five six seven eight nine ten eleven twelve", tenLetters * 2, {}},
        // A word wider than the line is shortened, never split onto the next line.
        {"Supercalifragilisticexpialidocious and more", tenLetters, {}},
    };
    for (const Case& c : cases) {
        QString text = QString::fromUtf8(c.text);
        SCOPED_TRACE(c.text);
        QStringList lines = wrappedLines(text, font, c.width);
        if (!c.lines.isEmpty() || text.isEmpty()) {
            EXPECT_EQ(lines, c.lines);
        }
        EXPECT_LE(lines.size(), 2);
        const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            EXPECT_LE(metrics.horizontalAdvance(lines[i]), c.width + 1) << lines[i].toStdString();
            QString line = lines[i];
            bool shortened = line.endsWith(QChar(0x2026));
            if (shortened)
                line.chop(1);
            const QStringList lineWords = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            for (qsizetype j = 0; j < lineWords.size(); ++j) {
                // Only the last word before "…" may be the cut start of a word too wide for any line.
                bool cutWord = shortened && j == lineWords.size() - 1 && lineWords.size() == 1;
                EXPECT_TRUE(words.contains(lineWords[j]) ||
                            (cutWord && std::any_of(words.begin(), words.end(),
                                                    [&](const QString& word) {
                                                        return metrics.horizontalAdvance(word) > c.width &&
                                                               word.startsWith(lineWords[j]);
                                                    })))
                    << "\"" << lineWords[j].toStdString() << "\" is not a whole word";
            }
        }
        // Everything is there, or a line says that something is left out.
        bool anyShortened =
            std::any_of(lines.begin(), lines.end(), [](const QString& line) { return line.endsWith(QChar(0x2026)); });
        if (!anyShortened) {
            EXPECT_EQ(lines.join(QLatin1Char(' ')), text.simplified());
        } else {
            EXPECT_NE(lines.join(QLatin1Char(' ')), text.simplified());
        }
    }
}

TEST(Colours, EveryTextColourOfOursReadsAtLeast4Point5To1InTheLightAndTheDarkPalette) {
    // The ratio itself, against values WCAG's own examples and tools give.
    struct Known {
        QColor first, second;
        double ratio;
    };
    const Known known[] = {{Qt::black, Qt::white, 21.0},
                           {QColor(0x77, 0x77, 0x77), Qt::white, 4.48},
                           {QColor(0x76, 0x76, 0x76), Qt::white, 4.54},
                           {QColor(0xff, 0x00, 0x00), Qt::white, 4.0},
                           {QColor(0x12, 0x34, 0x56), QColor(0x12, 0x34, 0x56), 1.0}};
    for (const Known& k : known)
        EXPECT_NEAR(contrastRatio(k.first, k.second), k.ratio, 0.01) << k.first.name().toStdString();
    EXPECT_DOUBLE_EQ(contrastRatio(Qt::white, Qt::black), 21.0) << "either order";

    const std::pair<const char*, QPalette> palettes[] = {{"light", lightPalette()}, {"dark", darkPalette()}};
    for (const auto& [name, palette] : palettes) {
        SCOPED_TRACE(name);
        EXPECT_EQ(isDarkPalette(palette), std::string(name) == "dark");
        const QColor window = palette.color(QPalette::Window);
        const QColor rows[] = {palette.color(QPalette::Base), palette.color(QPalette::AlternateBase)};
        QColor secondary = secondaryTextColour(palette);
        for (const QColor& background : {window, rows[0], rows[1]})
            EXPECT_GE(contrastRatio(secondary, background), 4.5)
                << "secondary " << secondary.name().toStdString() << " on " << background.name().toStdString();
        EXPECT_GT(contrastRatio(palette.color(QPalette::Text), window), contrastRatio(secondary, window))
            << "and still quieter than the text";
        for (NoteColor color : allNoteColors) {
            QColor text = noteTextColour(color, palette);
            SCOPED_TRACE(rawValue(color).toStdString() + " " + text.name().toStdString());
            for (const QColor& background : rows)
                EXPECT_GE(contrastRatio(text, background), 4.5) << "folder name on " << background.name().toStdString();
            EXPECT_GE(contrastRatio(text, chipFillColour(color, palette)), 4.5) << "tag chip";
        }

        // A secondary label takes the colour, and takes it again when the palette changes under it.
        QWidget parent;
        QLabel* label = secondaryLabel(QStringLiteral("Kept on this computer"), &parent);
        parent.setPalette(palette);
        EXPECT_EQ(label->palette().color(QPalette::Active, label->foregroundRole()), secondary);
    }
}

TEST(SettingsWindow, ScrollsSoThatItsLastGroupIsNeverCutOff) {
    ReceiverHarness h;
    h.receiver->start();
    fake::FakeUpdater updater;
    SettingsModel model(*h.receiver, nullptr, h.settings, h.clipboard, updater);
    SettingsView view(model, {});
    view.resize(520, 360);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QWidget* content = view.widget();
    QGroupBox* last = nullptr;
    for (QGroupBox* group : content->findChildren<QGroupBox*>())
        if (group->isVisible() && (!last || group->geometry().bottom() > last->geometry().bottom()))
            last = group;
    ASSERT_NE(last, nullptr);
    EXPECT_GT(view.verticalScrollBar()->maximum(), 0) << "taller than the window";
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
    QRect shown(last->mapTo(view.viewport(), QPoint(0, 0)), last->size());
    EXPECT_TRUE(view.viewport()->rect().contains(shown)) << "the last group, whole, at the bottom";
    EXPECT_GE(content->height(), content->minimumSizeHint().height()) << "nothing squeezed together";
}

} // namespace
} // namespace murmelo::ui
