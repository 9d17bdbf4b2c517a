// The HTTP client of the relay's tests.
#include "relay_client_io.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace relaytest {

using namespace client_io;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Builds one HTTP/1.1 request from the call, writes it and reads the reply on a stream that is
// already connected (and, for HTTPS, already past its TLS handshake). Both steps run against the
// one deadline the caller took, so connecting, handshaking, writing and reading share a single
// budget. `stream` carries the bytes; `socket` is its TCP layer, handed to runOperation together
// with `io`.
template <class Stream>
HTTPReply exchange(net::io_context& io, Stream& stream, tcp::socket& socket, std::uint16_t port, const HTTPCall& call,
                   Clock::time_point deadline) {
    http::request<http::string_body> request;
    // A method Beast does not know is sent as its literal text instead of being refused, so a test
    // can send any verb.
    auto verb = http::string_to_verb(call.method);
    if (verb == http::verb::unknown)
        request.method_string(call.method);
    else
        request.method(verb);
    request.target(call.target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::connection, "close");
    if (call.bearer)
        request.set(http::field::authorization, "Bearer " + *call.bearer);
    // set replaces a field of the same name, so an entry in call.headers overrides the Host,
    // Connection or Authorization set above, and a name given twice keeps only its last value.
    for (const auto& [name, value] : call.headers)
        request.set(name, value);
    if (call.body) {
        // Content-Type is sent only with a body; prepare_payload then sets Content-Length from the
        // body's size.
        request.set(http::field::content_type, call.contentType);
        request.body() = *call.body;
        request.prepare_payload();
    }

    HTTPReply reply;
    error_code written = runOperation(io, socket, deadline,
                                      [&](auto handler) { http::async_write(stream, request, std::move(handler)); });
    // A relay may answer early (413, 431) and stop reading: its answer is what counts, so read in any case.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raised to 64 MiB so that a large reply is read whole instead of failing on the parser's
    // smaller default cap.
    parser.body_limit(64 * 1024 * 1024);
    error_code read = runOperation(io, socket, deadline,
                                   [&](auto handler) { http::async_read(stream, buffer, parser, std::move(handler)); });
    // A reply counts when its head was parsed and the read either ended cleanly, ended on a TLS
    // stream cut without close_notify, or had the whole message despite another error. A failed
    // write alone does not discard a reply that still arrived. Otherwise status stays 0 and both
    // errors go into `error`.
    if (parser.is_header_done() && (!read || read == ssl::error::stream_truncated || parser.is_done())) {
        const auto& response = parser.get();
        reply.status = static_cast<int>(response.result_int());
        reply.body = response.body();
        for (const auto& field : response)
            reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        return reply;
    }
    reply.error = (written ? "writing: " + written.message() + "; " : std::string()) + "reading: " + read.message();
    return reply;
}

} // namespace

HTTPCall request(std::string method, std::string target, std::optional<std::string> bearer,
                 std::optional<std::string> body) {
    HTTPCall call;
    call.method = std::move(method);
    call.target = std::move(target);
    call.bearer = std::move(bearer);
    call.body = std::move(body);
    return call;
}

// Names are compared case-insensitively and the first match wins. A missing header gives an empty
// string, which cannot be told from one sent empty.
std::string HTTPReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, beast::string_view(name.data(), name.size())))
            return value;
    }
    return {};
}

harbor::JSON HTTPReply::json() const {
    return parseJSON(body);
}

// The verify callback accepts only a certificate whose name matches 127.0.0.1. The deadline starts
// here and covers the connect, the TLS handshake and the exchange together.
HTTPReply httpsRequest(const std::filesystem::path& caFile, std::uint16_t port, const HTTPCall& call) {
    net::io_context io;
    auto context = clientContext(caFile);
    beast::ssl_stream<beast::tcp_stream> stream(io, *context);
    stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    tcp::socket& socket = beast::get_lowest_layer(stream).socket();
    auto deadline = Clock::now() + call.timeout;
    HTTPReply reply;
    if (auto ec = connectSocket(io, socket, port, call.sourceAddress, deadline)) {
        reply.error = "connecting: " + ec.message();
        return reply;
    }
    if (auto ec = runOperation(io, socket, deadline, [&](auto handler) {
            stream.async_handshake(ssl::stream_base::client, std::move(handler));
        })) {
        reply.error = "TLS handshake: " + ec.message();
        return reply;
    }
    return exchange(io, stream, socket, port, call, deadline);
}

// The same exchange as httpsRequest, without TLS.
HTTPReply httpRequest(std::uint16_t port, const HTTPCall& call) {
    net::io_context io;
    beast::tcp_stream stream(io);
    tcp::socket& socket = stream.socket();
    auto deadline = Clock::now() + call.timeout;
    HTTPReply reply;
    if (auto ec = connectSocket(io, socket, port, call.sourceAddress, deadline)) {
        reply.error = "connecting: " + ec.message();
        return reply;
    }
    return exchange(io, stream, socket, port, call, deadline);
}

} // namespace relaytest
