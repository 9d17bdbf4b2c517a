// The Qt Widgets views on the offscreen platform: each section opened and clicked through, and what the engine
// and the clipboard received checked.

#include "notes/notes_controller.h"
#include "platform/fake/fake_updater.h"
#include "receiver_harness.h"
#include "ui/views/activity_view.h"
#include "ui/views/icons.h"
#include "ui/views/info_button.h"
#include "ui/views/label_editor.h"
#include "ui/views/main_window.h"
#include "ui/views/note_editor.h"
#include "ui/views/notes_view.h"
#include "ui/views/overview_view.h"
#include "ui/views/pairing_sheet.h"
#include "ui/views/question_box.h"
#include "ui/views/settings_view.h"
#include "ui/views/tray_icon.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTest>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>
#include <zbar.h>

namespace murmelo::ui {
namespace {

// Returns the first child of type Button whose text matches exactly, or null. Many tests click the
// result without a null check, so a renamed button crashes them there.
template <class Button> Button* buttonTitled(QWidget& root, const QString& title) {
    for (Button* button : root.findChildren<Button*>())
        if (button->text() == title)
            return button;
    return nullptr;
}

// What a phone's camera reads from the picture: every QR code zbar finds in it.
QList<QByteArray> decodeQRCodes(const QImage& picture) {
    using namespace zbar;
    // The picture is converted to 8-bit grey and copied row by row into a packed buffer. A QImage
    // scan line may be padded beyond its width, while zbar's Y800 format takes exactly width ×
    // height bytes.
    QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    std::vector<unsigned char> pixels;
    pixels.reserve(static_cast<std::size_t>(grey.width()) * static_cast<std::size_t>(grey.height()));
    for (int y = 0; y < grey.height(); ++y)
        pixels.insert(pixels.end(), grey.constScanLine(y), grey.constScanLine(y) + grey.width());
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    // Every symbology is switched off and only QR is switched back on. Binary mode returns the
    // payload as raw bytes, so it can be compared byte for byte with the exported file.
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    zbar_image_t* image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, static_cast<unsigned>(grey.width()), static_cast<unsigned>(grey.height()));
    // With no cleanup handler zbar does not free the pixels. The vector owns them and lives until
    // the image is destroyed below.
    zbar_image_set_data(image, pixels.data(), pixels.size(), nullptr);
    zbar_scan_image(scanner, image);
    QList<QByteArray> found;
    // Each payload is copied with its explicit length, since binary data may hold zero bytes. The
    // copy is made before the image that owns the symbols is destroyed.
    for (const zbar_symbol_t* code = zbar_image_first_symbol(image); code; code = zbar_symbol_next(code))
        found.append(QByteArray(zbar_symbol_get_data(code), static_cast<qsizetype>(zbar_symbol_get_data_length(code))));
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return found;
}

// Collects the non-empty text of every QLabel, hidden ones too; shownTexts below keeps only the
// visible ones.
QStringList labelTexts(QWidget& root) {
    QStringList texts;
    for (QLabel* label : root.findChildren<QLabel*>())
        if (!label->text().isEmpty())
            texts.append(label->text());
    return texts;
}

// The sidebar's choice is stored in the shared settings, so a second window on the same settings
// opens where the first left off. Only the first page is a real widget; null pages are accepted.
TEST(Views, MainWindowKeepsTheChosenSectionAcrossLaunches) {
    ReceiverHarness h;
    {
        MainWindow window({new QLabel(QStringLiteral("o")), nullptr, nullptr, nullptr}, h.settings);
        EXPECT_EQ(window.windowTitle(), QStringLiteral("Murmelo"));
        EXPECT_EQ(window.size(), QSize(860, 620));
        EXPECT_EQ(window.section(), MainWindow::Section::overview) << "a fresh installation opens on Overview";
        // Row 2 is Activity.
        window.sidebar()->setCurrentRow(2);
        EXPECT_EQ(window.section(), MainWindow::Section::activity);
        // Row -1 clears the sidebar's selection, yet the stored and reported section stay on
        // Activity.
        window.sidebar()->setCurrentRow(-1);
        EXPECT_EQ(window.section(), MainWindow::Section::activity) << "choosing nothing keeps the section";
    }
    // The first window was destroyed at the end of the block above, so this one reads the section
    // only from the settings.
    MainWindow again({nullptr, nullptr, nullptr, nullptr}, h.settings);
    EXPECT_EQ(again.section(), MainWindow::Section::activity);
    again.show();
    // Focus arrives only after the window is shown and activated, so the wait polls for up to 5000
    // ms instead of checking at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return again.sidebar()->hasFocus(); }, 5000)) << "the sidebar takes the keys";
}

TEST(Views, OverviewShowsTheEngineAndAsksTheWatch) {
    ReceiverHarness h;
    h.receiver->start();
    int pairingShown = 0;
    OverviewModel model(*h.receiver);
    OverviewView view(model, [&] { ++pairingShown; });
    view.resize(660, 620);
    view.show();
    // The labels are read again after each change below, which shows that the view follows the
    // receiver without being rebuilt.
    QStringList texts = labelTexts(view);
    EXPECT_TRUE(texts.contains(QStringLiteral("Ready on local Wi\u2011Fi \u00b7 cloud reconnecting")));
    EXPECT_TRUE(texts.contains(QStringLiteral("No dictation received since the app started")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Ctrl+Alt+Super+D")));

    h.deliver("Anna's Watch", "Local Wi\u2011Fi");
    EXPECT_TRUE(labelTexts(view).contains(QStringLiteral("Anna's Watch")));
    EXPECT_FALSE(labelTexts(view).contains(QStringLiteral("No dictation received since the app started")));

    // No cloud connection is up, so the request is refused with a status, and the view's footer
    // shows the same text.
    QTest::mouseClick(buttonTitled<QPushButton>(view, QStringLiteral("Ask device to start dictation")), Qt::LeftButton);
    EXPECT_EQ(h.receiver->requestStatus(), QStringLiteral("Needs the cloud connection"));
    EXPECT_TRUE(labelTexts(view).contains(QStringLiteral("Needs the cloud connection"))) << "the footer follows";
    // The pairing callback passed to the view is counted; one click must open the pairing exactly
    // once.
    QTest::mouseClick(buttonTitled<QPushButton>(view, QStringLiteral("Pair a phone or watch\u2026")), Qt::LeftButton);
    EXPECT_EQ(pairingShown, 1);

    // Each info button is named after its row and opens its explanation under it; a second press closes it.
    InfoButton* info = nullptr;
    // The button is found by its accessible name, which joins "About" with the row's title.
    for (InfoButton* button : view.findChildren<InfoButton*>())
        if (button->accessibleName() == QStringLiteral("About Local Wi\u2011Fi"))
            info = button;
    ASSERT_NE(info, nullptr);
    ASSERT_FALSE(info->text().isEmpty());
    // The first click opens a popover whose label repeats the button's text. The wait gives the
    // close after the second click up to 2000 ms, instead of expecting it within the click.
    QTest::mouseClick(info, Qt::LeftButton);
    ASSERT_NE(info->popover(), nullptr);
    EXPECT_TRUE(info->popover()->isVisible());
    EXPECT_EQ(info->popover()->findChild<QLabel*>()->text(), info->text());
    QTest::mouseClick(info, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return info->popover() == nullptr; }, 2000)) << "pressed again, it closes";
}

// Unlike labelTexts, this keeps only visible labels, so a reason held in a hidden label does not
// count as shown.
QStringList shownTexts(QWidget& root) {
    QStringList texts;
    for (QLabel* label : root.findChildren<QLabel*>())
        if (label->isVisible() && !label->text().isEmpty())
            texts.append(label->text());
    return texts;
}

// The shortcut's reason shows on Overview from the start. The paste reason shows only while
// copy-and-paste is chosen, in both views at once, since both models read the same receiver. A
// radio click in Settings therefore also changes Overview.
TEST(Views, OverviewAndSettingsSayWhyPastingAndTheShortcutAreUnavailable) {
    ReceiverHarness h;
    h.pasteKeys.trusted = false;
    h.pasteKeys.reason = QStringLiteral("Pasting needs a portal; the text is still copied.");
    h.hotkey.answer = Hotkey::Registration::unavailable;
    h.hotkey.reason = QStringLiteral("Global shortcuts need a portal.");
    h.receiver->start();
    h.receiver->delivery()->refreshPermissions();
    fake::FakeUpdater updater;
    OverviewModel overviewModel(*h.receiver);
    OverviewView overview(overviewModel, {});
    SettingsModel settingsModel(*h.receiver, nullptr, h.settings, h.clipboard, updater);
    SettingsView settings(settingsModel, {});
    overview.resize(660, 620);
    settings.resize(520, 620);
    overview.show();
    settings.show();
    EXPECT_TRUE(shownTexts(overview).contains(h.hotkey.reason));
    EXPECT_FALSE(shownTexts(overview).contains(h.pasteKeys.reason)) << "nothing to explain while only copying";
    EXPECT_FALSE(shownTexts(settings).contains(h.pasteKeys.reason));

    buttonTitled<QRadioButton>(settings, SettingsModel::copyAndPasteOption())->click();
    EXPECT_TRUE(shownTexts(overview).contains(h.pasteKeys.reason));
    EXPECT_TRUE(shownTexts(settings).contains(h.pasteKeys.reason));
    buttonTitled<QRadioButton>(settings, SettingsModel::copyOnlyOption())->click();
    EXPECT_FALSE(shownTexts(overview).contains(h.pasteKeys.reason));
    EXPECT_FALSE(shownTexts(settings).contains(h.pasteKeys.reason));
}

// Two events are logged before the model is built, one of them with a detail. Copy needs a
// selection, while Clear needs only events. The context menu's title counts the chosen rows.
TEST(Views, ActivityTableCopiesAndClears) {
    ReceiverHarness h;
    h.log.add(ActivityEvent::Level::info, QStringLiteral("First"));
    h.log.add(ActivityEvent::Level::warning, QStringLiteral("Second"), QStringLiteral("Why"));
    ActivityModel model(h.log);
    ActivityView view(model, h.clipboard);
    view.resize(660, 500);
    view.show();
    EXPECT_FALSE(view.copyAction()->isEnabled()) << "nothing chosen";
    EXPECT_TRUE(view.clearAction()->isEnabled());
    EXPECT_TRUE(view.contextMenuTitles().isEmpty());

    view.table()->selectRow(0);
    EXPECT_TRUE(view.copyAction()->isEnabled());
    EXPECT_EQ(view.contextMenuTitles(), QStringList{QStringLiteral("Copy")});
    // The focus check allows a window that the platform never made active, where focus cannot
    // move.
    EXPECT_TRUE(view.table()->hasFocus() || !view.isActiveWindow()) << "the table takes the keys once rows are chosen";
    view.table()->selectAll();
    EXPECT_EQ(view.contextMenuTitles(), QStringList{QStringLiteral("Copy 2 Events")});
    view.copyAction()->trigger();
    ASSERT_EQ(h.clipboard.writes.size(), 1);
    // Two events give one newline, so the lines are joined without a trailing newline. The second
    // line holds its fields separated by tabs, detail last.
    EXPECT_EQ(h.clipboard.writes[0].count(QLatin1Char('\n')), 1) << "two lines";
    EXPECT_TRUE(h.clipboard.writes[0].contains(QStringLiteral("\tSecond\tWhy")));

    // "Clear All" asks first; cancelled, the events stay.
    QList<Question> asked;
    // setAsk puts a function in place of the confirmation box. This one records the question and
    // declines, so the events must stay.
    view.setAsk([&](const Question& question) {
        asked.append(question);
        return false;
    });
    view.clearAction()->trigger();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0], (Question{QStringLiteral("Clear all activity?"),
                                  QStringLiteral("2 events are removed for good. Your notes are not touched."),
                                  QStringLiteral("Clear All")}));
    EXPECT_EQ(h.log.events().size(), 2);
    // Agreeing clears the log. With no events left, both actions are disabled and the empty
    // placeholder shows.
    view.setAsk([](const Question&) { return true; });
    view.clearAction()->trigger();
    EXPECT_TRUE(h.log.events().isEmpty());
    EXPECT_FALSE(view.clearAction()->isEnabled());
    EXPECT_FALSE(view.copyAction()->isEnabled());
    EXPECT_TRUE(labelTexts(view).contains(QStringLiteral("No activity yet")));
}

TEST(Views, AQuestionBoxGoesAheadOnlyByItsOwnButton) {
    const Question question{QStringLiteral("Clear all activity?"), QStringLiteral("2 events are removed."),
                            QStringLiteral("Clear All")};
    // For Escape and for Return alike, the clicked button is Cancel. Cancel is the default button,
    // so Return presses it too, and the destructive action goes ahead only by its own click. A
    // fresh box is built for each key.
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
        std::unique_ptr<QMessageBox> box = makeQuestionBox(question, nullptr);
        EXPECT_EQ(box->text(), question.title);
        EXPECT_EQ(box->informativeText(), question.message);
        QPushButton* action = buttonTitled<QPushButton>(*box, question.action);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(box->buttonRole(action), QMessageBox::DestructiveRole);
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
        box->show();
        // The wait for exposure makes sure the key click reaches a shown window.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
        QTest::keyClick(box.get(), key);
        EXPECT_EQ(box->clickedButton(), box->button(QMessageBox::Cancel)) << "key " << key;
    }
}

// With trusted false, the Open Settings button appears only while copy-and-paste is chosen, and it
// hides again with copy only.
TEST(Views, SettingsSwitchesReachTheEngine) {
    ReceiverHarness h;
    h.pasteKeys.trusted = false;
    h.receiver->start();
    h.receiver->delivery()->refreshPermissions();
    fake::FakeUpdater updater;
    SettingsModel model(*h.receiver, nullptr, h.settings, h.clipboard, updater);
    int pairingShown = 0;
    SettingsView view(model, [&] { ++pairingShown; });
    view.resize(520, 620);
    view.show();

    auto* paste = buttonTitled<QRadioButton>(view, SettingsModel::copyAndPasteOption());
    auto* openSettings = buttonTitled<QPushButton>(view, QStringLiteral("Open Settings"));
    ASSERT_TRUE(paste && openSettings);
    EXPECT_FALSE(openSettings->isVisible()) << "hidden while only copying";
    paste->click();
    EXPECT_TRUE(h.receiver->delivery()->pasteIntoActiveApp());
    EXPECT_TRUE(openSettings->isVisible());
    buttonTitled<QRadioButton>(view, SettingsModel::copyOnlyOption())->click();
    EXPECT_FALSE(h.receiver->delivery()->pasteIntoActiveApp());
    EXPECT_FALSE(openSettings->isVisible());

    // Each checkbox click flips its current state. Cloud and automatic updates start on, the tray
    // item starts shown, and opening at login starts off, as the values after the clicks show.
    buttonTitled<QCheckBox>(view, QStringLiteral("Cloud backup"))->click();
    EXPECT_FALSE(h.receiver->cloudEnabled());
    buttonTitled<QCheckBox>(view, QStringLiteral("Open at login"))->click();
    EXPECT_TRUE(h.loginItem.enabled);
    buttonTitled<QCheckBox>(view, QStringLiteral("Check for updates automatically"))->click();
    EXPECT_FALSE(updater.automatic);
    buttonTitled<QCheckBox>(view, QStringLiteral("Show in system tray"))->click();
    EXPECT_FALSE(model.showMenuBarItem());

    buttonTitled<QPushButton>(view, QStringLiteral("Copy Token"))->click();
    ASSERT_EQ(h.clipboard.writes.size(), 1);
    // Resetting the token asks first; cancelled, the token stays.
    QList<Question> asked;
    // answer is captured by reference, so the same ask function first declines the reset and later
    // accepts it.
    bool answer = false;
    view.setAsk([&](const Question& question) {
        asked.append(question);
        return answer;
    });
    buttonTitled<QPushButton>(view, QStringLiteral("Reset"))->click();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].action, QStringLiteral("Reset Token"));
    buttonTitled<QPushButton>(view, QStringLiteral("Copy Token"))->click();
    ASSERT_EQ(h.clipboard.writes.size(), 2);
    // The first two copies are equal, which proves the declined reset changed nothing. The third
    // differs after the accepted reset.
    EXPECT_EQ(h.clipboard.writes[0], h.clipboard.writes[1]) << "a cancelled reset keeps the token";
    answer = true;
    buttonTitled<QPushButton>(view, QStringLiteral("Reset"))->click();
    buttonTitled<QPushButton>(view, QStringLiteral("Copy Token"))->click();
    ASSERT_EQ(h.clipboard.writes.size(), 3);
    EXPECT_NE(h.clipboard.writes[0], h.clipboard.writes[2]) << "a reset token is a new one";

    // Reset pairing: cancelled changes nothing; confirmed resets and shows the new code.
    auto key = h.receiver->pairing()->key;
    // The pairing reset asks through setConfirm rather than setAsk; the widget argument goes
    // unused here. pairingShown counts confirmed resets that open the new code.
    view.setConfirm([](QWidget*) { return false; });
    buttonTitled<QPushButton>(view, SettingsModel::resetPairingTitle())->click();
    EXPECT_EQ(h.receiver->pairing()->key, key);
    EXPECT_EQ(pairingShown, 0);
    view.setConfirm([](QWidget*) { return true; });
    buttonTitled<QPushButton>(view, SettingsModel::resetPairingTitle())->click();
    EXPECT_NE(h.receiver->pairing()->key, key);
    EXPECT_EQ(pairingShown, 1);
}

TEST(Views, SettingsOfferUpdatesOnlyWhereTheBuildNamesAReleasesPage) {
    ReceiverHarness h;
    h.receiver->start();
    fake::FakeUpdater updater;
    SettingsModel withPage(*h.receiver, nullptr, h.settings, h.clipboard, updater);
    // The same receiver and settings, but no updater: the checkbox is built in both views, yet it
    // is visible only where an updater exists.
    SettingsModel packaged(*h.receiver, nullptr, h.settings, h.clipboard, nullptr);
    for (SettingsModel* model : {&withPage, &packaged}) {
        // The trace names the model in any failure inside this loop iteration.
        SCOPED_TRACE(model == &withPage ? "with a releases page" : "without one");
        SettingsView view(*model, {});
        view.resize(520, 620);
        view.show();
        auto* automatic = buttonTitled<QCheckBox>(view, SettingsModel::automaticUpdatesLabel());
        ASSERT_TRUE(automatic);
        EXPECT_EQ(automatic->isVisible(), model == &withPage);
    }
    packaged.setAutomaticallyChecksForUpdates(true);
    // Without an updater, switching automatic checks on is refused, and the getter still reads
    // false.
    EXPECT_FALSE(packaged.automaticallyChecksForUpdates()) << "nothing to check without a releases page";
}

TEST(Views, PairingSheetExportsWhatItShowsAndDoneCloses) {
    ReceiverHarness h;
    h.receiver->start();
    PairingSheetModel model(*h.receiver);
    QString answer;
    // The save callback stands in for the file dialog. It checks the proposed name and returns
    // answer, where an empty string means cancelled.
    PairingSheet sheet(model, nullptr, [&](QWidget*, const QString& proposed) {
        EXPECT_EQ(proposed, QStringLiteral("Murmelo Pairing.json"));
        return answer;
    });
    sheet.show();
    QImage image = sheet.codeImage();
    // 292 is 260 plus 16 on each side. At a pixel ratio of 2.0 both sides double to 584. Pixel (3,
    // 3) lies in the margin, so it is white.
    EXPECT_EQ(image.size(), QSize(292, 292)) << "260 points and a 16-point margin on each side";
    EXPECT_EQ(image.pixelColor(3, 3), QColor(Qt::white));
    EXPECT_EQ(sheet.codeImage(2.0).size(), QSize(584, 584)) << "drawn at the screen's pixels";

    // Cancelled: no status line; then saved; then cancelled again leaves the status as it was.
    sheet.exportToFile();
    EXPECT_TRUE(model.status().isEmpty());
    answer = QString::fromStdString((h.dir / "Murmelo Pairing.json").string());
    // The umask is set to 0 around the export and restored right after, so a 0600 mode shows that
    // the export itself chose those bits; a default umask did not mask them down.
    mode_t umask = ::umask(0);
    sheet.exportToFile();
    ::umask(umask);
    EXPECT_EQ(model.status(), QStringLiteral("Saved. Move it to your device, then delete it."));
    std::ifstream in(h.dir / "Murmelo Pairing.json", std::ios::binary);
    // The whole file is read as raw bytes, to compare with what the QR codes decode to.
    QByteArray exported = QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
    struct stat status {};
    ASSERT_EQ(::stat((h.dir / "Murmelo Pairing.json").c_str(), &status), 0);
    // The mask 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the
    // file-type bits.
    EXPECT_EQ(status.st_mode & 07777, 0600u) << "for the user alone even under umask 000";
    // The picture on screen, read back as a camera would, is the file, byte for byte, at either pixel ratio.
    EXPECT_EQ(decodeQRCodes(image), QList<QByteArray>{exported});
    // Each image must decode to exactly one code, equal to the file byte for byte.
    EXPECT_EQ(decodeQRCodes(sheet.codeImage(2.0)), QList<QByteArray>{exported});
    EXPECT_TRUE(exported.contains(QByteArrayLiteral("\"key\""))) << exported.toStdString();
    // A cancelled export after a saved one leaves the earlier status in place.
    answer.clear();
    sheet.exportToFile();
    EXPECT_EQ(model.status(), QStringLiteral("Saved. Move it to your device, then delete it."));

    // Return triggers Done, which hides the sheet. Showing it again starts with an empty status.
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_FALSE(sheet.isVisible()) << "Return is Done";
    sheet.show();
    EXPECT_TRUE(model.status().isEmpty()) << "shown again without the old status";
}

// With no override the field is editable and empty. Return commits it. A refused address stays in
// the field beside the rule it breaks, and the relay stays unset.
TEST(Views, TheRelayFieldCommitsOnEnterAndKeepsARefusedAddressToMend) {
    ReceiverHarness h(0, std::nullopt);
    h.receiver->start();
    fake::FakeUpdater updater;
    SettingsModel model(*h.receiver, nullptr, h.settings, h.clipboard, updater);
    SettingsView view(model, {});
    view.resize(520, 620);
    view.show();
    // The field is found by its accessible name, which equals the relay label.
    auto relayField = [](QWidget& root) -> QLineEdit* {
        for (QLineEdit* field : root.findChildren<QLineEdit*>())
            if (field->accessibleName() == SettingsModel::relayLabel())
                return field;
        return nullptr;
    };
    QLineEdit* field = relayField(view);
    ASSERT_TRUE(field);
    EXPECT_FALSE(field->isReadOnly());
    EXPECT_TRUE(field->text().isEmpty());

    const QString rule = QStringLiteral("The relay address is not an https:// address");
    QTest::keyClicks(field, QStringLiteral("http://relay.example.com/"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(labelTexts(view).contains(rule)) << "the broken rule beside the field";
    EXPECT_EQ(field->text(), QStringLiteral("http://relay.example.com/")) << "kept, to be mended";
    EXPECT_FALSE(h.receiver->relay().isSet());

    // selectAll makes the typed text replace the refused address instead of being appended to it.
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("https://relay.example.com/"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(h.receiver->relay().url, QStringLiteral("https://relay.example.com/"));
    EXPECT_FALSE(labelTexts(view).contains(rule));

    // Given for the run: shown, not editable, and said so.
    ReceiverHarness overridden(0, QStringLiteral("https://127.0.0.1:9443/"));
    overridden.receiver->start();
    SettingsModel overriddenModel(*overridden.receiver, nullptr, overridden.settings, overridden.clipboard, updater);
    SettingsView overriddenView(overriddenModel, {});
    QLineEdit* shown = relayField(overriddenView);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->isReadOnly());
    EXPECT_EQ(shown->text(), QStringLiteral("https://127.0.0.1:9443/"));
    EXPECT_TRUE(labelTexts(overriddenView).contains(QStringLiteral("Set by MURMELO_CLOUD_URL for this run")));
}

TEST(Views, TrayMenuFollowsTheModel) {
    ReceiverHarness h;
    h.receiver->start();
    int opened = 0;
    // Only the open callback is given; settings and quit are left empty.
    TrayMenuModel model(*h.receiver, {[&] { ++opened; }, {}, {}});
    TrayIcon tray(model);
    auto action = [&](const char* title) -> QAction* {
        for (QAction* action : tray.menu()->actions())
            if (action->text() == QString::fromUtf8(title))
                return action;
        return nullptr;
    };
    QStringList titles;
    for (QAction* action : tray.menu()->actions())
        titles.append(action->isSeparator() ? QStringLiteral("---") : action->text());
    // Nine actions match the model's entries: status, separator, three commands, separator and
    // three more. The first is the disabled status line.
    EXPECT_EQ(titles.size(), 9) << titles.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(titles[0], h.receiver->statusSummary().text);
    EXPECT_FALSE(tray.menu()->actions()[0]->isEnabled()) << "status lines are text, not commands";
    // The chord as our texts write it, where Qt would spell Super "Meta"; the window's own keys stay shortcuts.
    EXPECT_TRUE(titles.contains(QStringLiteral("Ask Device to Start Dictation\tCtrl+Alt+Super+D")))
        << titles.join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(action("Quit"));
    // Quit carries a real key shortcut, while the dictation chord is only text after a tab.
    EXPECT_EQ(action("Quit")->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));

    ASSERT_TRUE(action("Cloud Backup") && action("Cloud Backup")->isChecked());
    // The QPointer would turn null if the action were deleted inside its own trigger, since the
    // menu is rebuilt when the model changes. After processEvents the menu is looked up anew, and
    // its Cloud Backup is unchecked.
    QPointer<QAction> cloud = action("Cloud Backup");
    cloud->trigger();
    EXPECT_TRUE(cloud) << "the triggered action outlives its own handler";
    EXPECT_FALSE(h.receiver->cloudEnabled());
    QCoreApplication::processEvents();
    ASSERT_TRUE(action("Cloud Backup"));
    EXPECT_FALSE(action("Cloud Backup")->isChecked()) << "rebuilt with the new state";
    action("Open Murmelo")->trigger();
    EXPECT_EQ(opened, 1);
}

// What a screen reader meets, widget by widget: every control and every text has a name. An icon-only button
// without one is read as "button", a table without one as "table".
QStringList unnamedForScreenReaders(QWidget& root) {
    // Hidden widgets are skipped by isVisibleTo(root), so pages and parts not shown are not
    // counted. A control is a button, an item view, a line edit or a combo box; a label counts
    // only with text. A name that trims to empty counts as unnamed. Each entry joins class name,
    // object name and any label text, so a failure can be traced to its widget.
    QStringList unnamed;
    for (QWidget* widget : root.findChildren<QWidget*>()) {
        // A table's header is read as the table's column headers, not as a widget of its own.
        if (!widget->isVisibleTo(&root) || qobject_cast<QHeaderView*>(widget))
            continue;
        bool control = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QAbstractItemView*>(widget) ||
                       qobject_cast<QLineEdit*>(widget) || qobject_cast<QComboBox*>(widget);
        auto* label = qobject_cast<QLabel*>(widget);
        bool text = label && !label->text().isEmpty();
        if (!control && !text)
            continue;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        if (!accessible || accessible->text(QAccessible::Name).trimmed().isEmpty())
            unnamed.append(QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') +
                           widget->objectName() + (label ? label->text() : QString()));
    }
    return unnamed;
}

// Each of the four sidebar rows is shown in turn and checked. A folder is inserted first, so the
// notes page has a folder row. The note and label editors are then opened through the controller
// and checked one by one, followed by the pairing sheet.
TEST(Views, EveryControlAndTextHasANameForScreenReaders) {
    ReceiverHarness h;
    h.pasteKeys.trusted = false;
    h.receiver->start();
    h.deliver("Anna's Watch", "Local Wi\u2011Fi");
    fake::FakeUpdater updater;
    OverviewModel overview(*h.receiver);
    ActivityModel activity(h.log);
    SettingsModel settings(*h.receiver, nullptr, h.settings, h.clipboard, updater);
    NotesController notes(h.store->mainContext(), h.clipboard);
    auto folder = NoteFolder::make(QStringLiteral("Work"), NoteColor::indigo);
    h.store->mainContext().insert(folder);
    // notesView is kept in a variable so its editors can be reached after it is handed to the
    // window.
    auto* notesView = new NotesView(notes);
    MainWindow window({new OverviewView(overview, [] {}), notesView, new ActivityView(activity, h.clipboard),
                       new SettingsView(settings, [] {})},
                      h.settings);
    window.show();
    for (int row = 0; row < 4; ++row) {
        window.sidebar()->setCurrentRow(row);
        SCOPED_TRACE(window.sidebar()->currentItem()->text().toStdString());
        EXPECT_EQ(unnamedForScreenReaders(window).join(QStringLiteral(", ")).toStdString(), "");
    }
    // The note editor and the label editor.
    window.sidebar()->setCurrentRow(1);
    notes.newNoteHere();
    // processEvents lets the editor that the controller asked for appear before it is looked up.
    QCoreApplication::processEvents();
    ASSERT_NE(notesView->noteEditor(), nullptr);
    EXPECT_EQ(unnamedForScreenReaders(*notesView->noteEditor()).join(QStringLiteral(", ")).toStdString(), "");
    notesView->noteEditor()->reject();
    notes.openLabelSheet(LabelSheet::editFolder(folder));
    QCoreApplication::processEvents();
    ASSERT_NE(notesView->labelEditor(), nullptr);
    EXPECT_EQ(unnamedForScreenReaders(*notesView->labelEditor()).join(QStringLiteral(", ")).toStdString(), "");
    notesView->labelEditor()->reject();

    PairingSheetModel pairing(*h.receiver);
    PairingSheet sheet(pairing, nullptr, [](QWidget*, const QString&) { return QString(); });
    sheet.show();
    EXPECT_EQ(unnamedForScreenReaders(sheet).join(QStringLiteral(", ")).toStdString(), "");
    QAccessibleInterface* code = nullptr;
    // The QR code is the label with a pixmap. The loop keeps the last one found, and it must carry
    // a name.
    for (QLabel* label : sheet.findChildren<QLabel*>())
        if (!label->pixmap().isNull())
            code = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(code, nullptr);
    EXPECT_FALSE(code->text(QAccessible::Name).isEmpty()) << "the QR code says what it is";
}

// Every symbol is drawn from the set built into the program, and the line symbols take the palette's colour for
// their state: a missing or misnamed file would leave a button blank without any other sign.
TEST(Views, EverySymbolIsDrawnAndLineSymbolsFollowThePalette) {
    // Counts pixels with any alpha. More than 20 of the 1024 in a 32 by 32 image means something
    // was drawn.
    auto inked = [](const QImage& image) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                count += image.pixelColor(x, y).alpha() > 0 ? 1 : 0;
        return count;
    };
    // Returns the first fully opaque pixel in row order, or an invalid colour if there is none.
    // Anti-aliased edges are skipped, so the colour read is the symbol's own.
    auto dominant = [](const QImage& image) {
        QColor best;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).alpha() == 255)
                    return image.pixelColor(x, y);
        return best;
    };
    // The loop walks the enum's integer values from app to statusFailure, so every value in that
    // range must be a symbol with a resource.
    for (int value = static_cast<int>(Symbol::app); value <= static_cast<int>(Symbol::statusFailure); ++value) {
        auto symbol = static_cast<Symbol>(value);
        SCOPED_TRACE(symbolResource(symbol).toStdString());
        ASSERT_TRUE(QFile::exists(symbolResource(symbol)));
        QImage image = symbolIcon(symbol, QColor(Qt::black)).pixmap(QSize(32, 32)).toImage();
        EXPECT_GT(inked(image), 20);
    }

    // The palette is saved and restored around the checks. Only EXPECTs come between, so the
    // restore always runs. Red WindowText colours the normal mode and blue HighlightedText the
    // Selected mode, while a colour passed explicitly wins over both.
    QPalette saved = QApplication::palette();
    QPalette red = saved;
    red.setColor(QPalette::Active, QPalette::WindowText, QColor(200, 0, 0));
    red.setColor(QPalette::Active, QPalette::HighlightedText, QColor(0, 0, 200));
    QApplication::setPalette(red);
    QIcon watch = symbolIcon(Symbol::watch);
    EXPECT_EQ(dominant(watch.pixmap(QSize(32, 32)).toImage()), QColor(200, 0, 0));
    EXPECT_EQ(dominant(watch.pixmap(QSize(32, 32), QIcon::Selected).toImage()), QColor(0, 0, 200)) << "a selected row";
    EXPECT_EQ(dominant(symbolIcon(Symbol::folderFill, QColor(0, 150, 0)).pixmap(QSize(32, 32)).toImage()),
              QColor(0, 150, 0))
        << "a fixed colour wins over the palette";
    QApplication::setPalette(saved);
}

} // namespace
} // namespace murmelo::ui
