/*
 * Keeps the desktop's pairing as JSON in the secure store under one service name. current() builds
 * a pairing around a given key from the host names, the local port and the relay URL. stored()
 * reads and decodes the item and refuses keys of the wrong size. load() joins the two: it keeps a
 * stored key while rebuilding everything else, or generates, stores and logs a fresh pairing when
 * none is stored. Every read or write error names the store's file.
 */
#include "engine/pairing_store.h"

namespace murmelo {

PairingStore::PairingStore(harbor::SecureStore secureStore, HostNames& hostNames, QString cloudURL)
    : secureStore_(std::move(secureStore)), hostNames_(hostNames), cloudURL_(std::move(cloudURL)) {}

ferry::Pairing PairingStore::current(harbor::Bytes key) const {
    // Missing names fall back to fixed defaults, so current() always yields a pairing whatever the
    // host reports.
    QString macName = hostNames_.computerName().value_or(QStringLiteral("Computer"));
    QString host = hostNames_.localHostName().value_or(QStringLiteral("computer"));
    QString localURL = QStringLiteral("http://") + host + QStringLiteral(".local:") + QString::number(localPort);
    return ferry::Pairing(macName.toStdString(), localURL.toStdString(), cloudURL_.toStdString(), std::move(key));
}

harbor::Result<void, QString> PairingStore::store(const ferry::Pairing& pairing) {
    auto text = harbor::encodeJSON(pairing);
    if (!text)
        return harbor::fail(QString::fromStdString(text.error().detail));
    if (auto written = secureStore_.write(harbor::asBytes(*text), service); !written)
        return harbor::fail(QStringLiteral("Cannot write the pairing to ") + QString::fromStdString(file().string()) +
                            QStringLiteral(": ") + QString::fromStdString(harbor::describe(written.error())));
    return {};
}

std::filesystem::path PairingStore::file() const {
    return secureStore_.folder() / harbor::SecureStore::fileName(service);
}

harbor::Result<std::optional<ferry::Pairing>, QString> PairingStore::stored() const {
    QString where = QString::fromStdString(file().string());
    auto stored = secureStore_.read(service);
    if (!stored)
        return harbor::fail(QStringLiteral("Cannot read the pairing in ") + where + QStringLiteral(": ") +
                            QString::fromStdString(harbor::describe(stored.error())));
    // An empty store is success with no pairing rather than an error; load() then creates a new
    // one.
    if (!*stored)
        return std::optional<ferry::Pairing>();
    auto decoded = harbor::decodeJSON<ferry::Pairing>(harbor::asText(**stored));
    if (!decoded)
        return harbor::fail(QStringLiteral("The pairing in ") + where + QStringLiteral(" cannot be read: ") +
                            QString::fromStdString(decoded.error().detail));
    // Such a key opens no device's request, and exporting it would hand devices a pairing that never works.
    if (decoded->key.size() != ferry::Pairing::keySize)
        return harbor::fail(QStringLiteral("The pairing in ") + where + QStringLiteral(" has a key of ") +
                            QString::number(decoded->key.size()) +
                            QStringLiteral(" bytes instead of 32; \"murmelo pairing reset\" makes a new one"));
    return std::optional<ferry::Pairing>(std::move(decoded).value());
}

harbor::Result<ferry::Pairing, QString> PairingStore::load(ActivityLog& log, bool* relayMoved) {
    auto stored = this->stored();
    if (!stored)
        return harbor::fail(stored.error());
    if (const std::optional<ferry::Pairing>& decoded = *stored) {
        ferry::Pairing updated = current(decoded->key);
        // Only the relay URLs are compared, and the flag is left untouched on the path where
        // nothing was stored and a new pairing is created.
        if (relayMoved)
            *relayMoved = updated.cloudURL != decoded->cloudURL;
        if (!(updated == *decoded)) {
            // A failed write makes the whole load fail; the rebuilt pairing is then not returned
            // to the caller.
            if (auto written = store(updated); !written)
                return harbor::fail(written.error());
        }
        return updated;
    }
    ferry::Pairing created = current(ferry::Pairing::generateKey());
    if (auto written = store(created); !written)
        return harbor::fail(written.error());
    // Logged only after the store succeeded, so a failed first write leaves no such event behind.
    log.add(ActivityEvent::Level::success, QStringLiteral("Created a new pairing code"));
    return created;
}

} // namespace murmelo
