#include "ui/views/main_window.h"

#include "ui/views/icons.h"

#include <QListWidget>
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
    sidebar_->setMinimumWidth(170);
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
    splitter->setSizes({190, 670});
    splitter->setChildrenCollapsible(false);
    setCentralWidget(splitter);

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

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Arrow keys move between sections from the start.
    QTimer::singleShot(150, this, [this] { sidebar_->setFocus(Qt::OtherFocusReason); });
}

} // namespace murmelo::ui
