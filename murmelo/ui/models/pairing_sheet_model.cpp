/*
 * Builds the pairing sheet's payload and QR code from the receiver's current pairing on every
 * call, and keeps the outcome of the last export in status_. presented is meant for each time the
 * sheet appears: it tells the receiver the code was shown and clears an old status line. changed
 * fires on a new pairing and whenever status_ changes.
 */
#include "ui/models/pairing_sheet_model.h"

#include "harbor/files.h"
#include "harbor/json.h"

namespace murmelo::ui {

PairingSheetModel::PairingSheetModel(Receiver& receiver, QObject* parent) : QObject(parent), receiver_(receiver) {
    // A reset while the sheet is open shows the new code at once.
    connect(&receiver_, &Receiver::pairingChanged, this, [this] { Q_EMIT changed(); });
}

QString PairingSheetModel::instructions() {
    return QStringLiteral("Scan this code with Murmelo on your phone. Your watch pairs through the phone.");
}

QString PairingSheetModel::warning() {
    return QStringLiteral("Anyone with this code can send text to this computer. Don't share it.");
}

std::optional<QByteArray> PairingSheetModel::payload() const {
    const auto& pairing = receiver_.pairing();
    if (!pairing)
        return std::nullopt;
    // A pairing that fails to encode is treated like no pairing: no payload, no code, and a failed
    // export.
    auto json = harbor::encodeJSON(*pairing);
    if (!json)
        return std::nullopt;
    return QByteArray::fromStdString(*json);
}

std::optional<QRCode> PairingSheetModel::code() const {
    auto bytes = payload();
    if (!bytes)
        return std::nullopt;
    // The code is built from payload, so the QR code and an exported file carry the same bytes.
    return encodeQRCode(*bytes);
}

void PairingSheetModel::presented() {
    // The code on show carries the current relay.
    receiver_.pairingCodeShown();
    // changed is emitted only when a status line actually disappears.
    if (status_.isEmpty())
        return;
    status_.clear();
    Q_EMIT changed();
}

void PairingSheetModel::exportTo(const std::filesystem::path& file) {
    if (!receiver_.pairing())
        return;
    auto bytes = payload();
    // A payload failure and a failed write both end in the same message. The file mode 0600 lets
    // only the owner read and write it.
    bool saved = bytes && harbor::files::replace(file, harbor::asBytes(bytes->toStdString()), 0600,
                                                 harbor::files::Durability::atomic)
                              .ok();
    status_ = saved ? QStringLiteral("Saved. Move it to your device, then delete it.")
                    : QStringLiteral("Couldn't save the file");
    Q_EMIT changed();
}

} // namespace murmelo::ui
