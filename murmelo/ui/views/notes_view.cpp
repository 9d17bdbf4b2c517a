#include "ui/views/notes_view.h"

#include "ui/models/notes_section.h"
#include "ui/views/icons.h"
#include "ui/views/label_editor.h"
#include "ui/views/labels.h"
#include "ui/views/note_editor.h"
#include "ui/views/question_box.h"
#include "ui/views/tag_chip.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTextLayout>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace murmelo::ui {

namespace {

Symbol deliverySymbol(NoteDelivery delivery) {
    switch (delivery) {
    case NoteDelivery::saved:
        return Symbol::tray;
    case NoteDelivery::waitingForMac:
        return Symbol::clock;
    case NoteDelivery::onMac:
        return Symbol::checkCircle;
    case NoteDelivery::notSent:
        return Symbol::exclamationCircle;
    }
    return Symbol::tray;
}

// Builds a QMenu from the entries the model made; each action runs its entry.
void fill(QMenu& menu, const QList<NotesMenuEntry>& entries) {
    for (const NotesMenuEntry& entry : entries) {
        switch (entry.kind) {
        case NotesMenuEntry::Kind::separator:
            menu.addSeparator();
            break;
        case NotesMenuEntry::Kind::submenu:
            fill(*menu.addMenu(entry.title), entry.children);
            break;
        case NotesMenuEntry::Kind::command:
        case NotesMenuEntry::Kind::check: {
            QAction* action = menu.addAction(entry.title);
            if (entry.symbol == QLatin1String("folder"))
                action->setIcon(symbolIcon(Symbol::folder));
            else if (entry.symbol == QLatin1String("tag"))
                action->setIcon(symbolIcon(Symbol::tag));
            else if (entry.symbol == QLatin1String("note.text"))
                action->setIcon(symbolIcon(Symbol::note));
            if (entry.kind == NotesMenuEntry::Kind::check) {
                action->setCheckable(true);
                action->setChecked(entry.checked);
            }
            if (entry.destructive)
                action->setIcon(symbolIcon(Symbol::trash));
            // Queued: the entry's action may change the lists this menu was made from.
            std::function<void()> run = entry.run;
            QObject::connect(action, &QAction::triggered, &menu, [run] {
                if (run)
                    QMetaObject::invokeMethod(qApp, run, Qt::QueuedConnection);
            });
            break;
        }
        }
    }
}

// Every cell of the table: quiet times and devices, the note's text in two lines at most with its tags under
// it, the folder in its colour, the delivery with its symbol.
class NotesDelegate : public QStyledItemDelegate {
public:
    NotesDelegate(NotesTableModel& model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        QString text = item.text;
        item.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

        bool selected = option.state & QStyle::State_Selected;
        QColor quiet = option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText);
        QColor normal = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        QRect area = option.rect.adjusted(6, 4, -6, -4);
        QFontMetrics metrics(option.font);
        painter->save();
        painter->setFont(option.font);
        switch (index.column()) {
        case NotesTableModel::timeColumn:
        case NotesTableModel::fromColumn:
            painter->setPen(quiet);
            painter->drawText(area, Qt::AlignLeft | Qt::AlignTop,
                              metrics.elidedText(text, Qt::ElideRight, area.width()));
            break;
        case NotesTableModel::noteColumn: {
            painter->setPen(normal);
            drawTwoLines(*painter, area, text, metrics);
            QList<TagChipData> chips = notes_section::chips(*model_.noteAt(index.row()));
            if (!chips.isEmpty()) {
                int x = area.left();
                int y = area.top() + 2 * metrics.lineSpacing() + 2;
                for (const TagChipData& chip : chips) {
                    QSize size = tagChipSize(chip, option.font);
                    if (x + size.width() > area.right())
                        break;
                    paintTagChip(*painter, QPoint(x, y), chip, option.font);
                    x += size.width() + 4;
                }
            }
            break;
        }
        case NotesTableModel::folderColumn: {
            if (text.isEmpty())
                break;
            QColor colour =
                selected ? normal : noteColour(static_cast<NoteColor>(index.data(NotesTableModel::ColorRole).toInt()));
            QRect icon(area.left(), area.top() + (metrics.height() - 14) / 2, 14, 14);
            symbolIcon(Symbol::folderFill, colour).paint(painter, icon);
            painter->setPen(colour);
            QRect label = area.adjusted(19, 0, 0, 0);
            painter->drawText(label, Qt::AlignLeft | Qt::AlignTop,
                              metrics.elidedText(text, Qt::ElideRight, label.width()));
            break;
        }
        case NotesTableModel::statusColumn: {
            auto delivery = static_cast<NoteDelivery>(index.data(NotesTableModel::DeliveryRole).toInt());
            QRect icon(area.left(), area.top() + (metrics.height() - 14) / 2, 14, 14);
            symbolIcon(deliverySymbol(delivery), quiet).paint(painter, icon);
            painter->setPen(quiet);
            QRect label = area.adjusted(19, 0, 0, 0);
            painter->drawText(label, Qt::AlignLeft | Qt::AlignTop,
                              metrics.elidedText(text, Qt::ElideRight, label.width()));
            break;
        }
        default:
            break;
        }
        painter->restore();
    }

private:
    // The text wrapped at words, two lines at most, the second ending in "…" when there is more.
    static void drawTwoLines(QPainter& painter, const QRect& area, const QString& text, const QFontMetrics& metrics) {
        QString flat = text;
        flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
        QTextLayout layout(flat, painter.font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine first = layout.createLine();
        if (first.isValid())
            first.setLineWidth(area.width());
        layout.endLayout();
        if (!first.isValid())
            return;
        int firstEnd = first.textStart() + first.textLength();
        painter.drawText(area.topLeft() + QPoint(0, metrics.ascent()), flat.left(firstEnd).trimmed());
        QString rest = flat.mid(firstEnd).trimmed();
        if (!rest.isEmpty())
            painter.drawText(area.topLeft() + QPoint(0, metrics.lineSpacing() + metrics.ascent()),
                             metrics.elidedText(rest, Qt::ElideRight, area.width()));
    }

    NotesTableModel& model_;
};

} // namespace

NotesView::NotesView(NotesController& notes, QWidget* parent) : QWidget(parent), notes_(notes), model_(notes) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(10);

    // Title and subtitle, the search field at the right.
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(titleLabel(notes_section::title(), this));
    titles->addWidget(secondaryLabel(notes_section::subtitle(), this));
    header->addLayout(titles, 1);
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(notes_section::searchPrompt());
    search_->setAccessibleName(notes_section::searchPrompt());
    search_->setClearButtonEnabled(true);
    search_->setFixedWidth(220);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { notes_.setSearch(text); });
    header->addWidget(search_, 0, Qt::AlignBottom);
    layout->addLayout(header);

    // The toolbar.
    auto* toolbar = new QToolBar(this);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->setIconSize(QSize(16, 16));
    show_ = new QToolButton(toolbar);
    show_->setPopupMode(QToolButton::InstantPopup);
    show_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    show_->setAccessibleName(QStringLiteral("Show"));
    show_->setToolTip(QStringLiteral("Show"));
    show_->setMenu(new QMenu(show_));
    connect(show_->menu(), &QMenu::aboutToShow, this, [this] {
        show_->menu()->clear();
        fill(*show_->menu(), notes_section::showMenu(notes_));
    });
    toolbar->addWidget(show_);
    organize_ = new QToolButton(toolbar);
    organize_->setText(QStringLiteral("Organize"));
    organize_->setIcon(symbolIcon(Symbol::organize));
    organize_->setPopupMode(QToolButton::InstantPopup);
    organize_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    organize_->setMenu(new QMenu(organize_));
    ask_ = [this](const Question& question) { return askInDialog(question, window()); };
    connect(organize_->menu(), &QMenu::aboutToShow, this, [this] {
        organize_->menu()->clear();
        fill(*organize_->menu(),
             notes_section::organizeMenu(notes_, [this](const Question& question) { return ask_ && ask_(question); }));
    });
    toolbar->addWidget(organize_);
    toolbar->addSeparator();
    newNote_ = toolbar->addAction(symbolIcon(Symbol::newNote), QStringLiteral("New Note"));
    newNote_->setShortcut(QKeySequence::New);
    newNote_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    newNote_->setToolTip(QStringLiteral("New Note (Ctrl+N)"));
    connect(newNote_, &QAction::triggered, this, [this] { notes_.newNoteHere(); });
    copy_ = toolbar->addAction(symbolIcon(Symbol::copy), QStringLiteral("Copy"));
    copy_->setToolTip(notes_section::copyToolTip());
    connect(copy_, &QAction::triggered, this, [this] { notes_.copySelected(); });
    delete_ = toolbar->addAction(symbolIcon(Symbol::trash), QStringLiteral("Delete"));
    delete_->setToolTip(notes_section::deleteToolTip());
    connect(delete_, &QAction::triggered, this, [this] { notes_.deleteSelected(); });
    layout->addWidget(toolbar);

    // The table.
    table_ = new QTableView(this);
    table_->setModel(&model_);
    table_->setAccessibleName(notes_section::title());
    table_->setItemDelegate(new NotesDelegate(model_, table_));
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->verticalHeader()->hide();
    // Every row has room for two lines and a row of tags: one height for all keeps scrolling through a hundred
    // thousand notes as cheap as through ten.
    QFontMetrics metrics(font());
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(2 * metrics.lineSpacing() +
                                                    tagChipSize({QStringLiteral("x"), {}}, font()).height() + 12);
    QHeaderView* columns = table_->horizontalHeader();
    columns->setHighlightSections(false);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    columns->setMinimumSectionSize(70);
    // Wide enough for the longest date of the locale and the usual device names and statuses in this font.
    QString longDate = model_.longestTimeText();
    columns->resizeSection(NotesTableModel::timeColumn, std::max(130, metrics.horizontalAdvance(longDate) + 30));
    columns->resizeSection(NotesTableModel::folderColumn, 110);
    columns->resizeSection(NotesTableModel::fromColumn,
                           std::max(90, metrics.horizontalAdvance(QStringLiteral("This computer")) + 24));
    columns->resizeSection(NotesTableModel::statusColumn,
                           std::max(120, metrics.horizontalAdvance(label(NoteDelivery::waitingForMac)) + 35));
    columns->setSectionResizeMode(NotesTableModel::noteColumn, QHeaderView::Stretch);
    connect(table_, &QTableView::doubleClicked, this, [this] { notes_.openSelected(); });
    connect(table_, &QTableView::customContextMenuRequested, this, [this](const QPoint& at) {
        if (!table_->indexAt(at).isValid())
            return;
        QMenu* menu = makeContextMenu();
        if (!menu)
            return;
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(table_->viewport()->mapToGlobal(at));
    });
    auto tableCommand = [this](const QList<QKeySequence>& keys, std::function<void()> run) {
        auto* action = new QAction(table_);
        action->setShortcuts(keys);
        action->setShortcutContext(Qt::WidgetShortcut);
        connect(action, &QAction::triggered, this, std::move(run));
        table_->addAction(action);
    };
    tableCommand({QKeySequence::Copy}, [this] { notes_.copySelected(); });
    tableCommand({QKeySequence(Qt::Key_Delete), QKeySequence(Qt::Key_Backspace)}, [this] { notes_.deleteSelected(); });
    tableCommand({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}, [this] { notes_.openSelected(); });

    QWidget* empty = emptyState(Symbol::note, notes_section::emptyTitle({}), notes_section::emptyDescription({}), this);
    emptyTitle_ = empty->findChild<QLabel*>(QStringLiteral("emptyTitle"));
    emptyDescription_ = empty->findChild<QLabel*>(QStringLiteral("emptyDescription"));
    stack_ = new QStackedWidget(this);
    stack_->addWidget(table_);
    stack_->addWidget(empty);
    layout->addWidget(stack_, 1);

    // After a deletion, the way back. Nothing in it takes the keyboard: the keys stay where the user was.
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("undoBar"));
    bar->setFrameShape(QFrame::StyledPanel);
    undoBar_ = bar;
    auto* undoLayout = new QHBoxLayout(undoBar_);
    undoLayout->setContentsMargins(10, 4, 4, 4);
    undoText_ = new QLabel(undoBar_);
    undoButton_ = new QPushButton(notes_section::undoTitle(), undoBar_);
    undoButton_->setToolTip(notes_section::undoToolTip());
    undoButton_->setFocusPolicy(Qt::NoFocus);
    undoButton_->setAutoDefault(false);
    undoLayout->addWidget(undoText_, 1);
    undoLayout->addWidget(undoButton_);
    undoBar_->hide();
    layout->addWidget(undoBar_);
    undo_ = new QAction(notes_section::undoTitle(), this);
    undo_->setShortcut(QKeySequence::Undo);
    undo_->setShortcutContext(Qt::WindowShortcut);
    addAction(undo_);
    connect(undo_, &QAction::triggered, this, [this] { notes_.undoDelete(); });
    connect(undoButton_, &QPushButton::clicked, this, [this] { notes_.undoDelete(); });
    connect(&notes_, &NotesController::undoableDeletionChanged, this, &NotesView::refreshUndo);
    refreshUndo();

    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &NotesView::selectionFromTable);
    connect(&model_, &NotesTableModel::rowsReplaced, this, &NotesView::selectionToTable);
    connect(&model_, &NotesTableModel::rowsReplaced, this, &NotesView::refreshState);
    connect(&notes_, &NotesController::selectionChanged, this, [this] {
        selectionToTable();
        refreshState();
    });
    connect(&notes_, &NotesController::listsChanged, this, &NotesView::refreshState);
    connect(&notes_, &NotesController::editingChanged, this, &NotesView::followEditing);
    connect(&notes_, &NotesController::labelSheetChanged, this, &NotesView::followLabelSheet);
    // An edit in progress is kept when the program quits with the editor open.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &NotesView::keepOpenEdit);
    refreshState();
}

void NotesView::keepOpenEdit() {
    if (notes_.editing())
        notes_.closeEditor();
}

QMenu* NotesView::makeContextMenu() {
    QList<NotesMenuEntry> entries = notes_section::contextMenu(notes_, [this] { notes_.openSelected(); });
    if (entries.isEmpty())
        return nullptr;
    auto* menu = new QMenu(table_);
    fill(*menu, entries);
    return menu;
}

void NotesView::selectionFromTable() {
    if (applyingSelection_)
        return;
    QSet<QUuid> ids;
    for (const QModelIndex& row : table_->selectionModel()->selectedRows())
        ids.insert(row.data(NotesTableModel::IdRole).toUuid());
    notes_.setSelection(ids);
    // With rows chosen, the keys act on them: Ctrl+C, Delete, Return.
    if (!ids.isEmpty() && !table_->hasFocus() && isVisible())
        table_->setFocus();
}

void NotesView::selectionToTable() {
    QItemSelectionModel* selection = table_->selectionModel();
    if (notes_.selection().isEmpty() && !selection->hasSelection())
        return;
    QItemSelection wanted;
    // One pass over the rows, however many are chosen.
    const NotesController::VisibleList& rows = model_.rows();
    for (std::size_t row = 0; row < rows.size() && !notes_.selection().isEmpty(); ++row)
        if (notes_.selection().contains(rows[row]->id()))
            wanted.select(model_.index(static_cast<int>(row), 0),
                          model_.index(static_cast<int>(row), NotesTableModel::columnCount_ - 1));
    QSet<QUuid> shown;
    for (const QModelIndex& row : selection->selectedRows())
        shown.insert(row.data(NotesTableModel::IdRole).toUuid());
    if (shown == notes_.selection())
        return;
    applyingSelection_ = true;
    selection->select(wanted, QItemSelectionModel::ClearAndSelect);
    applyingSelection_ = false;
}

void NotesView::refreshState() {
    bool chosen = !notes_.selection().isEmpty() && !notes_.selectedNotes().empty();
    copy_->setEnabled(chosen);
    delete_->setEnabled(chosen);
    show_->setText(notes_section::showTitle(notes_));
    show_->setIcon(symbolIcon(notes_.filter().startsWith(QLatin1String("t:"))   ? Symbol::tag
                              : notes_.filter().startsWith(QLatin1String("f:")) ? Symbol::folder
                                                                                : Symbol::note));
    bool none = model_.rowCount() == 0 && notes_.visibleList().size() == 0;
    emptyTitle_->setText(notes_section::emptyTitle(notes_.search()));
    emptyTitle_->setAccessibleName(emptyTitle_->text());
    emptyDescription_->setText(notes_section::emptyDescription(notes_.search()));
    stack_->setCurrentIndex(none ? 1 : 0);
}

void NotesView::refreshUndo() {
    const std::optional<NoteDeletion>& deletion = notes_.undoableDeletion();
    undo_->setEnabled(deletion.has_value());
    if (deletion)
        undoText_->setText(notes_section::undoBarText(deletion->size()));
    undoBar_->setVisible(deletion.has_value());
}

void NotesView::followEditing() {
    if (notes_.editing() && !noteEditor_) {
        noteEditor_ = new NoteEditor(notes_, window());
        noteEditor_->setAttribute(Qt::WA_DeleteOnClose);
        noteEditor_->setWindowModality(Qt::WindowModal);
        noteEditor_->open();
    } else if (!notes_.editing() && noteEditor_) {
        noteEditor_->close();
    }
}

void NotesView::followLabelSheet() {
    if (notes_.labelSheet() && !labelEditor_) {
        labelEditor_ = new LabelEditor(notes_, *notes_.labelSheet(), window());
        labelEditor_->setAttribute(Qt::WA_DeleteOnClose);
        labelEditor_->setWindowModality(Qt::WindowModal);
        labelEditor_->open();
    } else if (!notes_.labelSheet() && labelEditor_) {
        labelEditor_->close();
    }
}

} // namespace murmelo::ui
