// The load's coroutines: compiled once for every relay benchmark, as their Beast templates take minutes.
#include "relay_load.h"

namespace relayload {

// Serializing the whole request to a string lets the sender write it with one async_write, and
// prepare_payload sets Content-Length from the JSON body. Version 11 is HTTP/1.1, whose keep-alive
// lets one sender connection carry post after post.
std::string postRequest(const ferry::Pairing& pairing, std::uint16_t port, const std::string& id,
                        const std::string& payload) {
    http::request<http::string_body> post(http::verb::post, "/v1/" + pairing.installationID() + "/messages", 11);
    post.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    post.set(http::field::authorization, "Bearer " + pairing.authToken());
    post.set(http::field::content_type, "application/json");
    post.body() = nlohmann::json{{"id", id}, {"payload", payload}}.dump();
    post.keep_alive(true);
    post.prepare_payload();
    std::ostringstream wire;
    wire << post;
    return wire.str();
}

// The receiver holds its connection on load.home(index), its index modulo the number of relays.
// Each run of this coroutine moves connecting down once and then moves either connected or
// failedReceivers up, which connectAll's window and the caller's wait rely on.
awaitable<void> receiver(Load& load, std::size_t index) {
    const ferry::Pairing& pairing = load.pairings[index];
    const tcp::endpoint relay = load.relays[load.home(index)];
    WebSocket ws(co_await net::this_coro::executor, load.tls);
    bool opened = false;
    try {
        tcp::socket& socket = beast::get_lowest_layer(ws).socket();
        socket.open(tcp::v4());
        int on = 1;
        // The port is chosen at connect time, so that many connections share a source address.
        ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        // Each block of 100 receivers shares one source address. For example, receiver 250 gives
        // loopbackAddress(2), which is 127.0.0.4. Port 0 leaves the choice of port to the kernel.
        socket.bind(tcp::endpoint(net::ip::make_address(loopbackAddress(index / 100)), 0));
        co_await socket.async_connect(relay, use_awaitable);
        socket.set_option(tcp::no_delay(true));
        co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
        std::string authorization = "Bearer " + pairing.authToken();
        // The token is captured by value, so the decorator still has it when async_handshake below
        // builds the upgrade request.
        ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
            request.set(http::field::authorization, authorization);
        }));
        co_await ws.async_handshake("127.0.0.1:" + std::to_string(relay.port()),
                                    "/v1/" + pairing.installationID() + "/connect", use_awaitable);
        // The catch below uses this flag to pick which counters to adjust. Any failure after this
        // point counts as a closed receiver, not a failed one.
        opened = true;
        --load.connecting;
        ++load.connected;
        ws.text(true);
        // A desktop that never sends a frame is sent away once its first ping is overdue; a long-lived load
        // pings at once instead of every 30 s.
        co_await ws.async_write(net::buffer(std::string_view("ping")), use_awaitable);
        beast::flat_buffer buffer;
        const std::string receipt = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7";
        for (;;) {
            co_await ws.async_read(buffer, use_awaitable);
            // Parsing without exceptions turns text that is not JSON into a discarded value, which
            // fails is_object and is skipped. consume empties the buffer so the next read does not
            // append to this frame.
            auto frame = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            buffer.consume(buffer.size());
            if (!frame.is_object() || frame.value("type", "") != "message")
                continue;
            std::string id = frame.value("id", "");
            // The entry is erased once it is timed. An id with no entry is still acked but adds no
            // sample.
            if (auto posted = load.postWritten.find(id); posted != load.postWritten.end()) {
                load.toDesktop.push_back(ms(Clock::now() - posted->second));
                load.postWritten.erase(posted);
            }
            nlohmann::json ack = {{"type", "ack"}, {"id", id}, {"receipt", receipt}};
            // The ack's time is stored before the write is awaited, so the sender finds it when
            // the 200 answer arrives.
            load.ackWritten[id] = Clock::now();
            co_await ws.async_write(net::buffer(ack.dump()), use_awaitable);
            ++load.acks;
        }
    } catch (const std::exception&) {
    }
    if (opened) {
        --load.connected;
        ++load.closedReceivers;
    } else {
        --load.connecting;
        ++load.failedReceivers;
    }
}

// Only jobs[to] is served; how many senders share a relay is up to the caller.
awaitable<void> sender(Load& load, std::size_t to) {
    beast::ssl_stream<beast::tcp_stream> stream(co_await net::this_coro::executor, load.tls);
    const tcp::endpoint relay = load.relays[to];
    try {
        tcp::socket& socket = beast::get_lowest_layer(stream).socket();
        co_await socket.async_connect(relay, use_awaitable);
        socket.set_option(tcp::no_delay(true));
        co_await stream.async_handshake(ssl::stream_base::client, use_awaitable);
        ++load.sendersReady;
        beast::flat_buffer buffer;
        for (;;) {
            // The wake timer expires at time_point::max, so the wait ends only when enqueue
            // cancels one waiter or endSchedule cancels all of them. The cancellation error lands
            // in `woken` instead of throwing. The queue is checked again because another sender
            // may already have taken the job.
            while (load.jobs[to].empty()) {
                if (!load.scheduling)
                    co_return;
                boost::system::error_code woken;
                co_await load.wakes[to]->async_wait(net::redirect_error(use_awaitable, woken));
            }
            Load::Job job = load.jobs[to].front();
            load.jobs[to].pop_front();
            // A fresh lowercase UUID per post is the key shared with the receivers through
            // postWritten and ackWritten.
            std::string id = harbor::text::lowercased(harbor::randomUUID());
            std::string post = postRequest(load.pairings[job.receiver], relay.port(), id, load.payload);
            auto written = Clock::now();
            load.postWritten[id] = written;
            co_await net::async_write(stream, net::buffer(post), use_awaitable);
            http::response<http::string_body> answer;
            co_await http::async_read(stream, buffer, answer, use_awaitable);
            load.lastAnswer = Clock::now();
            if (answer.result_int() == 200) {
                ++load.receipts;
                // Latency from the scheduled time includes the wait for a free sender, while the
                // service time starts just before the write.
                load.latencies.push_back(ms(load.lastAnswer - job.scheduled));
                load.serviceTimes.push_back(ms(load.lastAnswer - written));
                if (auto acked = load.ackWritten.find(id); acked != load.ackWritten.end()) {
                    load.backToSender.push_back(ms(load.lastAnswer - acked->second));
                    load.ackWritten.erase(acked);
                }
            } else if (answer.result_int() == 202) {
                ++load.queued;
                auto body = nlohmann::json::parse(answer.body(), nullptr, false);
                if (body.is_object() && body.value("macConnected", true) == false)
                    ++load.queuedOffline;
                load.ackWritten.erase(id);
            } else {
                ++load.failedPosts;
                ++load.refused[answer.result_int()];
            }
            // Throwing ends this sender. The catch counts one failed post and one broken sender,
            // and also does so when connecting fails before sendersReady.
            if (!answer.keep_alive())
                throw std::runtime_error("the relay closed a keep-alive connection");
        }
    } catch (const std::exception&) {
        ++load.failedPosts;
        ++load.brokenSenders;
    }
}

// This waits in 1 ms steps while `window` receivers are still connecting; each receiver lowers
// connecting once it opens or fails.
awaitable<void> connectAll(Load& load, std::size_t window) {
    net::steady_timer pause(co_await net::this_coro::executor);
    for (std::size_t i = 0; i < load.pairings.size(); ++i) {
        while (load.connecting >= window) {
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(use_awaitable);
        }
        ++load.connecting;
        net::co_spawn(load.context, receiver(load, i), net::detached);
    }
}

awaitable<void> schedulePosts(Load& load, std::size_t total, Clock::duration period) {
    net::steady_timer tick(co_await net::this_coro::executor);
    auto start = Clock::now();
    for (std::size_t i = 0; i < total; ++i) {
        // Each deadline comes from the start time, not the last wake, so a late wake does not
        // shift later posts. With a period of 1 ms, post 5 is due at start plus 5 ms.
        auto at = start + period * static_cast<long>(i);
        tick.expires_at(at);
        co_await tick.async_wait(use_awaitable);
        // Spread over the receivers so that each post goes to a desktop that is idle, as in real use.
        load.enqueue({at, (i * 7919) % load.pairings.size()});
    }
    // Once scheduling is false and every wake is cancelled, each idle sender returns as soon as
    // its queue is empty.
    load.endSchedule();
}

} // namespace relayload
