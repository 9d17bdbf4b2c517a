#pragma once

// The desktop's pairing: kept in the secure store, rebuilt from this machine's current names and the relay URL
// each time it is loaded, so that a renamed machine or a moved relay updates it while the key stays.

#include "activity/activity_log.h"
#include "ferry/pairing.h"
#include "harbor/result.h"
#include "harbor/secure_store.h"
#include "platform/host_names.h"

#include <QString>
#include <filesystem>
#include <string_view>

namespace murmelo {

class PairingStore {
public:
    /// The secure-store service under which the pairing is kept.
    static constexpr std::string_view service = "com.brenik.voxrelay.mac.pairing.v3";
    static constexpr quint16 localPort = 8765;

    /// `hostNames` must outlive the store.
    PairingStore(harbor::SecureStore secureStore, HostNames& hostNames, QString cloudURL);

    /// Version 3 with `key`, the computer's name (else "Computer"), "http://<local host name, else
    /// computer>.local:8765" and the relay URL.
    ferry::Pairing current(harbor::Bytes key) const;

    /// The stored pairing brought up to date (written back only when it changed), or a new one with a fresh key,
    /// stored, with the event "Created a new pairing code". Errors, each naming the file: the store's, an item
    /// that is not a pairing, or a pairing whose key is not 32 bytes.
    /// `relayMoved`, when given, is set to whether a stored pairing named another relay than the current one.
    harbor::Result<ferry::Pairing, QString> load(ActivityLog& log, bool* relayMoved = nullptr);

    /// The pairing exactly as stored, or nothing when none is. Errors as for load().
    harbor::Result<std::optional<ferry::Pairing>, QString> stored() const;

    /// Errors: the pairing cannot be written as JSON, or the store refused it.
    harbor::Result<void, QString> store(const ferry::Pairing& pairing);

    /// The relay URL that current() writes from now on.
    void setCloudURL(QString cloudURL) { cloudURL_ = std::move(cloudURL); }

    const harbor::SecureStore& secureStore() const { return secureStore_; }
    /// The file that holds the pairing, named in errors.
    std::filesystem::path file() const;

private:
    harbor::SecureStore secureStore_;
    HostNames& hostNames_;
    QString cloudURL_;
};

} // namespace murmelo
