#include "ui/views/tray_icon.h"

#include "ui/views/icons.h"

namespace murmelo::ui {

TrayIcon::TrayIcon(TrayMenuModel& model, QObject* parent) : QObject(parent), model_(model) {
    icon_.setContextMenu(&menu_);
    // Rebuilt afterwards, never inside the change: a change is often an action of this very menu being
    // triggered, and clearing the menu there would delete the action while it still runs. A burst of changes
    // shares one rebuild.
    connect(&model_, &TrayMenuModel::changed, this, [this] {
        if (rebuildPending_)
            return;
        rebuildPending_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                rebuildPending_ = false;
                rebuild();
            },
            Qt::QueuedConnection);
    });
    rebuild();
}

void TrayIcon::setShown(bool shown) {
    icon_.setVisible(shown);
}

void TrayIcon::rebuild() {
    QString name = model_.iconName();
    // The theme's first (ours are installed into it under these names, and a theme may redraw them for its
    // panel), then the built-in ones in a grey that reads on light and dark panels alike.
    Symbol symbol = name == QStringLiteral("murmelo-watch-slash") ? Symbol::watchSlash : Symbol::watch;
    QIcon icon = QIcon::fromTheme(name, symbolIcon(symbol, QColor(0x88, 0x88, 0x88)));
    icon_.setIcon(icon);
    icon_.setToolTip(model_.toolTip());
    menu_.clear();
    for (const TrayMenuModel::Entry& entry : model_.entries()) {
        switch (entry.kind) {
        case TrayMenuModel::Entry::Kind::separator:
            menu_.addSeparator();
            break;
        case TrayMenuModel::Entry::Kind::text: {
            QAction* line = menu_.addAction(entry.title);
            line->setEnabled(false);
            break;
        }
        case TrayMenuModel::Entry::Kind::command: {
            QAction* action = menu_.addAction(entry.title);
            action->setCheckable(entry.checkable);
            action->setChecked(entry.checked);
            // Qt spells the Super key "Meta", so a chord with it is written out after the tab, where a menu shows
            // its shortcuts; the global shortcut, not this menu, takes that chord anyway.
            if (entry.shortcut.contains(QStringLiteral("Super")))
                action->setText(entry.title + QLatin1Char('\t') + entry.shortcut);
            else if (!entry.shortcut.isEmpty())
                action->setShortcut(QKeySequence::fromString(entry.shortcut, QKeySequence::PortableText));
            TrayMenuModel::Command command = *entry.command;
            connect(action, &QAction::triggered, this, [this, command] { model_.trigger(command); });
            break;
        }
        }
    }
}

} // namespace murmelo::ui
