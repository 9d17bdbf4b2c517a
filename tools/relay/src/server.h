#pragma once

// The relay process put together: the store, the bus, the relay, the listeners and the signals, on one
// io_context run by one thread.

#include "config.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <stdexcept>

namespace relay {

/// The certificate or key cannot be used.
struct CertificateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Server {
public:
    /// Loads the certificate and key (CertificateError) and binds the ports (boost::system::system_error).
    explicit Server(Config config);
    ~Server();

    /// Prints the listening lines, serves until SIGTERM or SIGINT, drains, and returns.
    void run();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

/// Runs `context` until it has no more work. A handler that runs out of memory ends only the work it was doing
/// (a connection, whose session it held); the rest goes on.
void runServingThroughAllocationFailures(boost::asio::io_context& context);

} // namespace relay
