#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace murmelo {

/// `text` as a QR code (error correction level M) drawn for a terminal with dark background: two module rows per
/// line in half-block characters, light modules and the 4-module quiet zone drawn, dark ones left blank. Nothing
/// when the text does not fit in a QR code.
std::optional<QString> terminalQRCode(const QByteArray& text);

} // namespace murmelo
