#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace murmelo {

/// The user's settings, kept between launches: typed values by key. A value that is missing and one stored as
/// another type both read as nothing, so that a caller can apply its own default.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    virtual std::optional<bool> boolValue(const QString& key) const = 0;
    virtual std::optional<QString> stringValue(const QString& key) const = 0;
    virtual std::optional<QByteArray> bytesValue(const QString& key) const = 0;

    /// Each setter replaces whatever is stored under `key`. False when the change could not be made lasting (the
    /// file is not writable); it then holds for this run only.
    virtual bool setBool(const QString& key, bool value) = 0;
    virtual bool setString(const QString& key, const QString& value) = 0;
    virtual bool setBytes(const QString& key, const QByteArray& value) = 0;
    /// Removes the value under `key`. Succeeds when there was none.
    virtual bool remove(const QString& key) = 0;
};

} // namespace murmelo
