#pragma once

#include "platform/login_item.h"

#include <QList>

namespace murmelo::fake {

/// Keeps the login item's status in `enabled` and records each request (true for register). With `failure` set,
/// requests fail with that text and leave the status alone, as a refusing system would.
class FakeLoginItem : public LoginItem {
public:
    bool enabled = false;
    std::optional<QString> failure;
    QList<bool> requests;

    bool isEnabled() override { return enabled; }

    harbor::Result<void, QString> registerItem() override { return change(true); }
    harbor::Result<void, QString> unregisterItem() override { return change(false); }

private:
    harbor::Result<void, QString> change(bool on) {
        requests.append(on);
        if (failure)
            return harbor::fail(*failure);
        enabled = on;
        return {};
    }
};

} // namespace murmelo::fake
