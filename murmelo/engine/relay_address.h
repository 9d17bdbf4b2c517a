#pragma once

// Which relay this desktop uses: the address the user stored in the settings, or one given for a single run
// (MURMELO_CLOUD_URL, read by the program, never here), or one the packager built in. With none, nothing goes to
// any relay, and the pairing carries a placeholder that can never be reached.

#include "harbor/result.h"

#include <QSettings>
#include <QString>
#include <optional>

namespace murmelo {

/// The settings key of the stored relay address.
inline constexpr const char* cloudURLKey = "cloudURL";

/// What a pairing carries while no relay is set: devices need some https address there to accept the pairing,
/// and a name under ".invalid" never resolves (RFC 6761), so a device fails at once on the cloud road and goes
/// on sending on the local network.
inline constexpr const char* placeholderCloudURL = "https://relay.murmelo.invalid/";

struct RelayAddress {
    enum class Source {
        notSet,   ///< no relay: nothing connects
        setting,  ///< stored in the settings by the user
        override, ///< given for this run only; the setting is left as it is
        builtIn,  ///< built into the program by its packager
    };
    Source source = Source::notSet;
    /// Empty when not set.
    QString url;

    bool isSet() const { return source != Source::notSet; }
    /// The pairing's cloudURL: the address, or the placeholder.
    QString pairingURL() const { return isSet() ? url : QString::fromLatin1(placeholderCloudURL); }

    bool operator==(const RelayAddress&) const = default;
};

/// Where the relay address may come from besides the settings; both must keep the rules when given.
struct RelaySources {
    /// For this run, whatever the settings say.
    std::optional<QString> override;
    /// Used when neither the override nor the settings name one. An address under ".invalid" counts as none.
    std::optional<QString> builtIn;
};

/// The first rule `url` breaks as a relay address (the pairing's: https, a host, no user part), or nothing.
std::optional<QString> relayAddressProblem(const QString& url);

/// The address stored in `settings`, as stored, or nothing when none is.
std::optional<QString> storedRelayAddress(const QSettings& settings);

/// The relay in force: the override, else a stored address that keeps the rules, else the built-in one unless
/// it is a placeholder, else none.
RelayAddress relayAddressInForce(const QSettings& settings, const RelaySources& sources);

/// Checks `url` (surrounding white space dropped) and stores it under "cloudURL", written to disk at once so that
/// a running receiver reads it. Returns what was stored. Errors: the rule the address breaks (nothing is
/// written), or that the settings file could not be written.
harbor::Result<QString, QString> storeRelayAddress(QSettings& settings, const QString& url);

/// Removes the stored address. Errors: the settings file could not be written.
harbor::Result<void, QString> clearRelayAddress(QSettings& settings);

} // namespace murmelo
