#pragma once

#include "ferry/http.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ferry {

/// The default Send: one exchange per call on libcurl. Nothing is cached, persisted or reused between calls;
/// redirects are never followed (the 3xx reply is the result); there is no waiting for connectivity; a body
/// is sent with Content-Length, never chunked; a reply body over 100,000 bytes fails; the deadline is enforced
/// by the transport itself, whatever the request's own timeout says.
class HTTPTransport {
public:
    static constexpr std::size_t maxBody = 100000;

    struct Options {
        /// A CA certificate (PEM) trusted in addition to the system's, for self-hosted relays and tests.
        std::string extraCAFile;
        /// "HOST:PORT:ADDRESS" entries that pin a host name to an address (libcurl's resolve list).
        std::vector<std::string> resolve;
    };

    /// Reads the trusted certificates (the system's and the extra CA file's) once, here, so that no call pays
    /// for it inside its deadline. A CA file that cannot be used makes every https call fail with the reason.
    HTTPTransport() : HTTPTransport(Options()) {}
    explicit HTTPTransport(Options options);

    /// Errors (TransportError): timedOut when the deadline passes first; badServerResponse for a reply body
    /// over maxBody, or no HTTP response; cancelled when `stop` is requested (also before the call);
    /// cannotFindHost, dnsLookupFailed, cannotConnectToHost, notConnectedToInternet for network failures;
    /// unsupportedURL for a URL libcurl cannot use; other for anything else.
    harbor::Result<HTTPResponse, Error> send(const HTTPRequest& request, double deadline,
                                             std::stop_token stop = {}) const;

    /// This transport as a Send function (it copies the options).
    Send function() const;

    const Options& options() const { return options_; }

    /// The certificates every https exchange trusts; shared by copies, read-only after construction.
    struct TrustStore;

private:
    Options options_;
    std::shared_ptr<const TrustStore> trust_;
};

} // namespace ferry
