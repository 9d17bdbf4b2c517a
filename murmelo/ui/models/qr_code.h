#pragma once

#include <QByteArray>
#include <optional>
#include <vector>

namespace murmelo::ui {

/// The modules of a QR code, without its quiet zone: `width` × `width`, row by row, true for dark.
struct QRCode {
    int width = 0;
    std::vector<bool> dark;

    bool isDark(int row, int column) const { return dark[static_cast<std::size_t>(row * width + column)]; }
};

/// `bytes` as a QR code at error correction level M (8-bit mode, the smallest version that holds them); nothing
/// when they do not fit in one.
std::optional<QRCode> encodeQRCode(const QByteArray& bytes);

} // namespace murmelo::ui
