#pragma once

// The two palettes the views are judged in: the light one Qt's own style draws with, and a dark one with the
// colours of the common dark desktop themes (a slate window, darker rows, near-white text). Used by the tests and
// by murmelo-screenshots.

#include <QApplication>
#include <QPalette>
#include <QStyle>

namespace murmelo::ui {

inline QPalette lightPalette() {
    return QApplication::style()->standardPalette();
}

inline QPalette darkPalette() {
    QPalette palette(QColor(0x31, 0x36, 0x3b));
    auto set = [&](QPalette::ColorRole role, QColor colour) {
        palette.setColor(QPalette::Active, role, colour);
        palette.setColor(QPalette::Inactive, role, colour);
    };
    set(QPalette::Window, QColor(0x31, 0x36, 0x3b));
    set(QPalette::WindowText, QColor(0xef, 0xf0, 0xf1));
    set(QPalette::Base, QColor(0x23, 0x26, 0x29));
    set(QPalette::AlternateBase, QColor(0x2a, 0x2e, 0x32));
    set(QPalette::Text, QColor(0xef, 0xf0, 0xf1));
    set(QPalette::Button, QColor(0x3b, 0x40, 0x45));
    set(QPalette::ButtonText, QColor(0xef, 0xf0, 0xf1));
    set(QPalette::BrightText, QColor(0xff, 0xff, 0xff));
    set(QPalette::ToolTipBase, QColor(0x31, 0x36, 0x3b));
    set(QPalette::ToolTipText, QColor(0xef, 0xf0, 0xf1));
    set(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    set(QPalette::HighlightedText, QColor(0xfc, 0xfc, 0xfc));
    set(QPalette::Link, QColor(0x1d, 0x99, 0xf3));
    QColor placeholder(0xef, 0xf0, 0xf1);
    placeholder.setAlpha(128);
    set(QPalette::PlaceholderText, placeholder);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x7f, 0x83, 0x87));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x7f, 0x83, 0x87));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x7f, 0x83, 0x87));
    return palette;
}

} // namespace murmelo::ui
