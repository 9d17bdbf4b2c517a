#pragma once

// One receiver's WebSocket over TLS: frames from the relay go out in order through a bounded queue; frames
// from the receiver go to the relay. A receiver that stops reading fills its queue and is closed rather than
// buffered without end.

#include "connections.h"
#include "relay.h"
#include "server_state.h"
#include "tls_stream.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relay {

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession>, public ReceiverLink, public Tracked {
public:
    /// Frames and bytes a receiver may have queued before it counts as not reading.
    static constexpr std::size_t maxQueuedFrames = 256;
    static constexpr std::size_t maxQueuedBytes = 4 * 1024 * 1024;
    /// The largest frame a receiver may send: acknowledgements and pings are small.
    static constexpr std::size_t maxIncomingFrame = 64 * 1024;

    WebSocketSession(ServerState& state, TLSStream stream, ConnectionLimiter::Admission admission, std::string pairing);
    ~WebSocketSession() override;

    /// Completes the upgrade the HTTP session read.
    void accept(boost::beast::http::request<boost::beast::http::string_body> request);

    void send(std::string frame) override;
    void close(CloseCause cause) override;
    std::size_t queuedBytes() const override { return queuedBytes_; }
    std::size_t queuedFrames() const override { return queue_.size(); }
    void drain() override;

private:
    void read();
    void writeNext();
    void sendClose();
    void end();

    ServerState& state_;
    boost::beast::websocket::stream<TLSStream> socket_;
    ConnectionLimiter::Admission admission_;
    boost::beast::flat_buffer incoming_;
    boost::asio::steady_timer firstFrame_;
    bool heard_ = false; ///< the receiver has sent a frame
    // A deque, so that the frame being written stays where it is while more are queued behind it.
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool opened_ = false;
    bool ended_ = false;
    std::optional<boost::beast::websocket::close_reason> closing_;
    bool closeSent_ = false;
};

} // namespace relay
