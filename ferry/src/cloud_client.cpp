/*
 * Talks to the relay for one pairing. Each call builds a URL under "v1/<installation ID>/" of the
 * cloud URL, sends it through the client's Send with a bearer token derived from the pairing key,
 * and turns the status and JSON reply into a value or an Error. Request bodies are JSON objects of
 * strings. Replies are checked strictly, except deliver's, which is read leniently. RemoteRequest
 * and Status are converted to and from JSON here, and the relay's replies are decoded through
 * them. socketRequest sends nothing; it only builds a wss address and its authorization header.
 */
#include "ferry/cloud_client.h"

#include "ferry/url.h"
#include "harbor/uuid.h"

namespace ferry {

using harbor::Bytes;
using harbor::fail;
using harbor::JSON;
using harbor::JSONError;
using harbor::Result;

namespace {

// Goes into each request's own timeout. The deadline each call passes to send is what limits the
// exchange.
constexpr double requestTimeout = 60.0;

// A body whose values are all strings, as the relay expects.
Bytes stringObject(std::initializer_list<std::pair<const char*, std::string>> fields) {
    // When writing the object fails, the body is empty rather than an error. With no fields, the
    // body is the empty object.
    JSON object = JSON::object();
    for (const auto& [key, value] : fields)
        object[key] = value;
    auto text = harbor::json::write(object);
    return text ? harbor::toBytes(*text) : Bytes{};
}

// Turns a parse failure of the reply text into the JSONError alternative of Error.
Result<JSON, Error> parseReply(const Bytes& body) {
    auto parsed = harbor::json::parse(harbor::asText(body));
    if (!parsed)
        return fail(parsed.error());
    return std::move(parsed).value();
}

// The "receipt" of a reply object whose values must all be strings.
Result<std::optional<Bytes>, Error> receiptOfStringObject(const JSON& reply) {
    // Every value must be a string, not just "receipt", so an object with any number or null fails
    // as a reading error.
    if (!reply.is_object())
        return fail(harbor::json::readingError("expected an object"));
    for (auto it = reply.begin(); it != reply.end(); ++it)
        if (!it.value().is_string())
            return fail(harbor::json::readingError("a value is not a string"));
    // A missing key gives an empty optional. So does text that base64Decode rejects. Callers
    // cannot tell these two cases apart.
    auto receipt = reply.find("receipt");
    if (receipt == reply.end())
        return std::optional<Bytes>();
    return std::optional<Bytes>(harbor::base64Decode(receipt->get_ref<const std::string&>()));
}

// Generic reply decoder for status and createRequest, wrapping the codec's error into Error.
template <class T> Result<T, Error> decodeAs(const Bytes& body) {
    auto decoded = harbor::decodeJSON<T>(harbor::asText(body));
    if (!decoded)
        return fail(decoded.error());
    return std::move(decoded).value();
}

} // namespace

bool RemoteRequest::isPending(harbor::Clock::time_point now) const {
    // Only a request whose id is a UUID and whose state is exactly "requested" can be pending.
    if (!harbor::isUUID(id) || state != "requested")
        return false;
    double nowMilliseconds = harbor::millisecondsSince1970(now);
    // expiresAt is milliseconds since 1970, and the request must expire within the next 35 s. At
    // now = 1,000,000: expiresAt 1,030,000 is pending (30,000 ≤ 35,000); 1,040,000 is not (40,000
    // is too far off); 1,000,000 is not, because it is already expired.
    return nowMilliseconds < expiresAt && expiresAt - nowMilliseconds <= 35000.0;
}

Result<JSON, JSONError> RemoteRequest::toJSON() const {
    JSON object = JSON::object();
    object["id"] = id;
    object["expiresAt"] = expiresAt;
    object["state"] = state;
    return object;
}

Result<RemoteRequest, JSONError> RemoteRequest::fromJSON(JSON json) {
    // Keys are checked in the order id, expiresAt, state, and the first one missing or of the
    // wrong type is the error.
    if (auto object = harbor::json::requireObject(json); !object)
        return fail(object.error());
    auto id = harbor::json::requireString(json, "id");
    if (!id)
        return fail(id.error());
    auto expiresAt = harbor::json::requireNumber(json, "expiresAt");
    if (!expiresAt)
        return fail(expiresAt.error());
    auto state = harbor::json::requireString(json, "state");
    if (!state)
        return fail(state.error());
    return RemoteRequest{std::move(id).value(), *expiresAt, std::move(state).value()};
}

Result<JSON, JSONError> CloudClient::Status::toJSON() const {
    JSON object = JSON::object();
    object["macConnected"] = macConnected;
    // An absent macLastSeen is left out of the object instead of being written as null.
    if (macLastSeen)
        object["macLastSeen"] = *macLastSeen;
    object["queued"] = queued;
    return object;
}

Result<CloudClient::Status, JSONError> CloudClient::Status::fromJSON(JSON json) {
    if (auto object = harbor::json::requireObject(json); !object)
        return fail(object.error());
    Status status;
    // macConnected and queued are required; macLastSeen may be absent or null, both read as
    // nothing.
    auto connected = json.find("macConnected");
    if (connected == json.end() || !connected->is_boolean())
        return fail(harbor::json::readingError("\"macConnected\" is missing or not a boolean"));
    status.macConnected = connected->get<bool>();
    if (auto lastSeen = json.find("macLastSeen"); lastSeen != json.end() && !lastSeen->is_null()) {
        if (!lastSeen->is_number())
            return fail(harbor::json::readingError("\"macLastSeen\" is not a number"));
        status.macLastSeen = lastSeen->get<double>();
    }
    auto queued = json.find("queued");
    // A fractional queued value is rejected, as well as a missing one.
    if (queued == json.end() || !queued->is_number_integer())
        return fail(harbor::json::readingError("\"queued\" is missing or not an integer"));
    status.queued = queued->get<std::int64_t>();
    return status;
}

std::optional<std::string> CloudClient::endpoint(std::string_view path) const {
    // For example, a path of "status" gives "<cloudURL>/v1/<32 hex characters>/status", with a
    // single slash however cloudURL ends. The result is nothing when cloudURL is not an absolute
    // URL.
    return appendingPath(pairing.cloudURL, "v1/" + pairing.installationID() + "/" + std::string(path));
}

namespace {

// Binds the client and the stop token so each method issues one request with a single call. The
// token is passed through to send, so cancellation ends the call inside send.
struct Call {
    const CloudClient& client;
    std::stop_token stop;

    Result<HTTPResponse, Error> operator()(const char* method, const std::string& path, double deadline,
                                           std::optional<Bytes> body = std::nullopt) const {
        auto url = client.endpoint(path);
        // A URL that cannot be built is reported like a transport failure, so callers handle it as
        // they handle Send's errors.
        if (!url)
            return fail(TransportError{URLError::unsupportedURL, "the relay address cannot take a path"});
        HTTPRequest request;
        request.method = method;
        request.url = *url;
        request.timeout = requestTimeout;
        // The token is recomputed from the pairing key on every call.
        request.headers.emplace_back("Authorization", "Bearer " + client.pairing.authToken());
        // Content-Type is set only when there is a body; GET calls send neither.
        if (body) {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = std::move(*body);
        }
        return client.send(request, deadline, stop);
    }
};

} // namespace

Result<CloudClient::SendResult, Error> CloudClient::deliver(const std::string& id, harbor::ByteView sealed,
                                                            double deadline, std::stop_token stop) const {
    // The sealed bytes travel as standard Base64 in "payload", next to the dictation id.
    auto response = Call{*this, stop}("POST", "messages", deadline,
                                      stringObject({{"id", id}, {"payload", harbor::base64Encode(sealed)}}));
    if (!response)
        return fail(std::move(response).error());

    // Read leniently: a reply that is not the expected object counts as absent.
    std::optional<std::string> receipt;
    std::optional<bool> macConnected;
    // A value of the wrong type for either key discards both. For example,
    // {"receipt":"…","macConnected":1} yields no receipt and no connection flag.
    if (auto reply = harbor::json::parse(harbor::asText(response->body)); reply && reply->is_object()) {
        auto receiptValue = reply->find("receipt");
        auto connectedValue = reply->find("macConnected");
        bool receiptOK = receiptValue == reply->end() || receiptValue->is_null() || receiptValue->is_string();
        bool connectedOK = connectedValue == reply->end() || connectedValue->is_null() || connectedValue->is_boolean();
        if (receiptOK && connectedOK) {
            if (receiptValue != reply->end() && receiptValue->is_string())
                receipt = receiptValue->get<std::string>();
            if (connectedValue != reply->end() && connectedValue->is_boolean())
                macConnected = connectedValue->get<bool>();
        }
    }
    // 202 means the relay queued the dictation. A missing connection flag reads as a disconnected
    // desktop.
    if (response->status == 202)
        return SendResult{SendResult::Kind::queued, {}, macConnected.value_or(false)};
    // A 200 without a decodable receipt still fails, reported as status 200.
    if (response->status == 200) {
        if (receipt) {
            if (auto bytes = harbor::base64Decode(*receipt))
                return SendResult{SendResult::Kind::receipt, std::move(*bytes), false};
        }
        return fail(CloudError::status(200));
    }
    return fail(CloudError::status(response->status));
}

Result<std::optional<Bytes>, Error> CloudClient::receipt(const std::string& id, std::stop_token stop) const {
    // 204 means no receipt yet, not an error. The receipt bytes come back still sealed.
    auto response = Call{*this, stop}("GET", "messages/" + id + "/receipt", receiptDeadline);
    if (!response)
        return fail(std::move(response).error());
    if (response->status == 204)
        return std::optional<Bytes>();
    if (response->status != 200)
        return fail(CloudError::status(response->status));
    auto reply = parseReply(response->body);
    if (!reply)
        return fail(std::move(reply).error());
    auto receipt = receiptOfStringObject(*reply);
    if (!receipt)
        return fail(std::move(receipt).error());
    // The reply parsed, but it carries no usable receipt.
    if (!*receipt) // no receipt key, or one that is not strict Base64
        return fail(CloudError::status(200));
    return std::move(receipt).value();
}

Result<CloudClient::Status, Error> CloudClient::status(std::stop_token stop) const {
    // Only 200 is accepted. Its body must decode as Status, or the JSONError is returned.
    auto response = Call{*this, stop}("GET", "status", callDeadline);
    if (!response)
        return fail(std::move(response).error());
    if (response->status != 200)
        return fail(CloudError::status(response->status));
    return decodeAs<Status>(response->body);
}

Result<RemoteRequest, Error> CloudClient::createRequest(std::stop_token stop) const {
    // Sends the empty JSON object as the body; the reply must be a complete RemoteRequest.
    auto response = Call{*this, stop}("POST", "requests", callDeadline, stringObject({}));
    if (!response)
        return fail(std::move(response).error());
    if (response->status != 200)
        return fail(CloudError::status(response->status));
    return decodeAs<RemoteRequest>(response->body);
}

namespace {

// The reply's "request" member, or nothing when it is absent or null.
Result<std::optional<RemoteRequest>, Error> requestMember(const Bytes& body) {
    // A "request" member that is present must decode fully; a malformed one fails rather than
    // reading as absent.
    auto reply = parseReply(body);
    if (!reply)
        return fail(std::move(reply).error());
    if (!reply->is_object())
        return fail(harbor::json::readingError("expected an object"));
    auto request = reply->find("request");
    if (request == reply->end() || request->is_null())
        return std::optional<RemoteRequest>();
    auto decoded = RemoteRequest::fromJSON(*request);
    if (!decoded)
        return fail(decoded.error());
    return std::optional<RemoteRequest>(std::move(decoded).value());
}

} // namespace

Result<std::optional<RemoteRequest>, Error> CloudClient::currentRequest(std::stop_token stop) const {
    auto response = Call{*this, stop}("GET", "requests/current", callDeadline);
    if (!response)
        return fail(std::move(response).error());
    if (response->status != 200)
        return fail(CloudError::status(response->status));
    // A 200 reply without a current request yields nothing, which is not an error.
    return requestMember(response->body);
}

Result<RemoteRequest, Error> CloudClient::claim(const std::string& id, std::stop_token stop) const {
    auto response = Call{*this, stop}("POST", "requests/" + id + "/claim", callDeadline, stringObject({}));
    if (!response)
        return fail(std::move(response).error());
    if (response->status != 200)
        return fail(CloudError::status(response->status));
    auto request = requestMember(response->body);
    if (!request)
        return fail(std::move(request).error());
    // Unlike currentRequest, a claim must return the request, so absence is a reading error.
    if (!*request)
        return fail(harbor::json::readingError("missing key \"request\""));
    return std::move(**request);
}

Result<void, Error> CloudClient::registerDevice(const std::string& platform, const std::string& environment,
                                                const std::string& token, std::stop_token stop) const {
    auto response =
        Call{*this, stop}("POST", "devices", callDeadline,
                          stringObject({{"platform", platform}, {"environment", environment}, {"token", token}}));
    if (!response)
        return fail(std::move(response).error());
    // Only 200 counts as registered; the reply body is not read.
    if (response->status != 200)
        return fail(CloudError::status(response->status));
    return {};
}

std::optional<CloudClient::SocketRequest> CloudClient::socketRequest() const {
    auto url = endpoint("connect");
    if (!url)
        return std::nullopt;
    // The https endpoint becomes wss with host, port and path kept. Either step failing gives
    // nothing instead of an error.
    auto secure = replacingScheme(*url, "wss");
    if (!secure)
        return std::nullopt;
    return SocketRequest{*secure, {{"Authorization", "Bearer " + pairing.authToken()}}};
}

} // namespace ferry
