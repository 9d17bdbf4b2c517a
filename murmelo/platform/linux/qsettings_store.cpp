/*
 * Adapts a shared QSettings object to the settings store interface: each read checks the type of
 * the stored variant and returns nothing on a mismatch, and each write or removal is followed by
 * written, which syncs the file and turns its status into the result.
 */
#include "platform/linux/qsettings_store.h"

#include <QSettings>

namespace murmelo::linux_platform {

QSettingsStore::QSettingsStore(QSettings& settings) : settings_(settings) {}

std::optional<bool> QSettingsStore::boolValue(const QString& key) const {
    QVariant value = settings_.value(key);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        QString text = value.toString();
        // Only these exact texts count; "1", "yes" or "True" give no boolean.
        if (text == QLatin1String("true"))
            return true;
        if (text == QLatin1String("false"))
            return false;
    }
    return std::nullopt;
}

std::optional<QString> QSettingsStore::stringValue(const QString& key) const {
    QVariant value = settings_.value(key);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

std::optional<QByteArray> QSettingsStore::bytesValue(const QString& key) const {
    QVariant value = settings_.value(key);
    if (value.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return value.toByteArray();
}

bool QSettingsStore::setBool(const QString& key, bool value) {
    settings_.setValue(key, value);
    return written();
}

bool QSettingsStore::setString(const QString& key, const QString& value) {
    settings_.setValue(key, value);
    return written();
}

bool QSettingsStore::setBytes(const QString& key, const QByteArray& value) {
    settings_.setValue(key, value);
    return written();
}

bool QSettingsStore::remove(const QString& key) {
    settings_.remove(key);
    return written();
}

// A false result means the value has changed in memory but may not be on disk.
bool QSettingsStore::written() {
    settings_.sync();
    return settings_.status() == QSettings::NoError;
}

} // namespace murmelo::linux_platform
