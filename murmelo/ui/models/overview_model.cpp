/*
 * Turns the receiver's state into the Overview section's texts and rows. Every getter reads the
 * receiver, its network status or its delivery at call time and caches nothing. The constructor
 * funnels every signal that can change these texts into the single changed signal, so the view
 * rebuilds from the getters. A 30-second timer also fires changed while there are senders, because
 * their relative times age. The clock is injected and read only by devices to age the senders'
 * dates.
 */
#include "ui/models/overview_model.h"

namespace murmelo::ui {

OverviewModel::OverviewModel(Receiver& receiver, ClockFunction clock, QObject* parent)
    : QObject(parent), receiver_(receiver), clock_(std::move(clock)) {
    // One shared lambda serves every connection: the view is not told which part changed and
    // rereads everything.
    auto notify = [this] { Q_EMIT changed(); };
    connect(&receiver_, &Receiver::pairingChanged, this, notify);
    connect(&receiver_, &Receiver::localChanged, this, notify);
    connect(&receiver_, &Receiver::awakeChanged, this, notify);
    connect(&receiver_, &Receiver::cloudEnabledChanged, this, notify);
    connect(&receiver_, &Receiver::cloudChanged, this, notify);
    connect(&receiver_, &Receiver::relayChanged, this, notify);
    connect(&receiver_, &Receiver::requestStatusChanged, this, notify);
    connect(&receiver_, &Receiver::hotkeyAvailableChanged, this, notify);
    connect(&receiver_.network(), &NetworkStatus::summaryChanged, this, notify);
    Delivery* delivery = receiver_.delivery();
    connect(delivery, &Delivery::pasteIntoActiveAppChanged, this, notify);
    connect(delivery, &Delivery::accessibilityAllowedChanged, this, notify);
    connect(delivery, &Delivery::pasteUnavailableReasonChanged, this, notify);
    connect(delivery, &Delivery::sendersChanged, this, notify);
    connect(delivery, &Delivery::lastDeliveryChanged, this, notify);
    // "2 minutes ago" becomes "3 minutes ago" without anything happening.
    ageTimer_.setInterval(std::chrono::seconds(30));
    connect(&ageTimer_, &QTimer::timeout, this, [this] {
        // With no senders, no relative time is on show, so the tick emits nothing and causes no
        // redraw.
        if (!receiver_.delivery()->senders().isEmpty())
            Q_EMIT changed();
    });
    ageTimer_.start();
}

QString OverviewModel::headline() const {
    return receiver_.statusSummary().text;
}

bool OverviewModel::good() const {
    return receiver_.statusSummary().good;
}

QString OverviewModel::detail() const {
    const auto& last = receiver_.delivery()->lastDelivery();
    // Until a delivery has been recorded the optional is empty, and the hint is shown instead.
    return last ? *last : QStringLiteral("Dictate on your phone or watch. The text lands here.");
}

QList<StatusRow> OverviewModel::receivingRows() const {
    const Delivery& delivery = *receiver_.delivery();
    return {localRow(receiver_.local(), receiver_.pairing(), receiver_.network().summary()),
            cloudRow(receiver_.cloud(), receiver_.cloudEnabled(), receiver_.relay().isSet()),
            pasteRow(delivery.pasteIntoActiveApp(), delivery.accessibilityAllowed())};
}

std::optional<QString> OverviewModel::pasteUnavailableReason() const {
    const Delivery& delivery = *receiver_.delivery();
    // The reason applies only while pasting is switched on but accessibility is not allowed; that
    // condition goes to unavailableLine along with the backend's text.
    return unavailableLine(delivery.pasteIntoActiveApp() && !delivery.accessibilityAllowed(),
                           delivery.pasteUnavailableReason());
}

std::optional<QString> OverviewModel::shortcutUnavailableReason() const {
    return unavailableLine(!receiver_.hotkeyAvailable(), receiver_.hotkeyUnavailableReason());
}

std::optional<QString> OverviewModel::relayNotice() const {
    if (!receiver_.devicesNeedNewCode())
        return std::nullopt;
    return QStringLiteral("Devices use the old relay until they scan the new code");
}

QList<OverviewModel::Device> OverviewModel::devices() const {
    QList<Device> result;
    // The clock is read once, so every device in one call is aged against the same moment.
    harbor::Clock::time_point now = clock_();
    for (const Sender& sender : receiver_.delivery()->senders())
        result.append({sender.name, sender.route + QStringLiteral(" \u00b7 ") + relativeTime(sender.date, now)});
    return result;
}

QString OverviewModel::noDevicesText() {
    return QStringLiteral("No dictation received since the app started");
}

QString OverviewModel::shortcutText() const {
    return ui::shortcutText(receiver_.hotkeyAvailable());
}

QString OverviewModel::requestStatus() const {
    return receiver_.requestStatus();
}

void OverviewModel::askWatchToDictate() {
    receiver_.askWatchToDictate();
}

} // namespace murmelo::ui
