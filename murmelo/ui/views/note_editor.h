#pragma once

#include "notes/notes_controller.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace murmelo::ui {

class TagToggle;

/// The note open in the NotesController, edited in place: every change reaches the note at once, and however the
/// dialog goes away (Done, Return, Escape, the window's close button) the controller closes the editor.
class NoteEditor : public QDialog {
    Q_OBJECT

public:
    NoteEditor(NotesController& notes, QWidget* parent = nullptr);

    QPlainTextEdit* textEditor() const { return text_; }
    QComboBox* folderPicker() const { return folder_; }
    QCheckBox* pinned() const { return pinned_; }
    QPushButton* restoreButton() const { return restore_; }
    QList<TagToggle*> tagToggles() const { return tagToggles_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// The controls other than the text, from the note and the lists as they are now.
    void refresh();

    NotesController& notes_;
    QPlainTextEdit* text_;
    QComboBox* folder_;
    QCheckBox* pinned_;
    QHBoxLayout* tags_;
    QList<TagToggle*> tagToggles_;
    QStringList shownTags_;
    QStringList shownFolders_;
    QString shownCaption_;
    QPushButton* restore_;
    QLabel* caption_;
};

} // namespace murmelo::ui
