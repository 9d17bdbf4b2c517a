#include "http_session.h"

#include "http_reading.h"
#include "routes.h"
#include "websocket_session.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>

namespace relay {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t keptBufferCapacity = 4096;
// How long a refused client gets to stop sending before the connection closes under it.
constexpr auto lingerTime = std::chrono::seconds(2);

bool isReceiverPath(std::string_view target) {
    auto route = parseRoute(target);
    return route && route->call == Call::connect;
}

} // namespace

HTTPSession::HTTPSession(ServerState& state, TLSStream stream, ConnectionLimiter::Admission admission)
    : state_(state), stream_(std::move(stream)), admission_(std::move(admission)), deadline_(stream_.get_executor()),
      buffer_(maxUnparsed), chunkHeader_(chunkExtensionCheck()) {}

void HTTPSession::run() {
    state_.sessions.push_back(*this);
    armDeadline(state_.config.clientTimeout);
    stream_.async_handshake([self = shared_from_this()](error_code error) {
        if (error)
            return self->closeNow();
        self->readHead();
    });
}

void HTTPSession::drain() {
    draining_ = true;
    if (phase_ == Phase::handshake || (phase_ == Phase::waiting && buffer_.size() == 0))
        closeNow();
}

void HTTPSession::armDeadline(std::chrono::steady_clock::duration after) {
    deadline_.expires_after(after);
    deadline_.async_wait([weak = weak_from_this()](error_code error) {
        if (error)
            return;
        if (auto self = weak.lock())
            self->closeNow();
    });
}

void HTTPSession::closeNow() {
    phase_ = Phase::closing;
    deadline_.cancel();
    stream_.close();
}

void HTTPSession::readHead() {
    if (draining_ && buffer_.size() == 0)
        return closeNow();
    // The first request shares the deadline armed when the connection came in, so a client that dawdles
    // over the handshake has that much less time for its request; a kept-alive connection starts afresh.
    if (phase_ != Phase::handshake)
        armDeadline(state_.config.clientTimeout);
    phase_ = Phase::waiting;
    body_.release();
    if (buffer_.size() == 0 && buffer_.capacity() > keptBufferCapacity)
        buffer_.shrink_to_fit();
    parser_.emplace();
    limitParser(*parser_, state_.config.maxBody, chunkHeader_);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code error, std::size_t) { self->onHead(error); });
}

void HTTPSession::onHead(error_code error) {
    if (error) {
        if (auto refusal = refusalOfHeadError(error))
            return refuse(refusal->status, refusal->message);
        return closeNow();
    }
    phase_ = Phase::reading;
    if (auto refusal = refusalOfHead(*parser_))
        return refuse(refusal->status, refusal->message);
    // Upgrade headers on any other path are no reason to refuse an ordinary call.
    if (boost::beast::websocket::is_upgrade(parser_->get()) && isReceiverPath(parser_->get().target()))
        return upgrade();
    // What the body may take is set aside before it is read; a chunked one may take the most a body may.
    std::size_t announced = parser_->content_length() ? static_cast<std::size_t>(*parser_->content_length())
                            : parser_->chunked()      ? state_.config.maxBody
                                                      : 0;
    if (announced > 0) {
        auto reserved = state_.bodies.reserve(announced);
        if (!reserved)
            return refuse(503, "the relay is busy", "5");
        body_ = std::move(*reserved);
    }
    if (boost::beast::iequals(parser_->get()[http::field::expect], "100-continue") && !parser_->is_done()) {
        auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
        return http::async_write(stream_, *interim,
                                 [self = shared_from_this(), interim](error_code error, std::size_t) {
                                     if (error)
                                         return self->closeNow();
                                     self->readBody();
                                 });
    }
    readBody();
}

void HTTPSession::readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code error, std::size_t) { self->onBody(error); });
}

void HTTPSession::onBody(error_code error) {
    if (error) {
        if (auto refusal = refusalOfBodyError(error))
            return refuse(refusal->status, refusal->message);
        return closeNow();
    }
    handleCall();
}

void HTTPSession::handleCall() {
    phase_ = Phase::handling;
    // The relay answers within the ack wait; the client's deadline starts again for the answer's write.
    deadline_.cancel();
    auto& request = parser_->get();
    bool keepAlive = request.keep_alive();
    HTTPCall call{std::string(request.method_string()), std::string(request.target()),
                  std::string(request[http::field::authorization]), std::move(request.body()), admission_.source()};
    state_.relay.handle(std::move(call), [self = shared_from_this(), keepAlive](HTTPAnswer answer) {
        self->respond(std::move(answer), keepAlive);
    });
    // The relay has taken what it keeps of the body (the store counts that against its own budget).
    body_.release();
}

void HTTPSession::upgrade() {
    auto& request = parser_->get();
    HTTPCall call{std::string(request.method_string()),
                  std::string(request.target()),
                  std::string(request[http::field::authorization]),
                  {},
                  admission_.source()};
    auto admitted = state_.relay.admitReceiver(call);
    if (std::holds_alternative<std::string>(admitted) && !admission_.becomeReceiver()) {
        JSON body = JSON::object();
        body["error"] = "too many desktop connections from this address";
        admitted = HTTPAnswer{429, body.dump(), "application/json", {{"Retry-After", "60"}}};
    }
    if (auto* refused = std::get_if<HTTPAnswer>(&admitted)) {
        ++state_.metrics.responses[refused->status];
        return respond(std::move(*refused), false);
    }
    phase_ = Phase::closing;
    deadline_.cancel();
    unlink();
    auto session = std::make_shared<WebSocketSession>(state_, std::move(stream_), std::move(admission_),
                                                      std::get<std::string>(std::move(admitted)));
    session->accept(parser_->release());
}

void HTTPSession::refuse(unsigned status, const char* message, const char* retryAfter) {
    ++state_.metrics.responses[status];
    body_.release();
    JSON body = JSON::object();
    body["error"] = message;
    response_.emplace(static_cast<http::status>(status), 11);
    response_->set(http::field::content_type, "application/json");
    if (retryAfter)
        response_->set(http::field::retry_after, retryAfter);
    response_->body() = body.dump();
    response_->keep_alive(false);
    response_->prepare_payload();
    phase_ = Phase::writing;
    armDeadline(state_.config.clientTimeout);
    http::async_write(stream_, *response_, [self = shared_from_this()](error_code error, std::size_t) {
        if (error)
            return self->closeNow();
        self->lingerThenClose();
    });
}

void HTTPSession::respond(HTTPAnswer answer, bool keepAlive) {
    body_.release();
    if (!stream_.isOpen() || phase_ == Phase::closing)
        return;
    keepAlive = keepAlive && !draining_ && !state_.relay.draining();
    response_.emplace(static_cast<http::status>(answer.status), 11);
    if (!answer.body.empty() && !answer.contentType.empty())
        response_->set(http::field::content_type, answer.contentType);
    for (auto& [name, value] : answer.headers)
        response_->set(name, value);
    response_->body() = std::move(answer.body);
    response_->keep_alive(keepAlive);
    response_->prepare_payload();
    phase_ = Phase::writing;
    armDeadline(state_.config.clientTimeout);
    http::async_write(stream_, *response_, [self = shared_from_this()](error_code error, std::size_t) {
        if (error)
            return self->closeNow();
        bool again = self->response_->keep_alive();
        self->response_.reset();
        if (!again) {
            self->phase_ = Phase::closing;
            self->deadline_.cancel();
            return self->stream_.shutdown();
        }
        self->readHead();
    });
}

void HTTPSession::lingerThenClose() {
    // The client may still be sending what was refused. Closing with its bytes unread would reset the
    // connection and could destroy the answer before the client reads it, so the rest is read and dropped.
    phase_ = Phase::closing;
    stream_.closeNotify();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    armDeadline(lingerTime);
    discard(std::make_shared<std::array<char, 4096>>());
}

void HTTPSession::discard(std::shared_ptr<std::array<char, 4096>> sink) {
    stream_.socket().async_read_some(boost::asio::buffer(*sink),
                                     [self = shared_from_this(), sink](error_code error, std::size_t) {
                                         if (error)
                                             return self->closeNow();
                                         self->discard(sink);
                                     });
}

} // namespace relay
