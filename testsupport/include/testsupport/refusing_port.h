#pragma once

#include <cstdint>

namespace testsupport {

/// A loopback port that refuses connections: bound, so that nothing else takes it while the test runs, but never
/// listening. Throws std::runtime_error when no port can be bound.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace testsupport
