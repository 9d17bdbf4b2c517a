#include "ui/views/text_lines.h"

#include <QFontMetrics>
#include <QTextLayout>
#include <algorithm>

namespace murmelo::ui {

namespace {

const QString ellipsis = QStringLiteral("\u2026");

// The line shortened to end in "…": after its last whole word that leaves room for it, or, for one word alone,
// wherever the room ends.
QString shortened(QString line, const QFontMetrics& metrics, int width) {
    while (metrics.horizontalAdvance(line + ellipsis) > width) {
        qsizetype space = line.lastIndexOf(QLatin1Char(' '));
        if (space <= 0)
            return metrics.elidedText(line, Qt::ElideRight, width);
        line = line.left(space).trimmed();
    }
    return line + ellipsis;
}

} // namespace

QStringList wrappedLines(const QString& text, const QFont& font, int width, int maxLines) {
    QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    QTextOption option;
    // Never inside a word: a word wider than the line overflows it, and is shortened below.
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    QList<bool> overflowing;
    qsizetype end = 0;
    while (lines.size() < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        end = line.textStart() + line.textLength();
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
        overflowing.append(line.naturalTextWidth() > width);
    }
    layout.endLayout();
    while (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
        overflowing.removeLast();
    }
    bool more = !text.mid(end).trimmed().isEmpty();
    for (qsizetype i = 0; i < lines.size(); ++i)
        if ((i == lines.size() - 1 && more) || overflowing[i])
            lines[i] = shortened(lines[i], metrics, width);
    return lines;
}

int narrowestTwoLineWidth(const QString& text, const QFont& font) {
    QFontMetrics metrics(font);
    QString line = text.trimmed();
    int narrowest = metrics.horizontalAdvance(line);
    for (qsizetype space = line.indexOf(QLatin1Char(' ')); space >= 0;
         space = line.indexOf(QLatin1Char(' '), space + 1))
        narrowest = std::min(narrowest, std::max(metrics.horizontalAdvance(line.left(space).trimmed()),
                                                 metrics.horizontalAdvance(line.mid(space + 1).trimmed())));
    // Text is laid out in whole pixels, and a line exactly as wide as its text can still wrap.
    return narrowest + 1;
}

} // namespace murmelo::ui
