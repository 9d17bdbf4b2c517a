#pragma once

#include "platform/clipboard.h"

#include <QStringList>

namespace murmelo::fake {

/// Records every write; `available = false` makes writes fail as a missing clipboard would.
class FakeClipboard : public Clipboard {
public:
    QStringList writes;
    bool available = true;

    bool writeText(const QString& text) override {
        if (!available)
            return false;
        writes.append(text);
        return true;
    }
};

} // namespace murmelo::fake
