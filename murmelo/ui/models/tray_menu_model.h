#pragma once

// The tray icon's menu as data, top to bottom: the status lines, then the commands. The view builds a QMenu from
// `entries()` whenever `changed` fires and sends the chosen command back through `trigger`.

#include "engine/receiver.h"

#include <QList>
#include <QObject>
#include <QString>
#include <functional>

namespace murmelo::ui {

class TrayMenuModel : public QObject {
    Q_OBJECT

public:
    enum class Command { askWatch, togglePaste, toggleCloud, openWindow, openSettings, quit };

    struct Entry {
        enum class Kind { text, separator, command };
        Kind kind = Kind::text;
        QString title;
        std::optional<Command> command;
        bool checkable = false;
        bool checked = false;
        /// As the texts name the keys ("Ctrl+Q", "Ctrl+Alt+Super+D"); empty for none. The ask-the-device chord is
        /// only shown: the global shortcut, not this menu, takes it.
        QString shortcut;

        static Entry line(QString title) { return {Kind::text, std::move(title), std::nullopt, false, false, {}}; }
        static Entry separator() { return {Kind::separator, {}, std::nullopt, false, false, {}}; }
        static Entry action(QString title, Command command, QString shortcut = {}) {
            return {Kind::command, std::move(title), command, false, false, std::move(shortcut)};
        }
        static Entry check(QString title, Command command, bool checked) {
            return {Kind::command, std::move(title), command, true, checked, {}};
        }
        bool operator==(const Entry&) const = default;
    };

    /// `openWindow`, `openSettings` and `quit` belong to the application, which passes them in.
    struct Actions {
        std::function<void()> openWindow;
        std::function<void()> openSettings;
        std::function<void()> quit;
    };

    TrayMenuModel(Receiver& receiver, Actions actions, QObject* parent = nullptr);

    QList<Entry> entries() const;
    void trigger(Command command);

    /// The tray icon's name in the icon theme: the watch, or the watch struck through while the local listener
    /// has failed.
    QString iconName() const;
    QString toolTip() const;

Q_SIGNALS:
    void changed();

private:
    Receiver& receiver_;
    Actions actions_;
};

} // namespace murmelo::ui
