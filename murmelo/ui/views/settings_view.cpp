/*
 * Builds the Settings page and ties each control to a SettingsModel setter, while refresh writes
 * the model's state back into the controls at construction and on every changed signal. User edits
 * go out through the toggled, clicked and editingFinished connections, and the model's answer
 * comes back through refresh. refresh blocks the controls' signals, so that setting them does not
 * call the setters again. Resetting the pairing and resetting the token both ask first, through
 * the confirm_ and ask_ callbacks, which the constructor sets to dialogs. The pairing sheet is
 * opened by a callback the caller passes in.
 */
#include "ui/views/settings_view.h"

#include "ui/views/info_button.h"
#include "ui/views/labels.h"
#include "ui/views/question_box.h"
#include "ui/views/status_row_widget.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace murmelo::ui {

namespace {

// A caption placed under a group box in the page's layout, with side margins and a little space
// below it.
QLabel* footer(const QString& text, QWidget* parent) {
    QLabel* label = captionLabel(text, parent);
    label->setContentsMargins(8, 0, 8, 6);
    return label;
}

} // namespace

SettingsView::SettingsView(SettingsModel& model, std::function<void()> showPairing, QWidget* parent)
    : QScrollArea(parent), model_(model), showPairing_(std::move(showPairing)) {
    // True only when the reset button itself was clicked, so Cancel, Escape or closing the window
    // all leave the pairing as it is.
    confirm_ = [](QWidget* parent) {
        QMessageBox question(QMessageBox::Warning, SettingsModel::resetQuestionTitle(),
                             SettingsModel::resetQuestionTitle(), QMessageBox::Cancel, parent);
        question.setInformativeText(SettingsModel::resetQuestionMessage());
        QPushButton* reset = question.addButton(SettingsModel::resetActionTitle(), QMessageBox::DestructiveRole);
        question.setDefaultButton(QMessageBox::Cancel);
        question.exec();
        return question.clickedButton() == reset;
    };
    // The token reset asks through the shared question dialog, shown over this view.
    ask_ = [this](const Question& question) { return askInDialog(question, this); };
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(10);
    layout->addWidget(titleLabel(QStringLiteral("Settings"), content));

    // 1. Receiving.
    auto* receiving = new QGroupBox(QStringLiteral("Receiving"), content);
    auto* receivingLayout = new QVBoxLayout(receiving);
    auto* pasteLabel = new QLabel(SettingsModel::pasteLabel(), receiving);
    copyOnly_ = new QRadioButton(SettingsModel::copyOnlyOption(), receiving);
    copyAndPaste_ = new QRadioButton(SettingsModel::copyAndPasteOption(), receiving);
    // The group makes the two radio buttons exclusive; only copyAndPaste_'s toggled is connected,
    // because checking either button toggles both.
    auto* pasteGroup = new QButtonGroup(receiving);
    pasteGroup->addButton(copyOnly_);
    pasteGroup->addButton(copyAndPaste_);
    receivingLayout->addWidget(pasteLabel);
    receivingLayout->addWidget(copyOnly_);
    receivingLayout->addWidget(copyAndPaste_);
    permission_ = new QWidget(receiving);
    auto* permissionLayout = new QHBoxLayout(permission_);
    permissionLayout->setContentsMargins(0, 0, 0, 0);
    permissionRow_ = new StatusRowWidget(permission_);
    permissionButton_ = new QPushButton(SettingsModel::permissionButtonTitle(), permission_);
    permissionLayout->addWidget(permissionRow_, 1);
    permissionLayout->addWidget(permissionButton_, 0, Qt::AlignVCenter);
    receivingLayout->addWidget(permission_);
    pasteReason_ = captionLabel({}, receiving);
    pasteReason_->setContentsMargins(20, 0, 0, 0);
    receivingLayout->addWidget(pasteReason_);
    layout->addWidget(receiving);
    layout->addWidget(footer(SettingsModel::receivingFooter(), content));
    // Choosing "copy only" unchecks copyAndPaste_, which sends false to the model.
    connect(copyAndPaste_, &QRadioButton::toggled, this, [this](bool on) { model_.setPasteIntoActiveApp(on); });
    connect(permissionButton_, &QPushButton::clicked, this, [this] { model_.askForPermission(); });

    // 2. Cloud backup.
    auto* cloudBox = new QGroupBox(content);
    auto* cloudBoxLayout = new QVBoxLayout(cloudBox);
    auto* cloudLayout = new QHBoxLayout;
    cloudBoxLayout->addLayout(cloudLayout);
    cloud_ = new QCheckBox(SettingsModel::cloudLabel(), cloudBox);
    auto* cloudInfo = new InfoButton(cloudBox);
    cloudInfo->setInfo(SettingsModel::cloudLabel(), cloudInfoText());
    cloudLayout->addWidget(cloud_);
    cloudLayout->addWidget(cloudInfo);
    cloudLayout->addStretch();
    auto* relayLine = new QHBoxLayout;
    auto* relayLabel = new QLabel(SettingsModel::relayLabel(), cloudBox);
    relay_ = new QLineEdit(cloudBox);
    relay_->setPlaceholderText(SettingsModel::relayPlaceholder());
    relay_->setAccessibleName(SettingsModel::relayLabel());
    relayLabel->setBuddy(relay_);
    relayLine->addWidget(relayLabel);
    relayLine->addWidget(relay_, 1);
    cloudBoxLayout->addLayout(relayLine);
    relayNote_ = captionLabel({}, cloudBox);
    cloudBoxLayout->addWidget(relayNote_);
    layout->addWidget(cloudBox);
    // Enter and leaving the field both commit; a refused address stays in the field to be mended.
    connect(relay_, &QLineEdit::editingFinished, this, [this] {
        if (!relay_->isReadOnly())
            model_.commitRelayAddress(relay_->text());
    });
    layout->addWidget(footer(SettingsModel::cloudFooter(), content));
    connect(cloud_, &QCheckBox::toggled, this, [this](bool on) { model_.setCloudEnabled(on); });

    // 3. Launchers and scripts: the local API.
    auto* raycast = new QGroupBox(SettingsModel::raycastTitle(), content);
    auto* raycastLayout = new QVBoxLayout(raycast);
    auto* statusLine = new QHBoxLayout;
    statusLine->addWidget(new QLabel(QStringLiteral("Status"), raycast));
    statusLine->addStretch();
    raycastStatus_ = secondaryLabel({}, raycast);
    statusLine->addWidget(raycastStatus_);
    auto* tokenLine = new QHBoxLayout;
    tokenLine->addWidget(new QLabel(QStringLiteral("Token"), raycast));
    tokenLine->addStretch();
    auto* copyToken = new QPushButton(QStringLiteral("Copy Token"), raycast);
    auto* resetToken = new QPushButton(QStringLiteral("Reset"), raycast);
    resetToken->setAccessibleName(QStringLiteral("Reset token"));
    tokenLine->addWidget(copyToken);
    tokenLine->addWidget(resetToken);
    raycastLayout->addLayout(statusLine);
    raycastLayout->addLayout(tokenLine);
    layout->addWidget(raycast);
    layout->addWidget(footer(SettingsModel::raycastFooter(), content));
    connect(copyToken, &QPushButton::clicked, this, [this] { model_.copyToken(); });
    connect(resetToken, &QPushButton::clicked, this, &SettingsView::resetTokenAsked);

    // 4. Pairing.
    auto* pairing = new QGroupBox(QStringLiteral("Pairing"), content);
    auto* pairingLayout = new QHBoxLayout(pairing);
    auto* show = new QPushButton(SettingsModel::showPairingTitle(), pairing);
    auto* reset = new QPushButton(SettingsModel::resetPairingTitle(), pairing);
    pairingLayout->addWidget(show);
    pairingLayout->addWidget(reset);
    pairingLayout->addStretch();
    layout->addWidget(pairing);
    // An empty callback is ignored.
    connect(show, &QPushButton::clicked, this, [this] {
        if (showPairing_)
            showPairing_();
    });
    connect(reset, &QPushButton::clicked, this, &SettingsView::resetPairingAsked);

    // 5. The desktop.
    auto* desktop = new QGroupBox(content);
    auto* desktopLayout = new QVBoxLayout(desktop);
    showInMenuBar_ = new QCheckBox(SettingsModel::showInMenuBarLabel(), desktop);
    openAtLogin_ = new QCheckBox(SettingsModel::openAtLoginLabel(), desktop);
    desktopLayout->addWidget(showInMenuBar_);
    desktopLayout->addWidget(openAtLogin_);
    layout->addWidget(desktop);
    connect(showInMenuBar_, &QCheckBox::toggled, this, [this](bool on) { model_.setShowMenuBarItem(on); });
    connect(openAtLogin_, &QCheckBox::toggled, this, [this](bool on) { model_.setOpenAtLogin(on); });

    // 6. Updates, where the build names a releases page.
    auto* updates = new QGroupBox(SettingsModel::updatesTitle(), content);
    auto* updatesLayout = new QVBoxLayout(updates);
    automaticUpdates_ = new QCheckBox(SettingsModel::automaticUpdatesLabel(), updates);
    updatesLayout->addWidget(automaticUpdates_);
    layout->addWidget(updates);
    // Set once at construction, not in refresh, so the group follows offersUpdates as it stands
    // when the view is built.
    updates->setVisible(model_.offersUpdates());
    connect(automaticUpdates_, &QCheckBox::toggled, this,
            [this](bool on) { model_.setAutomaticallyChecksForUpdates(on); });
    layout->addStretch();

    setWidget(content);
    connect(&model_, &SettingsModel::changed, this, &SettingsView::refresh);
    refresh();
}

void SettingsView::resetPairingAsked() {
    // Nothing is reset unless confirm_ is set and returns true.
    if (!confirm_ || !confirm_(this))
        return;
    model_.resetPairing();
    // The new code at once, so the phone can be paired again.
    if (showPairing_)
        showPairing_();
}

void SettingsView::resetTokenAsked() {
    // Resets only when ask_ is set and the user chose the action.
    if (ask_ && ask_(SettingsModel::resetTokenQuestion()))
        model_.resetToken();
}

void SettingsView::refresh() {
    // What the model says, without echoing it back as a change.
    const QSignalBlocker blockCopy(copyOnly_), blockPaste(copyAndPaste_), blockCloud(cloud_), blockMenu(showInMenuBar_),
        blockLogin(openAtLogin_), blockUpdates(automaticUpdates_);
    bool paste = model_.pasteIntoActiveApp();
    // Both buttons are set explicitly so that the pair stays consistent whichever one was checked
    // before.
    copyOnly_->setChecked(!paste);
    copyAndPaste_->setChecked(paste);
    auto row = model_.permissionRow();
    // The whole permission line is hidden when the model has no row, and the button can also be
    // hidden on its own when it is not offered.
    permission_->setVisible(row.has_value());
    if (row)
        permissionRow_->setRow(*row);
    permissionButton_->setVisible(model_.offersPermissionButton());
    auto reason = model_.pasteUnavailableReason();
    pasteReason_->setText(reason.value_or(QString()));
    pasteReason_->setVisible(reason.has_value());
    cloud_->setChecked(model_.cloudEnabled());
    relay_->setReadOnly(!model_.relayEditable());
    // Text being typed, or refused and waiting to be mended, is the user's; otherwise the field shows what is in
    // force.
    auto relayNote = model_.relayNote();
    // Refused means the field is editable, the model has a note, and the trimmed text differs from
    // the address in force; in that case the typed text is kept so it can be corrected.
    bool refused = model_.relayEditable() && relayNote && relay_->text().trimmed() != model_.relayAddress();
    // Focus also guards text being typed, which a change in the model would otherwise overwrite
    // mid-edit.
    if (!relay_->hasFocus() && !refused)
        relay_->setText(model_.relayAddress());
    relayNote_->setText(relayNote.value_or(QString()));
    relayNote_->setVisible(relayNote.has_value());
    raycastStatus_->setText(model_.raycastStatus());
    showInMenuBar_->setChecked(model_.showMenuBarItem());
    openAtLogin_->setChecked(model_.openAtLogin());
    automaticUpdates_->setChecked(model_.automaticallyChecksForUpdates());
}

} // namespace murmelo::ui
