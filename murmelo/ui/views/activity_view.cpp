/*
 * Builds the Activity section: a header with title, subtitle and a Copy / Clear All toolbar above
 * a stack that holds either the events table or an empty state. The table reads ActivityModel
 * directly, with a delegate drawing the level column as an icon. Copy gathers the selected rows'
 * ids and asks the model for the text to put on the clipboard; Clear All first calls ask_ and
 * clears only on a yes. refreshCommands runs at construction, on selection changes and on model
 * resets, keeping the actions' enabled state and the visible page in step with the data.
 */
#include "ui/views/activity_view.h"

#include "ui/views/icons.h"
#include "ui/views/labels.h"
#include "ui/views/question_box.h"

#include <QAction>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>

namespace murmelo::ui {

namespace {

// Maps each level to its status symbol; the empty icon after the switch covers an integer that is
// none of the four levels.
QIcon levelIcon(ActivityEvent::Level level) {
    switch (level) {
    case ActivityEvent::Level::info:
        return symbolIcon(Symbol::statusInfo);
    case ActivityEvent::Level::success:
        return symbolIcon(Symbol::statusSuccess);
    case ActivityEvent::Level::warning:
        return symbolIcon(Symbol::statusWarning);
    case ActivityEvent::Level::failure:
        return symbolIcon(Symbol::statusFailure);
    }
    return {};
}

// The level column shows the level's icon; the model keeps the level as data.
class LevelDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Paints the cell's background and selection with its text removed, then draws the level icon
    // on top.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        item.text.clear();
        QStyledItemDelegate::paint(painter, item, index);
        // The level is read from LevelRole as an int, not from the display text.
        auto level = static_cast<ActivityEvent::Level>(index.data(ActivityModel::LevelRole).toInt());
        // A 14×14 square centred in the cell; in the 24-pixel level column this leaves 5 pixels on
        // each side.
        QRect square(option.rect.center() - QPoint(7, 7), QSize(14, 14));
        levelIcon(level).paint(painter, square);
    }
};

} // namespace

ActivityView::ActivityView(ActivityModel& model, Clipboard& clipboard, QWidget* parent)
    : QWidget(parent), model_(model), clipboard_(clipboard) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->addWidget(titleLabel(ActivityModel::title(), this));
    titles->addWidget(secondaryLabel(ActivityModel::subtitle(), this));
    header->addLayout(titles, 1);

    auto* toolbar = new QToolBar(this);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->setIconSize(QSize(16, 16));
    copy_ = toolbar->addAction(symbolIcon(Symbol::copy), QStringLiteral("Copy"));
    copy_->setToolTip(ActivityModel::copyToolTip());
    copy_->setShortcut(QKeySequence::Copy);
    // Wherever the keyboard is in the window while the activity is shown.
    copy_->setShortcutContext(Qt::WindowShortcut);
    clear_ = toolbar->addAction(symbolIcon(Symbol::trash), QStringLiteral("Clear All"));
    clear_->setToolTip(ActivityModel::clearToolTip());
    // Narrow windows wrap the subtitle, never fold the actions away.
    toolbar->setMinimumWidth(toolbar->sizeHint().width());
    header->addWidget(toolbar, 0, Qt::AlignBottom);
    layout->addLayout(header);
    // Adding the action to the view itself binds the window-wide shortcut to this view, not only
    // to the toolbar button.
    addAction(copy_);

    table_ = new QTableView(this);
    table_->setModel(&model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The delegate is parented to the table, which deletes it.
    table_->setItemDelegateForColumn(ActivityModel::levelColumn, new LevelDelegate(table_));
    table_->verticalHeader()->hide();
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(true);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->setAccessibleName(QStringLiteral("Activity"));
    QHeaderView* columns = table_->horizontalHeader();
    // The level column is fixed at 24 pixels, enough for the icon; the last column stretches over
    // the remaining width.
    columns->setSectionResizeMode(ActivityModel::levelColumn, QHeaderView::Fixed);
    columns->resizeSection(ActivityModel::levelColumn, 24);
    columns->resizeSection(ActivityModel::timeColumn, 90);
    columns->resizeSection(ActivityModel::eventColumn, 220);
    columns->setMinimumSectionSize(18);
    columns->setStretchLastSection(true);
    // Details wrap to three lines at most.
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().lineSpacing() + 8);

    // Page 0 is the table and page 1 the empty state; refreshCommands relies on this order.
    QWidget* empty = emptyState(Symbol::activity, ActivityModel::emptyText(), {}, this);
    stack_ = new QStackedWidget(this);
    stack_->addWidget(table_);
    stack_->addWidget(empty);
    layout->addWidget(stack_, 1);

    connect(copy_, &QAction::triggered, this, &ActivityView::copySelection);
    // Asks in a dialog by default; setAsk replaces this.
    ask_ = [this](const Question& question) { return askInDialog(question, this); };
    connect(clear_, &QAction::triggered, this, [this] {
        // With no ask_ or a "no" answer, the events are left untouched.
        if (!ask_ || !ask_(model_.clearQuestion()))
            return;
        model_.clearAll();
        table_->clearSelection();
    });
    // Double-clicking copies the whole selection, not only the clicked row.
    connect(table_, &QTableView::doubleClicked, this, [this] { copySelection(); });
    connect(table_, &QTableView::customContextMenuRequested, this, [this](const QPoint& at) {
        // When the model returns no title for the current selection count, no menu opens.
        auto title = ActivityModel::copyMenuTitle(static_cast<int>(selectedIds().size()));
        if (!title)
            return;
        QMenu menu(this);
        menu.addAction(*title, this, &ActivityView::copySelection);
        menu.exec(table_->viewport()->mapToGlobal(at));
    });
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Once rows are chosen, Ctrl+C works right away: the table takes the keyboard.
        if (!selectedIds().isEmpty() && !table_->hasFocus())
            table_->setFocus(Qt::OtherFocusReason);
        refreshCommands();
    });
    // A model reset can change whether any events exist, so the page and actions are refreshed.
    connect(&model_, &QAbstractItemModel::modelReset, this, &ActivityView::refreshCommands);
    refreshCommands();
}

// With whole-row selection, selectedRows gives one index per selected row, so each row's id is
// read once.
QSet<QUuid> ActivityView::selectedIds() const {
    QSet<QUuid> ids;
    for (const QModelIndex& row : table_->selectionModel()->selectedRows())
        ids.insert(row.data(ActivityModel::IdRole).toUuid());
    return ids;
}

// Applies the same title rule as the context menu, so it can be checked without opening the menu.
QStringList ActivityView::contextMenuTitles() const {
    auto title = ActivityModel::copyMenuTitle(static_cast<int>(selectedIds().size()));
    return title ? QStringList{*title} : QStringList();
}

// With nothing selected, the clipboard is left as it was.
void ActivityView::copySelection() {
    QSet<QUuid> ids = selectedIds();
    if (!ids.isEmpty())
        clipboard_.writeText(model_.copyText(ids));
}

// Copy depends on how many rows are selected, Clear All on the model, and the stack shows the
// empty page when the model has no events.
void ActivityView::refreshCommands() {
    copy_->setEnabled(ActivityModel::copyEnabled(static_cast<int>(selectedIds().size())));
    clear_->setEnabled(model_.clearEnabled());
    stack_->setCurrentIndex(model_.isEmpty() ? 1 : 0);
}

} // namespace murmelo::ui
