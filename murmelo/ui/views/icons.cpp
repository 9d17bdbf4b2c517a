/*
 * Maps each Symbol to a table row (an SVG under ":/icons/", a freedesktop theme name or an empty
 * one, whether it is tinted, and a palette role), then wraps the SVG in a QIconEngine that swaps
 * "currentColor" for a colour picked at paint time and caches the result. symbolIcon without a
 * colour takes the theme's icon when the row names one and the theme has it; otherwise, and always
 * for the coloured overload, the engine is used. The engine works out the colour on every pixmap
 * request, and the cache key holds that colour, so a palette change leads to fresh renders.
 */
#include "ui/views/icons.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

namespace murmelo::ui {

namespace {

// One row of the table in info(): `theme` is empty where only ours fits, and `role` is the palette
// role a tinted icon takes in the normal and active modes; the quiet ones use PlaceholderText.
struct SymbolInfo {
    const char* file;
    const char* theme;
    // Line icons are drawn in a palette colour; the coloured status symbols keep their own colours.
    bool tinted;
    QPalette::ColorRole role = QPalette::WindowText;
};

SymbolInfo info(Symbol symbol) {
    switch (symbol) {
    case Symbol::app:
        return {"murmelo", "", false};
    case Symbol::watch:
        return {"murmelo-watch", "", true};
    case Symbol::watchSlash:
        return {"murmelo-watch-slash", "", true};
    case Symbol::watchWaves:
        return {"murmelo-watch-waves", "", true};
    case Symbol::note:
        return {"murmelo-note", "", true};
    case Symbol::activity:
        return {"murmelo-activity", "", true};
    case Symbol::settings:
        return {"murmelo-settings", "", true};
    case Symbol::qrcode:
        return {"murmelo-qrcode", "", true};
    case Symbol::info:
        return {"murmelo-info", "help-about", true};
    case Symbol::copy:
        return {"murmelo-copy", "edit-copy", true};
    case Symbol::trash:
        return {"murmelo-trash", "edit-delete", true};
    case Symbol::tray:
        return {"murmelo-tray", "", true, QPalette::PlaceholderText};
    case Symbol::clock:
        return {"murmelo-clock", "", true, QPalette::PlaceholderText};
    case Symbol::checkCircle:
        return {"murmelo-check-circle", "", true, QPalette::PlaceholderText};
    case Symbol::exclamationCircle:
        return {"murmelo-exclamation-circle", "", true, QPalette::PlaceholderText};
    case Symbol::folder:
        return {"murmelo-folder", "folder", true};
    case Symbol::folderFill:
        return {"murmelo-folder-fill", "", true};
    case Symbol::tag:
        return {"murmelo-tag", "", true};
    case Symbol::organize:
        return {"murmelo-organize", "", true};
    case Symbol::newNote:
        return {"murmelo-new-note", "document-new", true};
    case Symbol::checkmark:
        return {"murmelo-checkmark", "", true};
    case Symbol::statusInfo:
        return {"murmelo-status-info", "", true, QPalette::PlaceholderText};
    case Symbol::statusSuccess:
        return {"murmelo-status-success", "", false};
    case Symbol::statusWarning:
        return {"murmelo-status-warning", "", false};
    case Symbol::statusFailure:
        return {"murmelo-status-failure", "", false};
    }
    // Every enumerator returns above; this only catches a value outside the enum, and gives it the
    // app icon's untinted row.
    return {"murmelo", "", false};
}

// Renders one of our SVGs with "currentColor" replaced by a colour chosen when painting: the palette's colour for
// the icon's mode (so a selected row's icon turns with the selection's text), or a fixed one.
class SvgSymbolEngine final : public QIconEngine {
public:
    SvgSymbolEngine(QString resource, bool tinted, QPalette::ColorRole role, QColor fixed)
        : resource_(std::move(resource)), tinted_(tinted), role_(role), fixed_(std::move(fixed)) {}

    // Asks pixmap() for device pixels and scales the result into the logical rect, so a 16x16 rect
    // on a screen with ratio 2 renders 32x32 and stays sharp.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        QSize size = rect.size() * painter->device()->devicePixelRatio();
        QPixmap image = pixmap(size, mode, state);
        painter->drawPixmap(rect, image);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        QColor colour = colourFor(mode);
        // Resource, pixel size and colour with alpha make up the key, so one SVG at two sizes or
        // in two colours gets two cache entries.
        QString key = QStringLiteral("murmelo-icon:%1:%2x%3:%4")
                          .arg(resource_)
                          .arg(size.width())
                          .arg(size.height())
                          .arg(colour.name(QColor::HexArgb));
        QPixmap image;
        if (QPixmapCache::find(key, &image))
            return image;
        // A new QPixmap holds undefined pixels; filling it with transparent keeps the SVG's empty
        // areas clear.
        image = QPixmap(size);
        image.fill(Qt::transparent);
        // If the file cannot be read, svg() returns an empty array, the renderer draws nothing,
        // and the transparent pixmap is cached as it is.
        QSvgRenderer renderer(svg(colour));
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
            // Palette colours are often translucent (placeholder text is): apply the alpha to the whole drawing
            // rather than to each stroke, where overlaps would show.
            if (colour.isValid() && colour.alpha() != 255) {
                // DestinationIn scales each pixel's alpha by the fill's alpha; at alpha 128 every
                // drawn pixel ends up about half as opaque. The SVG got the colour as opaque
                // HexRgb, so the alpha is applied only here.
                painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
                painter.fillRect(image.rect(), QColor(0, 0, 0, colour.alpha()));
            }
        }
        // Untinted icons have no palette colour for the disabled mode, so Qt's usual greyed-out
        // version is made from the finished pixmap.
        if (!tinted_ && mode == QIcon::Disabled)
            image = QIcon(image).pixmap(size, QIcon::Disabled);
        QPixmapCache::insert(key, image);
        return image;
    }

    // A vector drawing renders at any requested size, so the request is returned unchanged.
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine* clone() const override { return new SvgSymbolEngine(*this); }
    QString key() const override { return QStringLiteral("murmelo-svg-symbol"); }
    QString iconName() override { return QFileInfo(resource_).baseName(); }

private:
    // An invalid colour means the SVG keeps its own colours. A fixed colour is kept, except in the
    // disabled mode, where it gets alpha 110 of 255. Otherwise the colour comes from the palette
    // for the mode: disabled WindowText, selected HighlightedText, and `role_` for normal and
    // active.
    QColor colourFor(QIcon::Mode mode) const {
        if (!tinted_)
            return {};
        if (fixed_.isValid())
            return mode == QIcon::Disabled ? QColor(fixed_.red(), fixed_.green(), fixed_.blue(), 110) : fixed_;
        // Read on each call rather than stored, so a theme switched after the icon was made is
        // followed on the next render.
        QPalette palette = QGuiApplication::palette();
        switch (mode) {
        case QIcon::Disabled:
            return palette.color(QPalette::Disabled, QPalette::WindowText);
        case QIcon::Selected:
            return palette.color(QPalette::Active, QPalette::HighlightedText);
        case QIcon::Normal:
        case QIcon::Active:
            break;
        }
        return palette.color(QPalette::Active, role_);
    }

    // Reads the whole file again on every cache miss; the text swap needs the raw bytes.
    QByteArray svg(const QColor& colour) const {
        QFile file(resource_);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QByteArray text = file.readAll();
        if (colour.isValid())
            text.replace("currentColor", colour.name(QColor::HexRgb).toLatin1());
        return text;
    }

    QString resource_;
    bool tinted_;
    QPalette::ColorRole role_;
    QColor fixed_;
};

// The path comes from symbolResource, so it always matches the table's file name.
QIcon ours(Symbol symbol, const QColor& fixed) {
    SymbolInfo symbolInfo = info(symbol);
    return QIcon(new SvgSymbolEngine(symbolResource(symbol), symbolInfo.tinted, symbolInfo.role, fixed));
}

} // namespace

QString symbolResource(Symbol symbol) {
    return QStringLiteral(":/icons/") + QLatin1String(info(symbol).file) + QStringLiteral(".svg");
}

QIcon symbolIcon(Symbol symbol) {
    // A theme icon is used as the theme draws it; only our engine's icons follow the palette.
    QString theme = QLatin1String(info(symbol).theme);
    if (!theme.isEmpty() && QIcon::hasThemeIcon(theme))
        return QIcon::fromTheme(theme);
    return ours(symbol, QColor());
}

// Ignores the row's theme name, so the colour given is always the one drawn.
QIcon symbolIcon(Symbol symbol, const QColor& colour) {
    return ours(symbol, colour);
}

} // namespace murmelo::ui
