#pragma once

#include "platform/network_path.h"

#include <utility>

namespace murmelo::fake {

/// A network the test changes with `setPath(...)`. As with the real monitor, start() reports the path already
/// known before it returns; unlike it, every later setPath() reports, also when the path equals the old one, so
/// that a test can check that repeats are harmless.
class FakeNetworkPathMonitor : public NetworkPathMonitor {
public:
    void start(Handler handler) override {
        handler_ = std::move(handler);
        if (path_)
            handler_(*path_);
    }

    std::optional<NetworkPath> currentPath() const override { return path_; }

    bool started() const { return static_cast<bool>(handler_); }

    void setPath(const NetworkPath& path) {
        path_ = path;
        if (handler_)
            handler_(path);
    }

private:
    std::optional<NetworkPath> path_;
    Handler handler_;
};

} // namespace murmelo::fake
