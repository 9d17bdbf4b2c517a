#pragma once

// The relay process put together: the store, the bus, the relay, the listeners and the signals, on one
// io_context run by one thread.

#include "config.h"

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

} // namespace relay
