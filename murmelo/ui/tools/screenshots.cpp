// Renders the desktop views with sample data to PNG files, for reviewers to look at:
//   murmelo-screenshots FOLDER
// Runs on any Qt platform; scripts/screenshots uses the offscreen one. The engine runs on stand-in desktop
// services in a temporary folder, so nothing of the user's is read or changed.

#include "../tests/palettes.h"
#include "../tests/receiver_harness.h"
#include "notes/notes_controller.h"
#include "ui/models/activity_model.h"
#include "ui/models/notes_section.h"
#include "ui/models/overview_model.h"
#include "ui/models/pairing_sheet_model.h"
#include "ui/models/settings_model.h"
#include "ui/models/tray_menu_model.h"
#include "ui/views/activity_view.h"
#include "ui/views/label_editor.h"
#include "ui/views/main_window.h"
#include "ui/views/note_editor.h"
#include "ui/views/notes_view.h"
#include "ui/views/overview_view.h"
#include "ui/views/pairing_sheet.h"
#include "ui/views/question_box.h"
#include "ui/views/settings_view.h"
#include "ui/views/tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <cstdio>

using namespace murmelo;
using namespace murmelo::ui;

namespace {

// Grabs the widget as it looks now into FOLDER/NAME.png, prints "wrote" or "FAILED" with the path,
// and returns whether the file was written.
bool save(QWidget& widget, const QString& folder, const char* name) {
    widget.ensurePolished();
    // Lets pending layout, resize and paint events run first, so the grab shows the state the
    // caller just set up rather than the one before it.
    QApplication::processEvents();
    QString file = QDir(folder).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
    // QPixmap::save picks the format from the ".png" suffix and returns false if the file cannot
    // be written, for example when the folder is read-only.
    bool saved = widget.grab().save(file);
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", file.toUtf8().constData());
    return saved;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Dark mode needs exactly two arguments with "--dark" first: "murmelo-screenshots --dark out"
    // gives argc 3 and the dark palette, while "murmelo-screenshots out" gives argc 2 and the
    // default one.
    bool dark = argc == 3 && QByteArray(argv[1]) == "--dark";
    // Any other count, or three arguments whose first is not "--dark", prints the usage and exits
    // with 2, apart from the 1 returned when a screenshot fails.
    if (argc != 2 && !dark) {
        std::fprintf(stderr, "usage: murmelo-screenshots [--dark] FOLDER\n");
        return 2;
    }
    if (dark)
        QApplication::setPalette(darkPalette());
    // The folder is always the last argument, so one index works with and without "--dark"; mkpath
    // also creates any missing parent folders.
    QString folder = QString::fromLocal8Bit(argv[argc - 1]);
    QDir().mkpath(folder);
    // With no icon theme set, or only "hicolor", a named theme is chosen so themed icons can be
    // looked up.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QStringLiteral("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));

    // The relay as a user sets it in Settings, not for one run.
    ReceiverHarness h(0, std::nullopt);
    (void)h.receiver->setRelayAddress(QStringLiteral("https://relay.example.com/"));
    // The receiver is started before the deliveries and the log entry, so the models built below
    // read a running receiver that already has history.
    h.receiver->start();
    h.receiver->delivery()->refreshPermissions();
    // Each delivery is recorded with its device name and route.
    h.deliver("Anna's Watch", "Local Wi\u2011Fi");
    h.deliver("Anna's phone", "Cloud");
    h.log.add(ActivityEvent::Level::warning, QStringLiteral("Cloud connection lost"),
              QStringLiteral("Retrying automatically \u00b7 Reconnecting in 2 s"));
    // The cloud is marked connected after the warning is logged, so the Activity still lists the
    // earlier loss.
    h.receiver->cloudStateChanged(CloudState::connected());

    // A build without a releases page, as packages are: no Updates group.
    Updater* updater = nullptr;
    // All these models read the same harness receiver, so every view built from them shows one
    // consistent state.
    OverviewModel overview(*h.receiver);
    ActivityModel activity(h.log);
    SettingsModel settings(*h.receiver, nullptr, h.settings, h.clipboard, updater);
    PairingSheetModel pairing(*h.receiver);
    TrayMenuModel tray(*h.receiver, {});

    // Notes with folders and tags, as after some weeks of use.
    NotesContext& context = h.store->mainContext();
    auto work = NoteFolder::make(QStringLiteral("Work"), NoteColor::indigo);
    auto home = NoteFolder::make(QStringLiteral("Home"), NoteColor::green);
    auto urgent = NoteTag::make(QStringLiteral("urgent"), NoteColor::red);
    auto idea = NoteTag::make(QStringLiteral("idea"), NoteColor::purple);
    auto shopping = NoteTag::make(QStringLiteral("shopping"), NoteColor::teal);
    // Folders and tags go into the context before the notes that refer to them.
    for (const auto& label : {work, home})
        context.insert(label);
    for (const auto& label : {urgent, idea, shopping})
        context.insert(label);
    // One row per sample note: text, sending device, age in minutes, delivery state, folder (or
    // none) and tags.
    struct Sample {
        const char* text;
        const char* device;
        int minutesAgo;
        NoteDelivery delivery;
        NoteFolderPtr folder;
        QList<NoteTagPtr> tags;
    };
    const Sample samples[] = {
        {"Call the plumber about the kitchen tap before Friday",
         "Anna's Watch",
         4,
         NoteDelivery::onMac,
         home,
         {urgent}},
        {"Release notes: mention the faster start-up, the new icons and that closing the window keeps Murmelo "
         "running in the tray. Thank the testers by name and link the download page.",
         "Anna's phone",
         38,
         NoteDelivery::onMac,
         work,
         {idea}},
        {"Oat milk, eggs, two lemons, coffee beans",
         "Anna's Watch",
         120,
         NoteDelivery::waitingForMac,
         home,
         {shopping}},
        {"", "This computer", 200, NoteDelivery::saved, nullptr, {}},
        {"Ask Sam for the quarterly numbers", "Anna's phone", 1500, NoteDelivery::notSent, work, {urgent, idea}},
        {"Book train tickets for the conference", "Anna's Watch", 3000, NoteDelivery::onMac, nullptr, {}},
    };
    NotePtr edited;
    for (const Sample& sample : samples) {
        // Each note gets a fresh id and a time minutesAgo before now; 1500 minutes, for example,
        // puts "Ask Sam" about a day back.
        NotePtr note = Note::make(QUuid::createUuid(), QString::fromUtf8(sample.text), QString::fromUtf8(sample.device),
                                  harbor::Clock::now() - std::chrono::minutes(sample.minutesAgo));
        // The delivery state is stored as its integer value.
        note->setDeliveryRaw(static_cast<qint64>(sample.delivery));
        note->setFolder(sample.folder);
        note->setTags(sample.tags);
        context.insert(note);
        // Picks the first note with exactly one tag in the Work folder: the release-notes sample
        // with "idea". "Ask Sam" is also in Work but has two tags, and the other one-tag notes are
        // in Home.
        if (!edited && !sample.tags.isEmpty() && sample.tags.size() == 1 && sample.folder == work)
            edited = note;
    }
    (void)context.save();
    // The controller works on the saved context and is shared by both main windows below, so a
    // change made through it shows in each.
    NotesController notesController(context, h.clipboard);

    auto* notesView = new NotesView(notesController);
    MainWindow window({new OverviewView(overview, {}), notesView, new ActivityView(activity, h.clipboard),
                       new SettingsView(settings, {})},
                      h.settings);
    window.show();
    // The default size, which the window shrinks from on a screen too small for it (the offscreen one is).
    window.resize(860, 620);
    // Stays true only while every save succeeds; it decides the exit code.
    bool ok = true;
    const std::pair<MainWindow::Section, const char*> sections[] = {{MainWindow::Section::overview, "main-overview"},
                                                                    {MainWindow::Section::notes, "main-notes"},
                                                                    {MainWindow::Section::activity, "main-activity"},
                                                                    {MainWindow::Section::settings, "main-settings"}};
    for (const auto& [section, name] : sections) {
        window.showSection(section);
        // save is called before ok is read, so every later screenshot is still taken after one has
        // failed.
        ok = save(window, folder, name) && ok;
    }

    // Where Quit is when there is no tray icon to quit from: closing the window then only minimises it.
    if (QMenu* file = window.menuBar()->actions().value(0) ? window.menuBar()->actions().value(0)->menu() : nullptr) {
        // Opens the first menu-bar menu just below the bar, in global coordinates, as if clicked;
        // it is hidden again so it does not cover later shots.
        file->popup(window.mapToGlobal(QPoint(0, window.menuBar()->height())));
        ok = save(*file, folder, "no-tray-file-menu") && ok;
        file->hide();
    } else {
        // A window whose menu bar has no first menu counts as a failed run.
        ok = false;
    }

    // The About box, with the README where a package installs it.
    window.setAbout(QStringLiteral("0.1.0"), QStringLiteral("/usr/share/doc/murmelo/README.md"));
    // Triggering the action opens the About box, which aboutBox() then returns.
    window.aboutAction()->trigger();
    if (QMessageBox* about = window.aboutBox()) {
        ok = save(*about, folder, "about-box") && ok;
        about->close();
    } else {
        ok = false;
    }

    // The narrowest and lowest the window goes.
    window.resize(window.minimumSize());
    // Grabs two sections at the minimum size; the default size is restored afterwards so the later
    // shots match the first ones.
    for (const auto& [section, name] : {std::pair{MainWindow::Section::notes, "main-minimum-notes"},
                                        std::pair{MainWindow::Section::overview, "main-minimum-overview"}}) {
        window.showSection(section);
        ok = save(window, folder, name) && ok;
    }
    window.resize(860, 620);

    // The note editor on an edited dictation, and the label editor on a new tag.
    window.showSection(MainWindow::Section::notes);
    // The Notes view's editor is only looked up after events have run; if none appears, the run
    // counts as failed.
    notesController.openNote(edited);
    QCoreApplication::processEvents();
    if (NoteEditor* editor = notesView->noteEditor()) {
        // Changes only the text in the editor, so the shot shows an edit in progress on the chosen
        // note.
        editor->textEditor()->setPlainText(edited->text() + QStringLiteral(" Keep it short."));
        ok = save(*editor, folder, "note-editor") && ok;
    } else {
        ok = false;
    }
    // The editor is closed before the label sheet opens, with events run after each step so the
    // view has switched before the next lookup.
    notesController.closeEditor();
    QCoreApplication::processEvents();
    // The label sheet is opened on the Work folder.
    notesController.openLabelSheet(LabelSheet::editFolder(work));
    QCoreApplication::processEvents();
    if (LabelEditor* labels = notesView->labelEditor())
        ok = save(*labels, folder, "label-editor") && ok;
    else
        ok = false;
    notesController.dismissLabelSheet();
    QCoreApplication::processEvents();

    // Two notes just deleted, with the way back; then the question before deleting a folder.
    const std::vector<NotePtr>& listed = notesController.visibleNotes();
    // Selects the second and third visible notes in whatever order visibleNotes() gives; this
    // needs at least three visible notes, and six are inserted above.
    notesController.setSelection({listed[1]->id(), listed[2]->id()});
    notesController.deleteSelected();
    QCoreApplication::processEvents();
    ok = save(window, folder, "notes-undo-bar") && ok;
    // Undo brings both notes back and the selection is emptied, so the second window below shows
    // the full list.
    notesController.undoDelete();
    notesController.setSelection({});
    QCoreApplication::processEvents();
    // The folder question is only shown and grabbed, never answered, so the Work folder stays.
    auto question = makeQuestionBox(notes_section::deleteFolderQuestion(notesController, *work), &window);
    question->show();
    ok = save(*question, folder, "confirm-delete-folder") && ok;
    question->hide();

    // A second view on the same settings model, shown as its own titled window.
    SettingsView settingsWindow(settings, {});
    settingsWindow.setWindowTitle(QStringLiteral("Murmelo Settings"));
    settingsWindow.resize(520, 620);
    settingsWindow.show();
    ok = save(settingsWindow, folder, "settings-window") && ok;

    PairingSheet sheet(pairing, &window);
    sheet.show();
    ok = save(sheet, folder, "pairing-sheet") && ok;

    TrayIcon trayIcon(tray);
    QMenu* menu = trayIcon.menu();
    // Popping the tray menu up at the screen origin gives it a size and a painted state to grab.
    menu->popup(QPoint(0, 0));
    ok = save(*menu, folder, "tray-menu") && ok;
    menu->hide();

    // No relay set: Cloud backup is "Not set up" and the field is empty; then one set while running, and the
    // Overview asks for the new code.
    ReceiverHarness unset(0, std::nullopt);
    // This harness never gets a relay address set before starting, unlike the first one.
    unset.receiver->start();
    OverviewModel unsetOverview(*unset.receiver);
    SettingsModel unsetSettings(*unset.receiver, nullptr, unset.settings, unset.clipboard, updater);
    OverviewView unsetOverviewView(unsetOverview, {});
    unsetOverviewView.resize(680, 620);
    unsetOverviewView.show();
    ok = save(unsetOverviewView, folder, "relay-not-set-overview") && ok;
    SettingsView unsetSettingsWindow(unsetSettings, {});
    unsetSettingsWindow.setWindowTitle(QStringLiteral("Murmelo Settings"));
    unsetSettingsWindow.resize(520, 620);
    unsetSettingsWindow.show();
    ok = save(unsetSettingsWindow, folder, "relay-not-set-settings") && ok;
    // The relay field is found by its accessible name, which equals the model's relay label.
    for (QLineEdit* field : unsetSettingsWindow.findChildren<QLineEdit*>()) {
        if (field->accessibleName() != SettingsModel::relayLabel())
            continue;
        // A plain http address is typed and committed; the commit's result is discarded, and the
        // next shot shows the window after that attempt.
        field->setText(QStringLiteral("http://relay.example.com/"));
        (void)unsetSettings.commitRelayAddress(field->text());
    }
    ok = save(unsetSettingsWindow, folder, "relay-field-refused") && ok;
    (void)unsetSettings.commitRelayAddress(QStringLiteral("https://relay.example.com/"));
    // After the https address is committed, the same Overview view is grabbed again.
    ok = save(unsetOverviewView, folder, "relay-changed-overview") && ok;

    // A Wayland desktop whose portal offers neither remote desktop nor global shortcuts, with pasting chosen: the
    // Overview and the Settings say why in one line each (the texts the X11 backends give without a display).
    ReceiverHarness bare;
    bare.pasteKeys.trusted = false;
    bare.pasteKeys.reason = QStringLiteral("Pasting needs an X11 session, or a desktop portal with remote desktop "
                                           "support (GNOME, KDE Plasma); the text is still copied.");
    bare.hotkey.answer = Hotkey::Registration::unavailable;
    bare.hotkey.reason = QStringLiteral("Global shortcuts need an X11 session, or a desktop portal that offers them "
                                        "(KDE Plasma, GNOME 48 or later); ask from Murmelo's window or menu instead.");
    bare.receiver->start();
    bare.receiver->delivery()->refreshPermissions();
    // Pasting is switched on so the paste refusal applies to the chosen delivery.
    bare.receiver->delivery()->setPasteIntoActiveApp(true);
    bare.receiver->cloudStateChanged(CloudState::connected());
    OverviewModel bareOverview(*bare.receiver);
    SettingsModel bareSettings(*bare.receiver, nullptr, bare.settings, bare.clipboard, updater);
    // Only the Overview and Settings come from this harness; the Notes and Activity views reuse
    // the first controller and activity model.
    MainWindow bareWindow({new OverviewView(bareOverview, {}), new NotesView(notesController),
                           new ActivityView(activity, bare.clipboard), new SettingsView(bareSettings, {})},
                          bare.settings);
    bareWindow.show();
    bareWindow.resize(860, 620);
    bareWindow.showSection(MainWindow::Section::overview);
    ok = save(bareWindow, folder, "wayland-without-portal-overview") && ok;
    SettingsView bareSettingsWindow(bareSettings, {});
    bareSettingsWindow.setWindowTitle(QStringLiteral("Murmelo Settings"));
    bareSettingsWindow.resize(520, 620);
    bareSettingsWindow.show();
    ok = save(bareSettingsWindow, folder, "wayland-without-portal-settings") && ok;
    // Exits 0 when every screenshot was written and 1 when any failed.
    return ok ? 0 : 1;
}
