#pragma once

#include "ui/models/status_texts.h"

#include <QWidget>

class QLabel;

namespace murmelo::ui {

class InfoButton;

/// One status line: a coloured dot, the title with an info button when the row explains itself, and below it the
/// value in a smaller, quieter font.
class StatusRowWidget : public QWidget {
    Q_OBJECT

public:
    explicit StatusRowWidget(QWidget* parent = nullptr);
    void setRow(const StatusRow& row);
    const StatusRow& row() const { return row_; }

private:
    class Dot;
    StatusRow row_;
    Dot* dot_;
    QLabel* title_;
    QLabel* value_;
    InfoButton* info_;
};

/// The dot's colour for a health: green, orange, or the window text at half strength while unknown.
QColor healthColour(Health health, const QPalette& palette);

} // namespace murmelo::ui
