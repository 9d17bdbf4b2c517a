#include "ui/views/main_window.h"

#include "ui/models/about_text.h"
#include "ui/views/icons.h"
#include "ui/views/notes_view.h"

#include <QAction>
#include <QCloseEvent>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>

namespace murmelo::ui {

namespace {

constexpr MainWindow::Section allSections[] = {MainWindow::Section::overview, MainWindow::Section::notes,
                                               MainWindow::Section::activity, MainWindow::Section::settings};

QIcon sectionIcon(MainWindow::Section section) {
    switch (section) {
    case MainWindow::Section::overview:
        return symbolIcon(Symbol::watch);
    case MainWindow::Section::notes:
        return symbolIcon(Symbol::note);
    case MainWindow::Section::activity:
        return symbolIcon(Symbol::activity);
    case MainWindow::Section::settings:
        return symbolIcon(Symbol::settings);
    }
    return {};
}

} // namespace

QString MainWindow::title(Section section) {
    switch (section) {
    case Section::overview:
        return QStringLiteral("Overview");
    case Section::notes:
        return QStringLiteral("Notes");
    case Section::activity:
        return QStringLiteral("Activity");
    case Section::settings:
        return QStringLiteral("Settings");
    }
    return {};
}

MainWindow::MainWindow(Sections sections, QSettings& settings, QWidget* parent)
    : QMainWindow(parent), settings_(settings) {
    setWindowTitle(QStringLiteral("Murmelo"));
    resize(860, 620);
    auto* splitter = new QSplitter(this);
    sidebar_ = new QListWidget(splitter);
    sidebar_->setAccessibleName(QStringLiteral("Sections"));
    // Four short section names: the room is better spent on the notes.
    sidebar_->setMinimumWidth(150);
    sidebar_->setMaximumWidth(240);
    sidebar_->setIconSize(QSize(18, 18));
    sidebar_->setFrameShape(QFrame::NoFrame);
    detail_ = new QStackedWidget(splitter);
    QWidget* views[] = {sections.overview, sections.notes, sections.activity, sections.settings};
    for (Section section : allSections) {
        auto* item = new QListWidgetItem(sectionIcon(section), title(section), sidebar_);
        item->setSizeHint(QSize(0, 30));
        QWidget* view = views[static_cast<int>(section)];
        detail_->addWidget(view ? view : new QWidget);
    }
    splitter->addWidget(sidebar_);
    splitter->addWidget(detail_);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({160, 700});
    splitter->setChildrenCollapsible(false);
    setCentralWidget(splitter);
    // Below this a table shows too few rows to be of use. The width follows from the sections' toolbars, which
    // never fold their actions away; the window's minimum size follows from both.
    detail_->setMinimumHeight(400);

    // The commands, each made once with its key and put in the menus, which makes the key work wherever the
    // keyboard is in the window.
    notes_ = qobject_cast<NotesView*>(sections.notes);
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    if (notes_) {
        QAction* newNote = notes_->newNoteAction();
        newNote->setShortcutContext(Qt::WindowShortcut);
        connect(newNote, &QAction::triggered, this, [this] { showSection(Section::notes); });
        file->addAction(newNote);
        file->addSeparator();
    }
    quit_ = command(QStringLiteral("&Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q));
    file->addAction(quit_);

    QMenu* edit = menuBar()->addMenu(QStringLiteral("&Edit"));
    find_ = command(QStringLiteral("&Search Notes"), QKeySequence(Qt::CTRL | Qt::Key_F));
    find_->setEnabled(notes_ != nullptr);
    connect(find_, &QAction::triggered, this, [this] {
        showSection(Section::notes);
        notes_->searchField()->setFocus(Qt::ShortcutFocusReason);
        notes_->searchField()->selectAll();
    });
    edit->addAction(find_);

    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    for (Section section : allSections) {
        int number = static_cast<int>(section) + 1;
        QAction* action = command(title(section), QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_0 + number)));
        action->setIcon(sectionIcon(section));
        connect(action, &QAction::triggered, this, [this, section] { showSection(section); });
        sectionActions_[static_cast<int>(section)] = action;
        view->addAction(action);
    }
    view->addSeparator();
    settingsWindow_ = command(QStringLiteral("Settings &Window"), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    view->addAction(settingsWindow_);

    help_ = menuBar()->addMenu(QStringLiteral("&Help"));
    about_ = command(QStringLiteral("&About Murmelo"), QKeySequence(Qt::Key_F1));
    connect(about_, &QAction::triggered, this, &MainWindow::showAbout);
    help_->addAction(about_);

    connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
        // Choosing nothing keeps the section.
        if (row >= 0)
            showSection(allSections[row]);
    });
    QString stored = settings_.value(QString::fromLatin1(sectionKey)).toString();
    Section start = Section::overview;
    for (Section section : allSections)
        if (title(section) == stored)
            start = section;
    showSection(start);
}

void MainWindow::showSection(Section section) {
    section_ = section;
    int row = static_cast<int>(section);
    if (sidebar_->currentRow() != row)
        sidebar_->setCurrentRow(row);
    detail_->setCurrentIndex(row);
    settings_.setValue(QString::fromLatin1(sectionKey), title(section));
}

QAction* MainWindow::command(const QString& text, const QKeySequence& key) {
    auto* action = new QAction(text, this);
    action->setShortcut(key);
    action->setShortcutContext(Qt::WindowShortcut);
    return action;
}

void MainWindow::setAbout(const QString& version, const QString& readme) {
    version_ = version;
    readme_ = readme;
}

void MainWindow::showAbout() {
    if (aboutBox_) {
        aboutBox_->raise();
        aboutBox_->activateWindow();
        return;
    }
    // Open rather than run: the window goes on receiving while the box is up.
    aboutBox_ =
        new QMessageBox(QMessageBox::NoIcon, about::title(),
                        QStringLiteral("<b>") + about::headline(version_).toHtmlEscaped() + QStringLiteral("</b>"),
                        QMessageBox::Close, this);
    aboutBox_->setAttribute(Qt::WA_DeleteOnClose);
    aboutBox_->setIconPixmap(windowIcon().pixmap(64, 64));
    aboutBox_->setTextFormat(Qt::RichText);
    aboutBox_->setInformativeText(about::details(readme_));
    aboutBox_->setTextInteractionFlags(Qt::TextBrowserInteraction);
    aboutBox_->open();
}

void MainWindow::bringForward() {
    // Restored rather than shown normal: a maximised window comes back maximised.
    if (isMinimized())
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void fitWindowInto(QWidget& window, const QRect& available) {
    if (available.isEmpty())
        return;
    // The minimum size comes from the layouts, which settle once activated.
    if (QLayout* top = window.layout())
        top->activate();
    // The title bar and borders are the desktop's, outside the geometry, and unknown before the first show.
    QSize frame = window.frameGeometry().size() - window.geometry().size();
    if (frame.isEmpty())
        frame = QSize(8, 40);
    QSize room = available.size() - frame;
    if (window.minimumWidth() > room.width() || window.minimumHeight() > room.height())
        window.setMinimumSize(window.minimumSize().boundedTo(room));
    window.resize(window.size().boundedTo(room));
    // A stored or earlier place outside this screen; a window never placed is left to the desktop.
    if (window.testAttribute(Qt::WA_Moved) && !available.contains(QRect(window.pos(), window.size() + frame)))
        window.move(available.topLeft() +
                    QPoint((room.width() - window.width()) / 2, (room.height() - window.height()) / 2));
}

void MainWindow::fitInto(const QRect& available) {
    fitWindowInto(*this, available);
}

void MainWindow::setVisible(bool visible) {
    if (visible && !fitted_) {
        fitted_ = true;
        ensurePolished();
        if (QScreen* shownOn = screen())
            fitInto(shownOn->availableGeometry());
    }
    QMainWindow::setVisible(visible);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The user closing the window comes from the desktop; quitting closes every window from within, and must
    // not be refused.
    if (trayIconShown_ || !event->spontaneous()) {
        QMainWindow::closeEvent(event);
        return;
    }
    // Nothing else would bring a hidden window back: it stays in the taskbar.
    event->ignore();
    showMinimized();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Arrow keys move between sections from the start.
    QTimer::singleShot(150, this, [this] { sidebar_->setFocus(Qt::OtherFocusReason); });
}

} // namespace murmelo::ui
