#include "connections.h"

namespace relay {

namespace {

// The address's bytes; an IPv4-mapped IPv6 address counts as its IPv4 address.
std::string keyOf(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        auto bytes = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    auto bytes = address.to_v6().to_bytes();
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

std::optional<ConnectionLimiter::Admission> ConnectionLimiter::admit(const boost::asio::ip::address& address) {
    if (total_ >= maxTotal_) {
        metrics_.refused(Metrics::Refusal::total);
        return std::nullopt;
    }
    std::string key = keyOf(address);
    std::size_t& count = perAddress_[key];
    if (count >= maxPerAddress_) {
        metrics_.refused(Metrics::Refusal::perAddress);
        return std::nullopt;
    }
    ++count;
    ++total_;
    metrics_.connections = total_;
    return Admission(this, std::move(key));
}

void ConnectionLimiter::release(const std::string& key) {
    auto found = perAddress_.find(key);
    if (found != perAddress_.end() && --found->second == 0)
        perAddress_.erase(found);
    --total_;
    metrics_.connections = total_;
}

} // namespace relay
