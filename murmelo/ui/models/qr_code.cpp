/*
 * Encodes bytes with libqrencode and copies its module grid into a QRCode of plain booleans.
 */
#include "ui/models/qr_code.h"

#include <memory>
#include <qrencode.h>

namespace murmelo::ui {

std::optional<QRCode> encodeQRCode(const QByteArray& bytes) {
    // The unique_ptr hands the libqrencode result to QRcode_free whenever this function returns.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        QRcode_free);
    if (!code)
        return std::nullopt;
    QRCode result;
    result.width = code->width;
    result.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    for (std::size_t i = 0; i < result.dark.size(); ++i)
        result.dark[i] = (code->data[i] & 1) != 0;
    return result;
}

} // namespace murmelo::ui
