/*
 * Describes the tray menu from the receiver's current state and turns a chosen command into a
 * receiver call or an application callback. The constructor folds six receiver and delivery
 * signals into the one `changed` signal, after which the view asks entries() again. entries()
 * reads the live state on each call and keeps no copy. trigger sends the first three commands to
 * the receiver and runs the Actions callbacks for the other three.
 */
#include "ui/models/tray_menu_model.h"

namespace murmelo::ui {

TrayMenuModel::TrayMenuModel(Receiver& receiver, Actions actions, QObject* parent)
    : QObject(parent), receiver_(receiver), actions_(std::move(actions)) {
    // Every source signal collapses into `changed` with no arguments, so the view rebuilds the
    // whole menu whatever changed.
    auto notify = [this] { Q_EMIT changed(); };
    connect(&receiver_, &Receiver::localChanged, this, notify);
    connect(&receiver_, &Receiver::awakeChanged, this, notify);
    connect(&receiver_, &Receiver::cloudChanged, this, notify);
    connect(&receiver_, &Receiver::cloudEnabledChanged, this, notify);
    connect(receiver_.delivery(), &Delivery::lastDeliveryChanged, this, notify);
    connect(receiver_.delivery(), &Delivery::pasteIntoActiveAppChanged, this, notify);
}

QList<TrayMenuModel::Entry> TrayMenuModel::entries() const {
    QList<Entry> entries;
    // The status summary is always first. The last-delivery line follows only when there is one,
    // so the menu has nine or ten entries.
    entries.append(Entry::line(receiver_.statusSummary().text));
    if (const auto& last = receiver_.delivery()->lastDelivery())
        entries.append(Entry::line(*last));
    entries.append(Entry::separator());
    entries.append(Entry::action(QStringLiteral("Ask Device to Start Dictation"), Command::askWatch,
                                 QStringLiteral("Ctrl+Alt+Super+D")));
    entries.append(Entry::check(QStringLiteral("Paste into Active App"), Command::togglePaste,
                                receiver_.delivery()->pasteIntoActiveApp()));
    entries.append(Entry::check(QStringLiteral("Cloud Backup"), Command::toggleCloud, receiver_.cloudEnabled()));
    entries.append(Entry::separator());
    entries.append(Entry::action(QStringLiteral("Open Murmelo"), Command::openWindow));
    entries.append(Entry::action(QStringLiteral("Settings"), Command::openSettings, QStringLiteral("Ctrl+,")));
    entries.append(Entry::action(QStringLiteral("Quit"), Command::quit, QStringLiteral("Ctrl+Q")));
    return entries;
}

void TrayMenuModel::trigger(Command command) {
    // An unset std::function in Actions is skipped, so its entry does nothing instead of throwing
    // std::bad_function_call.
    auto run = [](const std::function<void()>& action) {
        if (action)
            action();
    };
    switch (command) {
    case Command::askWatch:
        receiver_.askWatchToDictate();
        break;
    case Command::togglePaste:
        // Each toggle writes the opposite of the current value. The check mark follows once the
        // matching change signal makes `changed` fire.
        receiver_.delivery()->setPasteIntoActiveApp(!receiver_.delivery()->pasteIntoActiveApp());
        break;
    case Command::toggleCloud:
        receiver_.setCloudEnabled(!receiver_.cloudEnabled());
        break;
    case Command::openWindow:
        run(actions_.openWindow);
        break;
    case Command::openSettings:
        run(actions_.openSettings);
        break;
    case Command::quit:
        run(actions_.quit);
        break;
    }
}

QString TrayMenuModel::iconName() const {
    return receiver_.local().isFailed() ? QStringLiteral("murmelo-watch-slash") : QStringLiteral("murmelo-watch");
}

QString TrayMenuModel::toolTip() const {
    return QStringLiteral("Murmelo \u00b7 ") + receiver_.statusSummary().text;
}

} // namespace murmelo::ui
