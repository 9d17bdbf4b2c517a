/*
 * Shows the info symbol and toggles a popup frame holding a wrapping, selectable label with the
 * stored text. `popover_` is a QPointer and the frame deletes itself on close, so the pointer
 * falls back to null once the frame is gone, and toggle uses that to tell open from closed.
 * setInfo can be called at any time.
 */
#include "ui/views/info_button.h"

#include "ui/views/icons.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace murmelo::ui {

InfoButton::InfoButton(QWidget* parent) : QToolButton(parent) {
    setIcon(symbolIcon(Symbol::info));
    setIconSize(QSize(14, 14));
    setAutoRaise(true);
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QToolButton::clicked, this, &InfoButton::toggle);
}

void InfoButton::setInfo(const QString& title, const QString& text) {
    text_ = text;
    setAccessibleName(QStringLiteral("About ") + title);
    setAccessibleDescription(text);
    // Updates an open popover in place; findChild reaches the one QLabel that toggle creates in
    // the frame.
    if (popover_)
        popover_->findChild<QLabel*>()->setText(text);
}

void InfoButton::toggle() {
    if (popover_) {
        popover_->close();
        return;
    }
    auto* frame = new QFrame(this, Qt::Popup);
    frame->setAttribute(Qt::WA_DeleteOnClose);
    // A press on this button while the popover is open closes it and must not open it again at once.
    frame->setAttribute(Qt::WA_NoMouseReplay);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* label = new QLabel(text_, frame);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFixedWidth(280);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->addWidget(label);
    frame->setAccessibleName(accessibleName());
    frame->adjustSize();
    // Places the popup's top-left at the button's bottom-left corner, in global coordinates.
    frame->move(mapToGlobal(QPoint(0, height())));
    popover_ = frame;
    frame->show();
}

} // namespace murmelo::ui
