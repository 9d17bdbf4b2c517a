#include "connections.h"

#include <algorithm>

namespace relay {

std::string sourceKey(const boost::asio::ip::address& address, unsigned ipv6Prefix) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        auto bytes = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    auto bytes = address.to_v6().to_bytes();
    ipv6Prefix = std::min(ipv6Prefix, 128u);
    std::string key(bytes.begin(), bytes.begin() + (ipv6Prefix + 7) / 8);
    if (ipv6Prefix % 8 != 0)
        key.back() = static_cast<char>(static_cast<unsigned char>(key.back()) & (0xffu << (8 - ipv6Prefix % 8)));
    // The length goes along, so that a prefix never equals an IPv4 address of the same bytes.
    key.push_back(static_cast<char>(ipv6Prefix));
    return key;
}

std::optional<ConnectionLimiter::Admission> ConnectionLimiter::admit(const boost::asio::ip::address& address) {
    if (total_ >= maxTotal_) {
        metrics_.refused(Metrics::Refusal::total);
        return std::nullopt;
    }
    std::string key = sourceKey(address, ipv6Prefix_);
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

bool ConnectionLimiter::admitReceiver(const std::string& key) {
    std::size_t& count = receiversPerAddress_[key];
    if (count >= maxReceiversPerAddress_) {
        if (count == 0)
            receiversPerAddress_.erase(key);
        return false;
    }
    ++count;
    return true;
}

void ConnectionLimiter::release(const std::string& key, bool receiver) {
    auto found = perAddress_.find(key);
    if (found != perAddress_.end() && --found->second == 0)
        perAddress_.erase(found);
    if (receiver) {
        auto held = receiversPerAddress_.find(key);
        if (held != receiversPerAddress_.end() && --held->second == 0)
            receiversPerAddress_.erase(held);
    }
    --total_;
    metrics_.connections = total_;
}

} // namespace relay
