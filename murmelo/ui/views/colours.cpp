#include "ui/views/colours.h"

#include "ui/models/notes_section.h"

#include <algorithm>
#include <cmath>

namespace murmelo::ui {

namespace {

constexpr double readable = 4.5;

double relativeLuminance(const QColor& colour) {
    auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

// The backgrounds texts of ours are drawn on: the window, and the table's plain and alternate rows.
double worstContrast(const QColor& colour, const QPalette& palette) {
    return std::min({contrastRatio(colour, palette.color(QPalette::Active, QPalette::Window)),
                     contrastRatio(colour, palette.color(QPalette::Active, QPalette::Base)),
                     contrastRatio(colour, palette.color(QPalette::Active, QPalette::AlternateBase))});
}

// The shades that keep each colour's hue and reach 4.5:1 with a margin on the usual light backgrounds (white
// to a light grey) and dark ones (near black to a dark slate), chips included.
quint32 lightPaletteShade(NoteColor color) {
    switch (color) {
    case NoteColor::red:
        return 0xbd0018;
    case NoteColor::orange:
        return 0xb33a00;
    case NoteColor::yellow:
        return 0x875500;
    case NoteColor::green:
        return 0x17702f;
    case NoteColor::mint:
        return 0x08706b;
    case NoteColor::teal:
        return 0x006a80;
    case NoteColor::blue:
        return 0x0050d8;
    case NoteColor::indigo:
        return 0x3f3cb8;
    case NoteColor::purple:
        return 0x8a3db0;
    case NoteColor::pink:
        return 0xb80e3b;
    case NoteColor::brown:
        return 0x765d3f;
    case NoteColor::gray:
        return 0x5f5f65;
    }
    return 0x5f5f65;
}

quint32 darkPaletteShade(NoteColor color) {
    switch (color) {
    case NoteColor::red:
        return 0xff8a80;
    case NoteColor::orange:
        return 0xffb04a;
    case NoteColor::yellow:
        return 0xffd84d;
    case NoteColor::green:
        return 0x4fd872;
    case NoteColor::mint:
        return 0x5edbd4;
    case NoteColor::teal:
        return 0x6ad6ec;
    case NoteColor::blue:
        return 0x70b1ff;
    case NoteColor::indigo:
        return 0xa3a1ff;
    case NoteColor::purple:
        return 0xd79cf5;
    case NoteColor::pink:
        return 0xff7d96;
    case NoteColor::brown:
        return 0xcfb08a;
    case NoteColor::gray:
        return 0xb8b8bd;
    }
    return 0xb8b8bd;
}

} // namespace

double contrastRatio(const QColor& first, const QColor& second) {
    double a = relativeLuminance(first);
    double b = relativeLuminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor blended(const QColor& colour, qreal opacity, const QColor& background) {
    QColor top = colour.toRgb();
    QColor bottom = background.toRgb();
    auto mix = [opacity](qreal over, qreal under) { return over * opacity + under * (1 - opacity); };
    return QColor::fromRgbF(static_cast<float>(mix(top.redF(), bottom.redF())),
                            static_cast<float>(mix(top.greenF(), bottom.greenF())),
                            static_cast<float>(mix(top.blueF(), bottom.blueF())));
}

bool isDarkPalette(const QPalette& palette) {
    return relativeLuminance(palette.color(QPalette::Active, QPalette::Text)) >
           relativeLuminance(palette.color(QPalette::Active, QPalette::Base));
}

QColor secondaryTextColour(const QPalette& palette) {
    QColor text = palette.color(QPalette::Active, QPalette::Text);
    QColor window = palette.color(QPalette::Active, QPalette::Window);
    // The theme's own placeholder colour is often half-transparent text, about 4:1 on white: too faint to read
    // comfortably. From the softest grey down, the first that reads on every background of ours.
    for (int step = 10; step > 0; --step) {
        QColor softened = blended(text, 1 - step * 0.05, window);
        if (worstContrast(softened, palette) >= readable)
            return softened;
    }
    return text;
}

QColor noteTextColour(NoteColor color, const QPalette& palette) {
    return QColor::fromRgb(isDarkPalette(palette) ? darkPaletteShade(color) : lightPaletteShade(color));
}

QColor chipFillColour(NoteColor color, const QPalette& palette) {
    return blended(QColor::fromRgb(notes_section::colorRGB(color)), 0.2,
                   palette.color(QPalette::Active, QPalette::Base));
}

} // namespace murmelo::ui
