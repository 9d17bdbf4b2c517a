#pragma once

#include "notes/notes_controller.h"

#include <QDialog>

class QAbstractButton;
class QButtonGroup;
class QLineEdit;
class QPushButton;

namespace murmelo::ui {

/// Names and colours a folder or a tag, new or existing: the NotesController's label sheet. Save stays off while
/// the name is blank; Cancel, Escape and the close button leave everything as it was.
class LabelEditor : public QDialog {
    Q_OBJECT

public:
    LabelEditor(NotesController& notes, LabelSheet sheet, QWidget* parent = nullptr);

    QLineEdit* nameField() const { return name_; }
    QPushButton* saveButton() const { return save_; }
    /// The colour swatches, in the order of the colours.
    QList<QAbstractButton*> swatches() const;
    NoteColor chosenColor() const;

private:
    NotesController& notes_;
    LabelSheet sheet_;
    QLineEdit* name_;
    QButtonGroup* colors_;
    QPushButton* save_;
};

} // namespace murmelo::ui
