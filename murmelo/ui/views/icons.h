#pragma once

// The project's icon set: one consistent line style, shipped as SVG with the program (data/icons). Generic
// actions take the desktop's icon theme first, where a freedesktop name fits, so that Copy looks like Copy
// everywhere on that desktop; the sidebar, the status symbols and the Watch are always ours, because a sidebar
// of mixed styles looks broken and a status symbol's colour is its meaning.

#include <QColor>
#include <QIcon>
#include <QPalette>

namespace murmelo::ui {

enum class Symbol {
    app,
    watch,
    watchSlash,
    watchWaves,
    note,
    activity,
    settings,
    qrcode,
    info,
    copy,
    trash,
    tray,
    clock,
    checkCircle,
    exclamationCircle,
    folder,
    folderFill,
    tag,
    organize,
    newNote,
    checkmark,
    statusInfo,
    statusSuccess,
    statusWarning,
    statusFailure,
};

/// The icon for `symbol`: the theme's where a freedesktop name fits, otherwise ours. Our line icons are drawn
/// in the palette's text colour at paint time, so they follow a dark theme, a selected row and a disabled
/// button.
QIcon symbolIcon(Symbol symbol);
/// Ours, never the theme's, drawn in `colour` whatever the palette says (a folder in its colour, the tray).
QIcon symbolIcon(Symbol symbol, const QColor& colour);
/// The resource path of our SVG for `symbol` (":/icons/NAME.svg").
QString symbolResource(Symbol symbol);

} // namespace murmelo::ui
