#pragma once

#include "harbor/result.h"

#include <QString>

namespace murmelo {

/// Whether the application opens by itself when the user logs in. The status is always read from the system, so
/// that it shows what will happen rather than what was last asked for.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    /// True when the application is registered and the system will start it at login.
    virtual bool isEnabled() = 0;

    /// Registers the application to open at login. The error is a one-line description for people, naming what
    /// could not be written and why.
    virtual harbor::Result<void, QString> registerItem() = 0;

    /// Stops the application from opening at login. Succeeds when it was not registered. The error is a one-line
    /// description for people.
    virtual harbor::Result<void, QString> unregisterItem() = 0;
};

} // namespace murmelo
