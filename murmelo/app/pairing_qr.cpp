#include "app/pairing_qr.h"

#include "ui/models/qr_code.h"

namespace murmelo {

std::optional<QString> terminalQRCode(const QByteArray& text) {
    auto code = ui::encodeQRCode(text);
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
        return code->isDark(row, column);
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
