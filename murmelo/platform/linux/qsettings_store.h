#pragma once

#include "platform/settings_store.h"

class QSettings;

namespace murmelo::linux_platform {

/// The settings in a QSettings file (INI under $XDG_CONFIG_HOME in the application). INI keeps no types: a
/// boolean is stored as the text "true" or "false", so those two texts also read as booleans, and any other text
/// reads as no boolean. Bytes keep their type. Every change is written to the file before the setter returns.
class QSettingsStore : public SettingsStore {
public:
    /// Works on `settings`, which must outlive the store and may be shared with others that use it directly.
    explicit QSettingsStore(QSettings& settings);

    std::optional<bool> boolValue(const QString& key) const override;
    std::optional<QString> stringValue(const QString& key) const override;
    std::optional<QByteArray> bytesValue(const QString& key) const override;

    bool setBool(const QString& key, bool value) override;
    bool setString(const QString& key, const QString& value) override;
    bool setBytes(const QString& key, const QByteArray& value) override;
    bool remove(const QString& key) override;

private:
    bool written();

    QSettings& settings_;
};

} // namespace murmelo::linux_platform
