#include "websocket_session.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

namespace relay {

namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// Beyond this the buffer of the last large frame is given back, so an idle receiver holds next to nothing.
constexpr std::size_t keptReadCapacity = 4096;
// A desktop pings this long after it connects, and then as often: one that has sent nothing by this time plus
// the client timeout is no desktop, and gives its slot back.
constexpr auto pingPeriod = std::chrono::seconds(30);

websocket::close_reason reasonFor(CloseCause cause) {
    switch (cause) {
    case CloseCause::replaced:
        return websocket::close_reason(websocket::close_code::normal, "Replaced by a newer connection");
    case CloseCause::draining:
        return websocket::close_reason(websocket::close_code::going_away, "Relay shutting down");
    case CloseCause::tooManyNewPairings:
        return websocket::close_reason(websocket::close_code::try_again_later, "Too many new pairings from this address");
    case CloseCause::unavailable:
        break;
    }
    return websocket::close_reason(websocket::close_code::try_again_later, "Relay storage unavailable");
}

} // namespace

WebSocketSession::WebSocketSession(ServerState& state, TLSStream stream, ConnectionLimiter::Admission admission,
                                   std::string pairing)
    : state_(state), socket_(std::move(stream)), admission_(std::move(admission)),
      firstFrame_(socket_.get_executor()) {
    this->pairing = std::move(pairing);
    this->source = admission_.source();
    socket_.set_option(websocket::stream_base::timeout{
        state_.config.clientTimeout,
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(state_.config.receiverTimeout), false});
    socket_.read_message_max(maxIncomingFrame);
    socket_.auto_fragment(false);
    socket_.text(true);
}

WebSocketSession::~WebSocketSession() = default;

void WebSocketSession::accept(boost::beast::http::request<boost::beast::http::string_body> request) {
    state_.sessions.push_back(*this);
    socket_.async_accept(request, [self = shared_from_this()](error_code error) {
        if (error)
            return self->end();
        self->opened_ = true;
        if (self->closing_) // drained during the handshake
            return self->sendClose();
        self->firstFrame_.expires_after(pingPeriod + self->state_.config.clientTimeout);
        self->firstFrame_.async_wait([weak = self->weak_from_this()](error_code waited) {
            auto held = weak.lock();
            if (waited || !held || held->heard_ || held->ended_)
                return;
            held->socket_.next_layer().close();
            held->end();
        });
        // WebSocket pings count as being heard too.
        self->socket_.control_callback(
            [weak = self->weak_from_this()](websocket::frame_type, boost::beast::string_view) {
                if (auto held = weak.lock())
                    held->heard_ = true;
            });
        self->state_.relay.receiverOpened(self);
        self->read();
    });
}

void WebSocketSession::read() {
    socket_.async_read(incoming_, [self = shared_from_this()](error_code error, std::size_t) {
        if (error)
            return self->end();
        self->heard_ = true;
        self->firstFrame_.cancel();
        // Held strongly: while the store works on the frame, no read is pending, and nothing else keeps the
        // session alive.
        auto next = [self] {
            if (!self->ended_)
                self->read();
        };
        if (self->socket_.got_text() && !self->closing_) {
            std::string text = boost::beast::buffers_to_string(self->incoming_.data());
            self->incoming_.consume(self->incoming_.size());
            if (self->incoming_.capacity() > keptReadCapacity)
                self->incoming_.shrink_to_fit();
            return self->state_.relay.receiverText(self, text, std::move(next));
        }
        self->incoming_.consume(self->incoming_.size());
        if (self->incoming_.capacity() > keptReadCapacity)
            self->incoming_.shrink_to_fit();
        next();
    });
}

void WebSocketSession::send(std::string frame) {
    if (ended_ || closing_ || !opened_)
        return;
    queuedBytes_ += frame.size();
    queue_.push_back(std::move(frame));
    if (queue_.size() > maxQueuedFrames || queuedBytes_ > maxQueuedBytes) {
        // Not reading: a close frame would queue behind the rest, so the connection just ends.
        state_.metrics.receiverClosed(Metrics::ReceiverClose::overflow);
        socket_.next_layer().close();
        return end();
    }
    if (!writing_)
        writeNext();
}

void WebSocketSession::writeNext() {
    writing_ = true;
    socket_.async_write(boost::asio::buffer(queue_.front()),
                        [self = shared_from_this()](error_code error, std::size_t) {
                            self->writing_ = false;
                            if (error)
                                return self->end();
                            if (!self->queue_.empty()) {
                                self->queuedBytes_ -= self->queue_.front().size();
                                self->queue_.pop_front();
                            }
                            if (self->closing_)
                                return self->sendClose();
                            if (!self->queue_.empty())
                                return self->writeNext();
                            self->state_.relay.receiverDrained(self);
                        });
}

void WebSocketSession::close(CloseCause cause) {
    if (ended_ || closing_)
        return;
    closing_ = reasonFor(cause);
    // What is queued behind the frame being written is dropped; the messages stay held by the store.
    if (writing_)
        queue_.erase(queue_.begin() + 1, queue_.end());
    else
        queue_.clear();
    queuedBytes_ = 0;
    for (const auto& frame : queue_)
        queuedBytes_ += frame.size();
    if (opened_ && !writing_)
        sendClose();
}

void WebSocketSession::sendClose() {
    if (closeSent_ || ended_)
        return;
    closeSent_ = true;
    socket_.async_close(*closing_, [self = shared_from_this()](error_code) {
        // The read loop sees the end of the close handshake (or its timeout) and ends the session.
        if (!self->socket_.next_layer().isOpen())
            self->end();
    });
}

void WebSocketSession::drain() {
    if (!opened_) {
        socket_.next_layer().close();
        return;
    }
    close(CloseCause::draining);
}

void WebSocketSession::end() {
    if (ended_)
        return;
    ended_ = true;
    // A frame being written stays until its write ends; closing the socket ends it at once.
    queue_.erase(writing_ && !queue_.empty() ? queue_.begin() + 1 : queue_.begin(), queue_.end());
    queuedBytes_ = 0;
    unlink();
    firstFrame_.cancel();
    if (opened_)
        state_.relay.receiverClosed(shared_from_this());
    socket_.next_layer().close();
}

} // namespace relay
