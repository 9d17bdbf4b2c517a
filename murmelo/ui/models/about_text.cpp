/*
 * Builds the About box's texts. The details are rich text that link the README when a path is
 * given, name where it comes from otherwise, and end with the manual page in either case.
 */
#include "ui/models/about_text.h"

#include <QUrl>

namespace murmelo::ui::about {

QString title() {
    return QStringLiteral("About Murmelo");
}

QString headline(const QString& version) {
    return QStringLiteral("Murmelo ") + version;
}

QString details(const QString& readme) {
    // The path becomes a fully encoded file URL and is then HTML-escaped for the href, while the
    // visible name is escaped separately, so a name such as "a&b.md" breaks neither the attribute
    // nor the markup.
    QString guide = readme.isEmpty() ? QStringLiteral("README.md, which comes with Murmelo's source")
                                     : QStringLiteral("<a href=\"") +
                                           QUrl::fromLocalFile(readme).toString(QUrl::FullyEncoded).toHtmlEscaped() +
                                           QStringLiteral("\">") + readme.toHtmlEscaped() + QStringLiteral("</a>");
    return QStringLiteral("<p>Text you dictate on your phone or watch lands on this computer: on the clipboard, "
                          "pasted where you are typing if you like, and kept as a note.</p>"
                          "<p>How to pair a device, send from a terminal and run your own relay: ") +
           guide + QStringLiteral(".<br>The manual: <tt>man murmelo</tt>.</p>");
}

} // namespace murmelo::ui::about
