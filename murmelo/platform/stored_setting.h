#pragma once

#include <QSettings>
#include <QString>
#include <optional>

namespace murmelo {

/// A boolean stored under `key`, or nothing when it is absent or not a boolean. INI files keep booleans as the
/// texts "true" and "false", which count as booleans here.
inline std::optional<bool> storedBool(const QSettings& settings, const QString& key) {
    QVariant stored = settings.value(key);
    if (stored.typeId() == QMetaType::Bool)
        return stored.toBool();
    QString text = stored.toString();
    if (text == QStringLiteral("true"))
        return true;
    if (text == QStringLiteral("false"))
        return false;
    return std::nullopt;
}

} // namespace murmelo
