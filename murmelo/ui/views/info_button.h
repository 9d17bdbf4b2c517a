#pragma once

#include <QPointer>
#include <QToolButton>

class QFrame;
class QLabel;

namespace murmelo::ui {

/// A small "i" button beside a row's title that explains the row: pressing it opens the explanation in a popover
/// under the button, pressing it again (or anywhere else) closes it. A screen reader finds it as "About" and the
/// row's title.
class InfoButton : public QToolButton {
    Q_OBJECT

public:
    explicit InfoButton(QWidget* parent = nullptr);
    void setInfo(const QString& title, const QString& text);
    QString text() const { return text_; }
    /// The open popover, or null.
    QFrame* popover() const { return popover_; }

private:
    void toggle();

    QString text_;
    QPointer<QFrame> popover_;
};

} // namespace murmelo::ui
