/*
 * A dialog that edits the NotesController's open note in place. Each control writes straight to
 * the controller: the text on every change, the folder when one is picked, the pin and each tag
 * when toggled. `refresh` reads the note and the folder and tag lists back into the controls
 * whenever the controller reports `listsChanged`. It compares keys it built before, so it rebuilds
 * only what changed. Signal blockers keep the controls' own signals from sending those read-back
 * values to the controller as new edits. When the dialog finishes, it closes the editor if the
 * controller is still editing.
 */
#include "ui/views/note_editor.h"

#include "ui/models/notes_section.h"
#include "ui/views/labels.h"
#include "ui/views/tag_chip.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace murmelo::ui {

namespace {

// The text sits on a softly filled rounded rectangle rather than in a sunken frame.
class RoundedBackground : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Paints the WindowText colour at 6% opacity, so the fill follows a light or a dark palette.
    // The text edit's transparent viewport lets this fill show through.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.06);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

} // namespace

NoteEditor::NoteEditor(NotesController& notes, QWidget* parent) : QDialog(parent), notes_(notes) {
    setWindowTitle(QStringLiteral("Edit Note"));
    setFixedWidth(560);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    // 1. The text.
    auto* background = new RoundedBackground(this);
    auto* backgroundLayout = new QVBoxLayout(background);
    backgroundLayout->setContentsMargins(6, 6, 6, 6);
    text_ = new QPlainTextEdit(background);
    text_->setFrameShape(QFrame::NoFrame);
    // With no auto-filled background on the viewport or the editor, the rounded fill drawn by
    // RoundedBackground stays visible behind the text.
    text_->viewport()->setAutoFillBackground(false);
    text_->setAutoFillBackground(false);
    text_->setMinimumHeight(180);
    text_->setAccessibleName(QStringLiteral("Note"));
    text_->setTabChangesFocus(true);
    // The text is set before `textChanged` is connected below, so loading the note is not sent
    // back to the controller as an edit.
    text_->setPlainText(notes_.editorText());
    text_->installEventFilter(this);
    backgroundLayout->addWidget(text_);
    layout->addWidget(background, 1);
    connect(text_, &QPlainTextEdit::textChanged, this, [this] { notes_.setEditorText(text_->toPlainText()); });

    // 2. Folder, pin and tags.
    auto* controls = new QHBoxLayout;
    auto* folderLabel = new QLabel(QStringLiteral("Folder"), this);
    folder_ = new QComboBox(this);
    folder_->setAccessibleName(QStringLiteral("Folder"));
    folderLabel->setBuddy(folder_);
    // Item 0 is "None" and folder i of `folderList` sits at item i + 1. With folders [Work, Home],
    // item 2 picks `folders[1]` (Home), and item 0 or any item past the list clears the folder.
    connect(folder_, &QComboBox::activated, this, [this](int index) {
        const auto& folders = notes_.folderList();
        notes_.setEditorFolder(index <= 0 || index > static_cast<int>(folders.size())
                                   ? nullptr
                                   : folders[static_cast<std::size_t>(index - 1)]);
    });
    pinned_ = new QCheckBox(QStringLiteral("Pinned"), this);
    connect(pinned_, &QCheckBox::toggled, this, [this](bool on) { notes_.setEditorPinned(on); });
    tags_ = new QHBoxLayout;
    tags_->setSpacing(4);
    controls->addWidget(folderLabel);
    controls->addWidget(folder_);
    controls->addSpacing(12);
    controls->addWidget(pinned_);
    controls->addSpacing(12);
    controls->addWidget(new QLabel(QStringLiteral("Tags"), this));
    controls->addLayout(tags_);
    controls->addStretch();
    layout->addLayout(controls);

    // 3. Restore, the caption, Done.
    auto* bottom = new QHBoxLayout;
    restore_ = new QPushButton(QStringLiteral("Restore Original Dictation"), this);
    restore_->setAutoDefault(false);
    connect(restore_, &QPushButton::clicked, this, [this] {
        notes_.restoreOriginal();
        // Without the blocker, `textChanged` would send the restored text back through
        // `setEditorText` as if the user had typed it.
        QSignalBlocker quiet(text_);
        text_->setPlainText(notes_.editorText());
        refresh();
    });
    caption_ = captionLabel({}, this);
    caption_->setWordWrap(false);
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    bottom->addWidget(restore_);
    bottom->addWidget(caption_, 1);
    bottom->addWidget(done);
    layout->addLayout(bottom);

    // However the dialog goes away, the editor closes: that is where an untouched new note is dropped and the
    // edit saved.
    connect(this, &QDialog::finished, this, [this] {
        // The controller may already have closed the editor, and then the dialog's close is only
        // following it. This check avoids closing it a second time.
        if (notes_.editing())
            notes_.closeEditor();
    });
    connect(&notes_, &NotesController::listsChanged, this, &NoteEditor::refresh);
    refresh();
    text_->setFocus();
}

bool NoteEditor::eventFilter(QObject* watched, QEvent* event) {
    // Return is Done, here as on the rest of the sheet; Shift+Return starts a new line.
    if (watched == text_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Ctrl+Return and other modifiers still finish the dialog. Only Shift lets the key through
        // to the editor as a new line.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            accept();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void NoteEditor::refresh() {
    const NotePtr& note = notes_.editing();
    if (!note)
        return;
    // This runs on every keystroke in the editor (each one changes the note): only what changed is redone.
    restore_->setVisible(notes_.canRestoreOriginal());
    // Device name plus creation time stands in for the caption's inputs, so the caption label is
    // set again only when one of them differs.
    QString captionKey = note->sourceDevice() + QString::number(note->createdAt().time_since_epoch().count());
    if (captionKey != shownCaption_) {
        shownCaption_ = captionKey;
        caption_->setText(notes_section::editorCaption(*note));
    }

    QStringList folders;
    for (const NoteFolderPtr& folder : notes_.folderList())
        folders.append(folder->id().toString() + folder->name());
    // The blocker lasts to the end of `refresh`, so rebuilding the items and setting the current
    // index reach nothing connected to the combo box.
    QSignalBlocker quietFolder(folder_);
    if (folders != shownFolders_) {
        shownFolders_ = folders;
        folder_->clear();
        folder_->addItem(QStringLiteral("None"));
        for (const NoteFolderPtr& folder : notes_.folderList())
            folder_->addItem(folder->name());
    }
    int chosen = 0;
    int index = 1;
    for (const NoteFolderPtr& folder : notes_.folderList()) {
        // `chosen` stays 0 ("None") when the note has no folder, or its folder is not in the list.
        if (note->folder() && note->folder()->id() == folder->id())
            chosen = index;
        ++index;
    }
    folder_->setCurrentIndex(chosen);
    {
        QSignalBlocker quiet(pinned_);
        pinned_->setChecked(note->isPinned());
    }

    // The toggles are made again only when the tags themselves changed, so that the keyboard focus stays.
    QStringList names;
    for (const NoteTagPtr& tag : notes_.tagList())
        names.append(tag->id().toString() + tag->name() + rawValue(tag->color()));
    if (names != shownTags_) {
        shownTags_ = names;
        qDeleteAll(tagToggles_);
        tagToggles_.clear();
        for (const NoteTagPtr& tag : notes_.tagList()) {
            auto* toggle = new TagToggle({tag->name(), tag->color()}, this);
            // The tag pointer is captured by value, so each toggle keeps naming its own tag after
            // the list changes.
            connect(toggle, &TagToggle::toggled, this, [this, tag](bool on) { notes_.setEditorTag(tag, on); });
            tags_->addWidget(toggle);
            tagToggles_.append(toggle);
        }
    }
    qsizetype position = 0;
    for (const NoteTagPtr& tag : notes_.tagList()) {
        // The toggles were built from `tagList` in the same order, so position i here is the
        // toggle for tag i.
        TagToggle* toggle = tagToggles_[position++];
        QSignalBlocker quietToggle(toggle);
        toggle->setChecked(note->hasTag(*tag));
    }
}

} // namespace murmelo::ui
