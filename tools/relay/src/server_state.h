#pragma once

// What every session shares, passed in as one object (never reached as a global).

#include "config.h"
#include "connections.h"
#include "metrics.h"
#include "relay.h"
#include "tls_stream.h"

#include <memory>

namespace relay {

struct ServerState {
    const Config& config;
    Relay& relay;
    Metrics& metrics;
    ConnectionLimiter& limiter;
    TrackedList& sessions;
    BodyBudget& bodies;
    std::shared_ptr<TLSContext> tls; ///< for new connections; replaced when the certificate is reloaded
};

} // namespace relay
