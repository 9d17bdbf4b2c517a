/*
 * Runs xclip -i on CLIPBOARD, writes the text to its stdin and closes it; success means it started
 * and exited with 0, each within 20 s.
 */
#include "other_application.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>

namespace x11test {

bool anotherApplicationCopies(const QByteArray& text) {
    QProcess other;
    other.start(QStandardPaths::findExecutable(QStringLiteral("xclip")),
                {QStringLiteral("-i"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    if (!other.waitForStarted(20000))
        return false;
    other.write(text);
    other.closeWriteChannel();
    return other.waitForFinished(20000) && other.exitCode() == 0;
}

} // namespace x11test
