#include "app/pairing_qr.h"

#include <memory>
#include <qrencode.h>

namespace murmelo {

std::optional<QString> terminalQRCode(const QByteArray& text) {
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.constData()), 0,
                          QR_ECLEVEL_M),
        QRcode_free);
    if (!code)
        return std::nullopt;
    constexpr int quiet = 4;
    const int width = code->width;
    const int size = width + 2 * quiet;
    auto dark = [&](int row, int column) {
        row -= quiet;
        column -= quiet;
        if (row < 0 || column < 0 || row >= width || column >= width)
            return false;
        return (code->data[row * width + column] & 1) != 0;
    };
    // Terminals mostly draw light text on a dark background: the light modules (and the quiet zone) are drawn
    // as blocks and the dark ones left as background, which scanners read as a normal code.
    QString out;
    for (int row = 0; row < size; row += 2) {
        for (int column = 0; column < size; ++column) {
            bool top = !dark(row, column);
            bool bottom = row + 1 < size && !dark(row + 1, column);
            if (top && bottom)
                out += QChar(0x2588); // full block
            else if (top)
                out += QChar(0x2580); // upper half
            else if (bottom)
                out += QChar(0x2584); // lower half
            else
                out += QLatin1Char(' ');
        }
        out += QLatin1Char('\n');
    }
    return out;
}

} // namespace murmelo
