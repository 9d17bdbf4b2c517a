#pragma once

#include "platform/settings_store.h"

#include <QHash>
#include <variant>

namespace murmelo::fake {

/// Settings in memory, typed: a value read as another type than it was stored with reads as nothing. With
/// `writable = false` changes hold but report that they could not be made lasting.
class FakeSettingsStore : public SettingsStore {
public:
    using Value = std::variant<bool, QString, QByteArray>;

    QHash<QString, Value> values;
    bool writable = true;
    int writes = 0;

    std::optional<bool> boolValue(const QString& key) const override { return get<bool>(key); }
    std::optional<QString> stringValue(const QString& key) const override { return get<QString>(key); }
    std::optional<QByteArray> bytesValue(const QString& key) const override { return get<QByteArray>(key); }

    bool setBool(const QString& key, bool value) override { return set(key, value); }
    bool setString(const QString& key, const QString& value) override { return set(key, value); }
    bool setBytes(const QString& key, const QByteArray& value) override { return set(key, value); }

    bool remove(const QString& key) override {
        ++writes;
        values.remove(key);
        return writable;
    }

private:
    template <class T> std::optional<T> get(const QString& key) const {
        auto found = values.constFind(key);
        if (found == values.constEnd() || !std::holds_alternative<T>(*found))
            return std::nullopt;
        return std::get<T>(*found);
    }

    bool set(const QString& key, Value value) {
        ++writes;
        values.insert(key, std::move(value));
        return writable;
    }
};

} // namespace murmelo::fake
