/*
 * Builds the shared label kinds: bold scaled titles, secondary labels, smaller captions, and an
 * empty-state panel. Secondary labels are a QLabel subclass that works out its colour from its own
 * palette and does so again on each PaletteChange. Captions and the empty-state texts are built on
 * secondary labels, so they follow the palette too.
 */
#include "ui/views/labels.h"

#include "ui/views/colours.h"

#include <QEvent>
#include <QVBoxLayout>

namespace murmelo::ui {

namespace {

// A label in the secondary colour, which is worked out from the palette it inherits: again whenever that changes
// (a dark theme chosen while Murmelo runs, the label moved into another widget).
class SecondaryLabel : public QLabel {
public:
    SecondaryLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
        // The label is drawn in WindowText, the role recolour overwrites, so the computed colour
        // is what shows.
        setForegroundRole(QPalette::WindowText);
        recolour();
    }

protected:
    // Lets QLabel handle the event first, then recolours on palette changes that come from
    // outside.
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::PaletteChange && !recolouring_)
            recolour();
    }

private:
    void recolour() {
        // setPalette below sends a PaletteChange itself; the flag keeps that event from calling
        // recolour again without end.
        recolouring_ = true;
        QPalette own = palette();
        QColor colour = secondaryTextColour(own);
        // A disabled label keeps the theme's disabled look.
        own.setColor(QPalette::Active, QPalette::WindowText, colour);
        own.setColor(QPalette::Inactive, QPalette::WindowText, colour);
        setPalette(own);
        recolouring_ = false;
    }

    bool recolouring_ = false;
};

} // namespace

QLabel* titleLabel(const QString& text, QWidget* parent, qreal scale) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    // Multiplies the inherited size, e.g. 10 pt at the default 1.5 becomes 15 pt.
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(true);
    label->setFont(font);
    label->setAccessibleName(text);
    return label;
}

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
    auto* label = new SecondaryLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
    QLabel* label = secondaryLabel(text, parent);
    QFont font = label->font();
    // Scales the secondary label's font to 90 %, e.g. 10 pt becomes 9 pt.
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    return label;
}

QWidget* emptyState(Symbol symbol, const QString& title, const QString& description, QWidget* parent) {
    auto* state = new QWidget(parent);
    auto* layout = new QVBoxLayout(state);
    layout->addStretch();
    auto* image = new QLabel(state);
    // Works out the icon's colour once, from the panel's palette at creation. The pixmap is 40x40
    // logical pixels at the panel's device pixel ratio.
    QColor quiet = secondaryTextColour(state->palette());
    image->setPixmap(symbolIcon(symbol, quiet).pixmap(QSize(40, 40), state->devicePixelRatioF()));
    image->setAlignment(Qt::AlignCenter);
    // The picture repeats the title, so a screen reader skips it.
    image->setAccessibleName(QString());
    layout->addWidget(image);
    QLabel* heading = secondaryLabel(title, state);
    QFont headingFont = heading->font();
    // The heading is a secondary label made 25 % larger and bold, so it keeps the quiet colour
    // that follows the palette.
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.25);
    headingFont.setBold(true);
    heading->setFont(headingFont);
    heading->setAccessibleName(title);
    heading->setObjectName(QStringLiteral("emptyTitle"));
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    QLabel* text = secondaryLabel(description, state);
    text->setObjectName(QStringLiteral("emptyDescription"));
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text);
    layout->addStretch();
    return state;
}

} // namespace murmelo::ui
