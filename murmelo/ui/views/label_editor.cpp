/*
 * A dialog filled from NotesController::labelDraft for the given sheet: a name field, and one
 * checkable swatch per NoteColor in an exclusive QButtonGroup whose ids are the enum values. Save
 * is enabled through canSaveLabel on every text change. Pressing it calls saveLabel with the name
 * and chosenColor, and the dialog accepts only when that returns true. Whenever the dialog
 * finishes, the controller's sheet is dismissed if it still equals this dialog's.
 */
#include "ui/views/label_editor.h"

#include "ui/models/notes_section.h"
#include "ui/views/icons.h"
#include "ui/views/tag_chip.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

namespace murmelo::ui {

namespace {

// One colour of the grid: a filled circle, with a white check mark on the chosen one.
class Swatch : public QAbstractButton {
public:
    Swatch(NoteColor color, QWidget* parent) : QAbstractButton(parent), color_(color) {
        setCheckable(true);
        setAccessibleName(notes_section::colorName(color));
        setToolTip(notes_section::colorName(color));
        setFocusPolicy(Qt::StrongFocus);
        setFixedSize(30, 30);
    }

protected:
    // Draws a circle inset 3 px in the note's colour, then a check when checked, then a 2 px
    // Highlight ring inset 1 px when focused, so the ring sits outside the fill.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(noteColour(color_));
        QRectF circle = QRectF(rect()).adjusted(3, 3, -3, -3);
        painter.drawEllipse(circle);
        if (isChecked()) {
            // On the 30x30 swatch the centre is (14,14), so the 13x13 mark spans 8 to 20 on each
            // axis.
            QRect mark(rect().center() - QPoint(6, 6), QSize(13, 13));
            symbolIcon(Symbol::checkmark, Qt::white).paint(&painter, mark);
        }
        if (hasFocus()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
            painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
    }

private:
    NoteColor color_;
};

} // namespace

LabelEditor::LabelEditor(NotesController& notes, LabelSheet sheet, QWidget* parent)
    : QDialog(parent), notes_(notes), sheet_(std::move(sheet)) {
    setWindowTitle(notes_section::labelEditorTitle(sheet_));
    LabelDraft draft = NotesController::labelDraft(sheet_);
    auto* layout = new QVBoxLayout(this);

    auto* nameBox = new QGroupBox(QStringLiteral("Name"), this);
    auto* nameLayout = new QVBoxLayout(nameBox);
    name_ = new QLineEdit(draft.name, nameBox);
    name_->setPlaceholderText(QStringLiteral("Name"));
    name_->setAccessibleName(QStringLiteral("Name"));
    nameLayout->addWidget(name_);
    layout->addWidget(nameBox);

    auto* colorBox = new QGroupBox(QStringLiteral("Color"), this);
    auto* grid = new QGridLayout(colorBox);
    grid->setSpacing(6);
    colors_ = new QButtonGroup(this);
    colors_->setExclusive(true);
    int index = 0;
    for (NoteColor color : allNoteColors) {
        auto* swatch = new Swatch(color, colorBox);
        swatch->setChecked(color == draft.color);
        // Using the enum value as the id lets chosenColor cast checkedId straight back to a
        // NoteColor.
        colors_->addButton(swatch, static_cast<int>(color));
        // Six per row: the seventh colour (index 6) goes to row 1, column 0.
        grid->addWidget(swatch, index / 6, index % 6);
        ++index;
    }
    layout->addWidget(colorBox);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel | QDialogButtonBox::Save, this);
    save_ = buttons->button(QDialogButtonBox::Save);
    save_->setEnabled(NotesController::canSaveLabel(name_->text()));
    connect(name_, &QLineEdit::textChanged, this,
            [this](const QString& text) { save_->setEnabled(NotesController::canSaveLabel(text)); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // When saveLabel returns false the dialog stays open with what was typed.
        if (notes_.saveLabel(sheet_, name_->text(), chosenColor()))
            accept();
    });
    layout->addWidget(buttons);
    // Any way out that is not a save leaves the label as it was.
    connect(this, &QDialog::finished, this, [this] {
        // Also runs after a save's accept; the comparison limits the dismissal to a sheet that is
        // still this dialog's.
        if (notes_.labelSheet() == sheet_)
            notes_.dismissLabelSheet();
    });
}

QList<QAbstractButton*> LabelEditor::swatches() const {
    return colors_->buttons();
}

NoteColor LabelEditor::chosenColor() const {
    int id = colors_->checkedId();
    // checkedId is -1 when no swatch is checked, for example when the draft's colour matched none
    // of them; blue is used then.
    return id < 0 ? NoteColor::blue : static_cast<NoteColor>(id);
}

} // namespace murmelo::ui
