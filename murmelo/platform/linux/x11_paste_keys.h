#pragma once

#include "platform/paste_keys.h"

#include <QByteArray>
#include <memory>

namespace murmelo::linux_platform {

class X11Connection;

/// Control+V through the X server's XTEST extension, which delivers it to the focused window as if typed. X11 has
/// no permission to ask for: a display whose server offers XTEST is trusted, anything else (no display, a
/// Wayland session without X, a server without XTEST) is not.
class X11PasteKeys : public PasteKeys {
public:
    /// Connects to `displayName` ($DISPLAY when empty) on first use, not here.
    explicit X11PasteKeys(QByteArray displayName = {});
    ~X11PasteKeys() override;

    bool isTrusted() override;
    /// There is no prompt on X11; this connects again if the first attempt found no usable server.
    void requestTrust() override;
    bool postPaste() override;
    /// Set once a connection was tried and found no server with XTEST.
    QString unavailableReason() override;

private:
    void connect();

    QByteArray displayName_;
    std::unique_ptr<X11Connection> connection_;
    bool tried_ = false;
    bool xtest_ = false;
};

} // namespace murmelo::linux_platform
