#pragma once

#include "platform/frontmost_application.h"

namespace murmelo::fake {

/// Reports whatever the test puts in front; nothing by default.
class FakeFrontmostApplication : public FrontmostApplication {
public:
    std::optional<RunningApplication> frontmost;
    int queries = 0;

    std::optional<RunningApplication> frontmostApplication() override {
        ++queries;
        return frontmost;
    }
};

} // namespace murmelo::fake
