#pragma once

// The relay's HTTP client for one pairing. Every call is one exchange through the injected Send, with the
// pairing's bearer token, below the pairing's cloud URL at "v1/<installationID>/...".

#include "ferry/errors.h"
#include "ferry/http.h"
#include "ferry/pairing.h"
#include "harbor/time.h"

#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace ferry {

/// A request from the desktop for a device to start dictating.
struct RemoteRequest {
    std::string id;
    double expiresAt = 0; ///< milliseconds since 1970
    std::string state;    ///< "requested" until taken

    /// A UUID id, state "requested", and an expiry after `now` but at most 35 seconds after it.
    bool isPending(harbor::Clock::time_point now) const;

    harbor::Result<harbor::JSON, harbor::JSONError> toJSON() const;
    static harbor::Result<RemoteRequest, harbor::JSONError> fromJSON(harbor::JSON json);
    bool operator==(const RemoteRequest&) const = default;
};

class CloudClient {
public:
    /// What the relay did with a dictation.
    struct SendResult {
        enum class Kind { receipt, queued };
        Kind kind = Kind::queued;
        harbor::Bytes receipt;     ///< the desktop's sealed receipt, for Kind::receipt
        bool macConnected = false; ///< for Kind::queued: the relay's word on whether the desktop was connected

        bool operator==(const SendResult&) const = default;
    };

    struct Status {
        bool macConnected = false;
        std::optional<double> macLastSeen;
        std::int64_t queued = 0;

        harbor::Result<harbor::JSON, harbor::JSONError> toJSON() const;
        static harbor::Result<Status, harbor::JSONError> fromJSON(harbor::JSON json);
        bool operator==(const Status&) const = default;
    };

    /// The WebSocket handshake the desktop opens: wss URL and headers.
    struct SocketRequest {
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        double timeout = 60.0; ///< seconds for the handshake
    };

    static constexpr double receiptDeadline = 4.0;
    static constexpr double callDeadline = 5.0;

    CloudClient(Pairing pairing, Send send) : pairing(std::move(pairing)), send(std::move(send)) {}

    Pairing pairing;
    Send send;

    /// POST messages {"id","payload"}: 202 queued, 200 with a Base64 "receipt". The reply is read leniently.
    /// Errors: Send's; CloudError::status(code) for another status or a 200 without a usable receipt.
    harbor::Result<SendResult, Error> deliver(const std::string& id, harbor::ByteView sealed, double deadline,
                                              std::stop_token stop = {}) const;
    /// GET messages/{id}/receipt: the sealed receipt, or nothing yet (204). Errors: Send's, JSONError,
    /// CloudError::status.
    harbor::Result<std::optional<harbor::Bytes>, Error> receipt(const std::string& id, std::stop_token stop = {}) const;
    harbor::Result<Status, Error> status(std::stop_token stop = {}) const;
    harbor::Result<RemoteRequest, Error> createRequest(std::stop_token stop = {}) const;
    harbor::Result<std::optional<RemoteRequest>, Error> currentRequest(std::stop_token stop = {}) const;
    harbor::Result<RemoteRequest, Error> claim(const std::string& id, std::stop_token stop = {}) const;
    harbor::Result<void, Error> registerDevice(const std::string& platform, const std::string& environment,
                                               const std::string& token, std::stop_token stop = {}) const;

    /// Nothing only when the cloud URL cannot be rebuilt with scheme wss (never for a valid pairing).
    std::optional<SocketRequest> socketRequest() const;

    /// The URL of an endpoint below the relay: cloudURL + "v1/<installationID>/" + `path`.
    std::optional<std::string> endpoint(std::string_view path) const;
};

} // namespace ferry
