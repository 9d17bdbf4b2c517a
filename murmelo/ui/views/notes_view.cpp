/*
 * Shows the controller's notes as a table through a NotesTableModel, drawn by a custom delegate.
 * Around the table sit a search field, a toolbar, an empty-state page and an undo bar for the last
 * deletion. The "Show", "Organize" and context menus are built anew from `notes_section` entries
 * each time they open, and their commands run queued. The selection is copied both ways between
 * the table and the controller, and `applyingSelection_` stops the echo. The note editor and label
 * editor open as window-modal sheets when the controller starts editing or shows a label sheet,
 * and close when it stops. Column widths are refitted once per burst of list changes.
 */
#include "ui/views/notes_view.h"

#include "ui/models/notes_section.h"
#include "ui/views/colours.h"
#include "ui/views/icons.h"
#include "ui/views/label_editor.h"
#include "ui/views/labels.h"
#include "ui/views/note_editor.h"
#include "ui/views/question_box.h"
#include "ui/views/tag_chip.h"
#include "ui/views/text_lines.h"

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
#include <QTimer>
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
    // Reached only for a value outside the four listed deliveries.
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
            // Submenus are filled by the same function, so entries can nest to any depth.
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
            // Set after the symbol's icon, so a destructive entry always shows the trash icon.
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
// it, the folder in its colour, the delivery with its symbol. Every text wraps between words, in two lines at
// most, so that the short columns can be narrow and leave the room to the notes.
class NotesDelegate : public QStyledItemDelegate {
public:
    NotesDelegate(NotesTableModel& model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        QString text = item.text;
        // The style then draws the background, selection and focus without the text; the delegate
        // draws the text itself below, wrapped.
        item.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

        bool selected = option.state & QStyle::State_Selected;
        QColor quiet = selected ? option.palette.color(QPalette::HighlightedText) : secondaryTextColour(option.palette);
        QColor normal = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        // Every cell's content is inset by `cellPadding` at the sides and 4 pixels above and
        // below. The row height set in the constructor allows for this.
        QRect area = option.rect.adjusted(NotesView::cellPadding, 4, -NotesView::cellPadding, -4);
        QFontMetrics metrics(option.font);
        painter->save();
        painter->setFont(option.font);
        switch (index.column()) {
        case NotesTableModel::timeColumn:
        case NotesTableModel::fromColumn:
            painter->setPen(quiet);
            drawLines(*painter, area, text, option.font);
            break;
        case NotesTableModel::noteColumn: {
            painter->setPen(normal);
            drawLines(*painter, area, text, option.font);
            QList<TagChipData> chips = notes_section::chips(*model_.noteAt(index.row()));
            if (!chips.isEmpty()) {
                int x = area.left();
                // Chips always start two line spacings plus 2 pixels below the top, even when the
                // text took only one line. Every row then lines its tags up at the same height.
                int y = area.top() + 2 * metrics.lineSpacing() + 2;
                for (const TagChipData& chip : chips) {
                    QSize size = tagChipSize(chip, option.font);
                    // A chip that would cross the right edge is dropped, along with every chip
                    // after it, rather than cut.
                    if (x + size.width() > area.right())
                        break;
                    paintTagChip(*painter, QPoint(x, y), chip, option.font, option.palette);
                    x += size.width() + 4;
                }
            }
            break;
        }
        case NotesTableModel::folderColumn: {
            if (text.isEmpty())
                break;
            // A selected row draws the folder in the highlighted text colour. Otherwise the
            // folder's own colour from `ColorRole` is used.
            QColor colour = selected
                                ? normal
                                : noteTextColour(static_cast<NoteColor>(index.data(NotesTableModel::ColorRole).toInt()),
                                                 option.palette);
            // A 14-pixel icon centred on the first text line; the text then starts `symbolWidth`
            // to the right of it.
            QRect icon(area.left(), area.top() + (metrics.height() - 14) / 2, 14, 14);
            symbolIcon(Symbol::folderFill, colour).paint(painter, icon);
            painter->setPen(colour);
            drawLines(*painter, area.adjusted(NotesView::symbolWidth, 0, 0, 0), text, option.font);
            break;
        }
        case NotesTableModel::statusColumn: {
            auto delivery = static_cast<NoteDelivery>(index.data(NotesTableModel::DeliveryRole).toInt());
            QRect icon(area.left(), area.top() + (metrics.height() - 14) / 2, 14, 14);
            symbolIcon(deliverySymbol(delivery), quiet).paint(painter, icon);
            painter->setPen(quiet);
            drawLines(*painter, area.adjusted(NotesView::symbolWidth, 0, 0, 0), text, option.font);
            break;
        }
        default:
            break;
        }
        painter->restore();
    }

private:
    static void drawLines(QPainter& painter, const QRect& area, const QString& text, const QFont& font) {
        QFontMetrics metrics(font);
        // The first baseline is one ascent below the top of the area; each further line moves down
        // one line spacing.
        int baseline = area.top() + metrics.ascent();
        for (const QString& line : wrappedLines(text, font, area.width())) {
            painter.drawText(QPoint(area.left(), baseline), line);
            baseline += metrics.lineSpacing();
        }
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
    // The search reaches the controller on every keystroke, including a clear with the clear
    // button.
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
    // Kept as a member so that each build of the "Organize" menu asks through it. The wrapper
    // passed below answers "no" when `ask_` is empty.
    ask_ = [this](const Question& question) { return askInDialog(question, window()); };
    connect(organize_->menu(), &QMenu::aboutToShow, this, [this] {
        organize_->menu()->clear();
        fill(*organize_->menu(),
             notes_section::organizeMenu(notes_, [this](const Question& question) { return ask_ && ask_(question); }));
    });
    toolbar->addWidget(organize_);
    toolbar->addSeparator();
    newNote_ = toolbar->addAction(symbolIcon(Symbol::newNote), QStringLiteral("New Note"));
    // The keys the tooltips name work wherever the keyboard is in the window while the notes are shown, except
    // in a text field, which keeps its own.
    newNote_->setShortcut(QKeySequence::New);
    newNote_->setShortcutContext(Qt::WindowShortcut);
    newNote_->setToolTip(QStringLiteral("New Note (Ctrl+N)"));
    connect(newNote_, &QAction::triggered, this, [this] { notes_.newNoteHere(); });
    copy_ = toolbar->addAction(symbolIcon(Symbol::copy), QStringLiteral("Copy"));
    copy_->setToolTip(notes_section::copyToolTip());
    copy_->setShortcut(QKeySequence::Copy);
    copy_->setShortcutContext(Qt::WindowShortcut);
    connect(copy_, &QAction::triggered, this, [this] { notes_.copySelected(); });
    delete_ = toolbar->addAction(symbolIcon(Symbol::trash), QStringLiteral("Delete"));
    delete_->setToolTip(notes_section::deleteToolTip());
    // Both Delete and Backspace delete, within the window like the other toolbar keys.
    delete_->setShortcuts({QKeySequence(Qt::Key_Delete), QKeySequence(Qt::Key_Backspace)});
    delete_->setShortcutContext(Qt::WindowShortcut);
    connect(delete_, &QAction::triggered, this, [this] { notes_.deleteSelected(); });
    layout->addWidget(toolbar);
    toolbar_ = toolbar;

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
    // Example: a line spacing of 16 and a chip height of 18 give 2 × 16 + 18 + 12 = 62 pixels. The
    // 12 covers the delegate's two 4-pixel insets and the 2-pixel gap above the chips, with 2 to
    // spare.
    table_->verticalHeader()->setDefaultSectionSize(2 * metrics.lineSpacing() +
                                                    tagChipSize({QStringLiteral("x"), {}}, font()).height() + 12);
    QHeaderView* columns = table_->horizontalHeader();
    columns->setHighlightSections(false);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    columns->setMinimumSectionSize(30);
    columns->setSectionResizeMode(NotesTableModel::noteColumn, QHeaderView::Stretch);
    connect(table_, &QTableView::doubleClicked, this, [this] { notes_.openSelected(); });
    connect(table_, &QTableView::customContextMenuRequested, this, [this](const QPoint& at) {
        // A right-click below the last row or between rows opens no menu.
        if (!table_->indexAt(at).isValid())
            return;
        QMenu* menu = makeContextMenu();
        if (!menu)
            return;
        // A new menu is made for each request; deleting it on close frees it once it has been
        // used.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(table_->viewport()->mapToGlobal(at));
    });
    auto tableCommand = [this](const QList<QKeySequence>& keys, std::function<void()> run) {
        auto* action = new QAction(table_);
        action->setShortcuts(keys);
        // Only while the table itself has the focus, so Return in the search field does not open
        // notes.
        action->setShortcutContext(Qt::WidgetShortcut);
        connect(action, &QAction::triggered, this, std::move(run));
        table_->addAction(action);
    };
    tableCommand({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}, [this] { notes_.openSelected(); });

    QWidget* empty = emptyState(Symbol::note, notes_section::emptyTitle({}), notes_section::emptyDescription({}), this);
    // The labels are found by the object names `emptyState` gives them, and are later retitled by
    // `refreshState` for the current search.
    emptyTitle_ = empty->findChild<QLabel*>(QStringLiteral("emptyTitle"));
    emptyDescription_ = empty->findChild<QLabel*>(QStringLiteral("emptyDescription"));
    stack_ = new QStackedWidget(this);
    // Page 0 is the table and page 1 the empty state; `refreshState` switches between them.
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
    // Connected after `selectionToTable`, so the buttons' state is worked out once the table's
    // selection has been set again for the new rows.
    connect(&model_, &NotesTableModel::rowsReplaced, this, &NotesView::refreshState);
    connect(&notes_, &NotesController::selectionChanged, this, [this] {
        selectionToTable();
        refreshState();
    });
    connect(&notes_, &NotesController::listsChanged, this, &NotesView::refreshState);
    // New devices and folders, renamed ones: once per burst of changes.
    auto fitSoon = [this] {
        // Any further list change before the zero-delay timer fires adds no second fit. The flag
        // is cleared just before the fit runs.
        if (fitPending_)
            return;
        fitPending_ = true;
        QTimer::singleShot(0, this, [this] {
            fitPending_ = false;
            fitColumns();
        });
    };
    connect(&notes_, &NotesController::listsChanged, this, fitSoon);
    connect(&notes_, &NotesController::editingChanged, this, &NotesView::followEditing);
    connect(&notes_, &NotesController::labelSheetChanged, this, &NotesView::followLabelSheet);
    // An edit in progress is kept when the program quits with the editor open.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &NotesView::keepOpenEdit);
    refreshState();
    fitColumns();
    // The toolbar keeps the width of all its actions with the longest "Show" text, so that none ever hides behind
    // its extension button; a long folder name is shortened instead.
    toolbar_->setMinimumWidth(toolbar_->sizeHint().width() + showTextWidth -
                              show_->fontMetrics().horizontalAdvance(show_->text()));
}

void NotesView::fitColumns() {
    // The short columns as narrow as their longest text in two lines (and their title) allows; the note takes
    // the rest. Device names come from every note, so that searching does not make the columns jump.
    QHeaderView* columns = table_->horizontalHeader();
    QFont font = table_->font();
    // Twice the style's header margin plus 4 pixels; the fitted width never goes below the column
    // title with this margin.
    int headerMargin = 2 * columns->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, columns) + 4;
    auto fit = [&](int column, const QStringList& texts, int symbol) {
        int width = columns->fontMetrics().horizontalAdvance(model_.headerData(column, Qt::Horizontal).toString()) +
                    headerMargin;
        for (const QString& text : texts)
            width = std::max(width, narrowestTwoLineWidth(text, font) + symbol + 2 * cellPadding);
        columns->resizeSection(column, width);
    };
    QStringList folders;
    for (const NoteFolderPtr& folder : notes_.folderList())
        folders.append(folder->name());
    // A device's name never changes: the same number of notes and the same folders need no second look. A
    // search, which changes neither, stays as fast as the list.
    auto fittedFor = std::make_pair(notes_.allNotes().size(), folders);
    // Skipped when the note count and the folder names are the same as at the last fit.
    if (fittedFor_ == fittedFor)
        return;
    fittedFor_ = fittedFor;
    fit(NotesTableModel::timeColumn, {model_.longestTimeText()}, 0);
    fit(NotesTableModel::folderColumn, folders, symbolWidth);
    QSet<QString> devices;
    for (const NotePtr& note : notes_.allNotes())
        devices.insert(note->sourceDevice());
    fit(NotesTableModel::fromColumn, devices.values(), 0);
    // All four delivery labels are measured, so the column is wide enough for any delivery a note
    // may reach.
    fit(NotesTableModel::statusColumn,
        {label(NoteDelivery::saved), label(NoteDelivery::waitingForMac), label(NoteDelivery::onMac),
         label(NoteDelivery::notSent)},
        symbolWidth);
}

void NotesView::keepOpenEdit() {
    // Closing the editor here lets the controller keep the edit before the program ends.
    if (notes_.editing())
        notes_.closeEditor();
}

QMenu* NotesView::makeContextMenu() {
    QList<NotesMenuEntry> entries = notes_section::contextMenu(notes_, [this] { notes_.openSelected(); });
    // No entries, no menu: the caller then opens nothing.
    if (entries.isEmpty())
        return nullptr;
    auto* menu = new QMenu(table_);
    fill(*menu, entries);
    return menu;
}

void NotesView::selectionFromTable() {
    // The table's selection is being set from the controller's in `selectionToTable`, and sending
    // it back would be an echo.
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
    // Nothing is chosen on either side, so the scan is skipped.
    if (notes_.selection().isEmpty() && !selection->hasSelection())
        return;
    QItemSelection wanted;
    // One pass over the rows, however many are chosen.
    const NotesController::VisibleList& rows = model_.rows();
    // Each selected row spans every column, from 0 to `columnCount_ - 1`.
    for (std::size_t row = 0; row < rows.size() && !notes_.selection().isEmpty(); ++row)
        if (notes_.selection().contains(rows[row]->id()))
            wanted.select(model_.index(static_cast<int>(row), 0),
                          model_.index(static_cast<int>(row), NotesTableModel::columnCount_ - 1));
    QSet<QUuid> shown;
    for (const QModelIndex& row : selection->selectedRows())
        shown.insert(row.data(NotesTableModel::IdRole).toUuid());
    // When the table already shows the controller's selection, it is left as it is.
    if (shown == notes_.selection())
        return;
    applyingSelection_ = true;
    selection->select(wanted, QItemSelectionModel::ClearAndSelect);
    applyingSelection_ = false;
}

void NotesView::refreshState() {
    // Copy and Delete need both the chosen ids and the notes they lead to to be non-empty.
    bool chosen = !notes_.selection().isEmpty() && !notes_.selectedNotes().empty();
    copy_->setEnabled(chosen);
    delete_->setEnabled(chosen);
    // Long titles are cut at `showTextWidth`, the width the toolbar's minimum was sized for.
    show_->setText(show_->fontMetrics().elidedText(notes_section::showTitle(notes_), Qt::ElideRight, showTextWidth));
    // A filter starting with "t:" shows the tag symbol, one starting with "f:" the folder symbol,
    // and any other filter the note symbol.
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
    // The text is updated only while there is a deletion to undo; otherwise the bar is hidden with
    // its last text.
    if (deletion)
        undoText_->setText(notes_section::undoBarText(deletion->size()));
    undoBar_->setVisible(deletion.has_value());
}

void NotesView::followEditing() {
    // At most one editor is opened, and only when the controller is editing and none is open yet.
    if (notes_.editing() && !noteEditor_) {
        noteEditor_ = new NoteEditor(notes_, window());
        noteEditor_->setAttribute(Qt::WA_DeleteOnClose);
        noteEditor_->setWindowModality(Qt::WindowModal);
        // `open` shows the window-modal sheet without blocking, so the view keeps following the
        // controller while it is up.
        noteEditor_->open();
    } else if (!notes_.editing() && noteEditor_) {
        // The editor's own `finished` handler then finds the controller no longer editing and
        // leaves it as it is.
        noteEditor_->close();
    }
}

void NotesView::followLabelSheet() {
    // The same pattern as `followEditing`, for the label sheet the controller offers.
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
