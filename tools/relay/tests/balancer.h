#pragma once

// A TCP balancer in front of several relays, as a load balancer without stickiness is: each connection goes to
// the next relay in turn, its bytes pass unchanged both ways (TLS ends at the relay), and an end of one side
// reaches the other. The relay sees the client's own address, so per-address limits still tell clients apart.

#include <cstdint>
#include <memory>
#include <vector>

namespace relaytest {

class Balancer {
public:
    /// Listens on 127.0.0.1 with a port the system picks; serves on a thread of its own until destroyed.
    explicit Balancer(std::vector<std::uint16_t> backends);
    /// Closes every connection it holds, both sides.
    ~Balancer();
    Balancer(const Balancer&) = delete;
    Balancer& operator=(const Balancer&) = delete;

    std::uint16_t port() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace relaytest
