#pragma once

// Counters an operator scrapes, rendered as Prometheus text. Touched only on the relay's thread.

#include "store.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace relay {

class Histogram {
public:
    /// Upper bounds in seconds, ascending.
    explicit Histogram(std::vector<double> bounds);
    void observe(std::chrono::duration<double> value);
    void render(std::string& out, const std::string& name, const std::string& help) const;

private:
    std::vector<double> bounds_;
    std::vector<std::uint64_t> counts_; ///< per bucket, not cumulative; one more for +Inf
    double sum_ = 0;
    std::uint64_t count_ = 0;
};

struct Metrics {
    enum class Refusal { total, perAddress };
    enum class ReceiverClose { replaced, overflow, draining };

    std::size_t connections = 0;
    std::size_t receivers = 0;
    bool draining = false;
    std::array<std::uint64_t, 2> connectionsRefused{};
    std::array<std::uint64_t, 3> receiversClosed{};
    std::map<unsigned, std::uint64_t> posts;     ///< POST messages answers by status
    std::map<unsigned, std::uint64_t> responses; ///< every HTTP answer by status
    Histogram ackLatency{{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5}};

    void refused(Refusal why) { ++connectionsRefused[static_cast<std::size_t>(why)]; }
    void receiverClosed(ReceiverClose why) { ++receiversClosed[static_cast<std::size_t>(why)]; }

    /// The exposition text, with the store's counts.
    std::string render(const StoreCounts& store) const;
};

} // namespace relay
