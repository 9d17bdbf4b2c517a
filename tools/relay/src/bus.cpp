#include "bus.h"

#include <boost/asio/post.hpp>

#include <memory>

namespace relay {

void LocalBus::publish(BusEvent event) {
    auto shared = std::make_shared<const BusEvent>(std::move(event));
    for (const Subscriber& subscriber : subscribers_)
        boost::asio::post(subscriber.executor, [handler = subscriber.handler, shared] { handler(*shared); });
}

void LocalBus::subscribe(boost::asio::any_io_executor executor, std::function<void(const BusEvent&)> handler) {
    subscribers_.push_back({std::move(executor), std::move(handler)});
}

} // namespace relay
