#pragma once

// The status lines the window, the settings and the tray show about the receiver: what each reads and whether it
// is good, bad or not known yet. Pure functions of the engine's state, so every rule is tested without a window.

#include "engine/cloud_link.h"
#include "engine/local_state.h"
#include "ferry/pairing.h"
#include "harbor/time.h"

#include <QString>
#include <optional>

namespace murmelo::ui {

/// The dot beside a status row: green, orange, or a faint grey while it is not known.
enum class Health { good, bad, unknown };

struct StatusRow {
    QString title;
    QString value;
    Health health = Health::unknown;
    /// What the info button beside the title explains; no button when absent.
    std::optional<QString> info;

    bool operator==(const StatusRow&) const = default;
};

/// Why local Wi‑Fi and the cloud matter, shown behind the rows' info buttons (and the cloud switch's).
QString localInfoText();
QString cloudInfoText();

/// "Starting…", "Listening · HOST · NETWORK", "Paused while asleep", or the failure's own text.
QString localStatusText(const LocalState& local, const std::optional<ferry::Pairing>& pairing,
                        const QString& networkSummary);
StatusRow localRow(const LocalState& local, const std::optional<ferry::Pairing>& pairing,
                   const QString& networkSummary);

/// "Starting…" or "Off" (by the setting), "Connecting…", "Connected · idle, …", "Another computer uses this pairing",
/// "Not connected · Reconnecting in N s".
QString cloudStatusText(const CloudState& cloud, bool cloudEnabled);
/// Without a relay (and the switch on): "Not set up · add your relay in Settings", grey, and the info button
/// points to the relay guide.
StatusRow cloudRow(const CloudState& cloud, bool cloudEnabled, bool relaySet);
/// What the "Cloud backup" row's info button explains while no relay is set: how to get one.
QString relayGuideInfoText();

/// "When text arrives": copy only, copy and paste, or paste waiting for its permission.
StatusRow pasteRow(bool pasteIntoActiveApp, bool pasteAllowed);
/// The settings' "Permission to paste" row, shown while pasting is on.
StatusRow pastePermissionRow(bool pasteAllowed);

/// Beside "Ask device to start dictation": the chord, or that another application holds it.
QString shortcutText(bool hotkeyAvailable);

/// The one line that says why something the user needs is unavailable: shown only while it is `needed` and the
/// desktop's backend gave a `reason`.
std::optional<QString> unavailableLine(bool needed, const QString& reason);

/// How long ago `date` was, written out: "now", "2 minutes ago", "yesterday", "last week", "3 months ago".
QString relativeTime(harbor::Clock::time_point date, harbor::Clock::time_point now);

} // namespace murmelo::ui
