#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

namespace murmelo {

/// `utf8` as text, every character kept. QString::fromUtf8 drops a leading U+FEFF as a byte-order mark; in a
/// dictation, a note or a clipboard text it is part of what the user sent. Invalid sequences become U+FFFD, as
/// with fromUtf8.
inline QString textFromUTF8(QByteArrayView utf8) {
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    return decoder(utf8);
}

} // namespace murmelo
