#pragma once

#include "platform/paste_keys.h"

namespace murmelo::fake {

/// Counts the pastes that would have been pressed. `trusted = false` refuses them as an untrusted process would;
/// `keysAvailable = false` makes posting fail although trusted (no key for the chord).
class FakePasteKeys : public PasteKeys {
public:
    bool trusted = true;
    bool keysAvailable = true;
    /// When set, a trust request is granted at once, as if the user had agreed in the prompt.
    bool grantOnRequest = false;
    int pastes = 0;
    int trustRequests = 0;

    bool isTrusted() override { return trusted; }

    void requestTrust() override {
        ++trustRequests;
        if (grantOnRequest)
            trusted = true;
    }

    bool postPaste() override {
        if (!trusted || !keysAvailable)
            return false;
        ++pastes;
        return true;
    }
};

} // namespace murmelo::fake
