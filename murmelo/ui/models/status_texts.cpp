/*
 * Turns the receiver's local, cloud and paste state into StatusRow values, each holding a title, a
 * value text, a Health dot and an optional info text. Each row builder picks the health from the
 * state's kind and takes its value from the matching status-text function, so one rule decides
 * both the words and the colour. relativeTime writes an elapsed span as words, and shortcutText
 * and unavailableLine choose between fixed texts or nothing. No function keeps state: every result
 * depends only on its arguments.
 */
#include "ui/models/status_texts.h"

#include "ferry/url.h"

#include <chrono>

namespace murmelo::ui {

QString localInfoText() {
    return QStringLiteral("Your phone or watch talks straight to this computer over the Wi\u2011Fi you're on. It's "
                          "the fastest way and nothing goes over the internet. Guest and public Wi\u2011Fi often "
                          "block devices from seeing each other, even with a password.");
}

QString cloudInfoText() {
    return QStringLiteral("When local Wi\u2011Fi can't reach this computer, the text travels encrypted through your "
                          "cloud relay. Only your devices can read it.");
}

QString localStatusText(const LocalState& local, const std::optional<ferry::Pairing>& pairing,
                        const QString& networkSummary) {
    // A failed listener shows its own text as the value. Only listening breaks out of the switch
    // to build the host line below.
    switch (local.kind) {
    case LocalState::Kind::starting:
        return QStringLiteral("Starting\u2026");
    case LocalState::Kind::paused:
        return QStringLiteral("Paused while asleep");
    case LocalState::Kind::failed:
        return local.text;
    case LocalState::Kind::listening:
        break;
    }
    // The host stays empty when there is no pairing or its localURL does not parse, which gives
    // "Listening ·  · " followed by the network summary, with nothing in the middle.
    QString host;
    if (pairing) {
        if (auto parts = ferry::parseURL(pairing->localURL))
            host = QString::fromStdString(parts->host);
    }
    return QStringLiteral("Listening \u00b7 ") + host + QStringLiteral(" \u00b7 ") + networkSummary;
}

StatusRow localRow(const LocalState& local, const std::optional<ferry::Pairing>& pairing,
                   const QString& networkSummary) {
    // Listening is good, failed and paused are bad, and starting keeps the grey unknown dot.
    Health health = Health::unknown;
    if (local.kind == LocalState::Kind::listening)
        health = Health::good;
    else if (local.kind == LocalState::Kind::failed || local.kind == LocalState::Kind::paused)
        health = Health::bad;
    return {QStringLiteral("Local Wi\u2011Fi"), localStatusText(local, pairing, networkSummary), health,
            localInfoText()};
}

QString cloudStatusText(const CloudState& cloud, bool cloudEnabled) {
    switch (cloud.kind) {
    // An off link reads "Starting…" while the switch is on and "Off" only while it is off.
    case CloudState::Kind::off:
        return cloudEnabled ? QStringLiteral("Starting\u2026") : QStringLiteral("Off");
    case CloudState::Kind::connecting:
        return QStringLiteral("Connecting\u2026");
    case CloudState::Kind::connected:
        return QStringLiteral("Connected \u00b7 idle, uses no resources until needed");
    case CloudState::Kind::replaced:
        return QStringLiteral("Another computer uses this pairing");
    case CloudState::Kind::waiting:
        return QStringLiteral("Not connected \u00b7 ") + cloud.text;
    }
    // Reached only for a kind value outside the enumerators: the value is then empty.
    return {};
}

QString relayGuideInfoText() {
    return QStringLiteral("When local Wi\u2011Fi can't reach this computer, the text can travel encrypted through a "
                          "cloud relay of your own. Only your devices can read it. Run murmelo-relay on a server "
                          "(the relay guide is docs/relay.md in Murmelo's source, or \"man murmelo-relay\"), then "
                          "enter its https address as \"Relay address\" in Settings.");
}

StatusRow cloudRow(const CloudState& cloud, bool cloudEnabled, bool relaySet) {
    // Not set up is not a fault: grey like a switch that is off, with the way to set it up behind the button.
    if (!relaySet && cloudEnabled)
        return {QStringLiteral("Cloud backup"), QStringLiteral("Not set up \u00b7 add your relay in Settings"),
                Health::unknown, relayGuideInfoText()};
    // Connected is good whether or not the switch is on. Any other kind is bad while enabled and
    // unknown while disabled. For example, connecting with the switch on gives an orange dot. A
    // missing relay with the switch off is not caught above, so it falls through to this rule.
    Health health = cloud.kind == CloudState::Kind::connected ? Health::good
                    : cloudEnabled                            ? Health::bad
                                                              : Health::unknown;
    return {QStringLiteral("Cloud backup"), cloudStatusText(cloud, cloudEnabled), health, cloudInfoText()};
}

StatusRow pasteRow(bool pasteIntoActiveApp, bool pasteAllowed) {
    // None of the three paste rows carries an info text, so they show no info button.
    if (!pasteIntoActiveApp)
        return {QStringLiteral("When text arrives"), QStringLiteral("Copy to clipboard"), Health::good, std::nullopt};
    if (pasteAllowed)
        return {QStringLiteral("When text arrives"), QStringLiteral("Copy and paste into the active app"), Health::good,
                std::nullopt};
    return {QStringLiteral("When text arrives"), QStringLiteral("Paste needs permission \u00b7 see Settings"),
            Health::bad, std::nullopt};
}

StatusRow pastePermissionRow(bool pasteAllowed) {
    return {QStringLiteral("Permission to paste"),
            pasteAllowed ? QStringLiteral("Allowed")
                         : QStringLiteral("Not allowed yet \u00b7 allow it when your desktop asks"),
            pasteAllowed ? Health::good : Health::bad,
            QStringLiteral("On Wayland, your desktop asks once whether Murmelo may press Ctrl+V for you. If you "
                           "declined, turn pasting off and on again to be asked again. On X11 no permission is "
                           "needed.")};
}

QString shortcutText(bool hotkeyAvailable) {
    return hotkeyAvailable ? QStringLiteral("Ctrl+Alt+Super+D") : QStringLiteral("Shortcut taken");
}

std::optional<QString> unavailableLine(bool needed, const QString& reason) {
    // An empty reason hides the line even while it is needed.
    if (!needed || reason.isEmpty())
        return std::nullopt;
    return reason;
}

QString relativeTime(harbor::Clock::time_point date, harbor::Clock::time_point now) {
    using namespace std::chrono;
    // Seconds are truncated toward zero, so anything under one second, and any date later than
    // `now`, reads "now".
    auto seconds = duration_cast<std::chrono::seconds>(now - date).count();
    if (seconds < 1)
        return QStringLiteral("now");
    // A count of exactly one uses the `one` phrase whole, for example "yesterday". Any other count
    // builds "N many ago": 150 s gives 150/60 = 2, which reads "2 minutes ago".
    auto counted = [](long long n, const char* one, const char* many) {
        return n == 1 ? QString::fromLatin1(one)
                      : QString::number(n) + QLatin1Char(' ') + QString::fromLatin1(many) + QStringLiteral(" ago");
    };
    // Months are a flat 30 days and years 365. 40 days gives 40/30 = 1, which reads "last month".
    // 29 days stays under a month and gives 29/7 = 4, which reads "4 weeks ago".
    constexpr long long minute = 60, hour = 3600, day = 86400, week = 7 * day, month = 30 * day, year = 365 * day;
    if (seconds < minute)
        return counted(seconds, "1 second ago", "seconds");
    if (seconds < hour)
        return counted(seconds / minute, "1 minute ago", "minutes");
    if (seconds < day)
        return counted(seconds / hour, "1 hour ago", "hours");
    if (seconds < week)
        return counted(seconds / day, "yesterday", "days");
    if (seconds < month)
        return counted(seconds / week, "last week", "weeks");
    if (seconds < year)
        return counted(seconds / month, "last month", "months");
    return counted(seconds / year, "last year", "years");
}

} // namespace murmelo::ui
