#pragma once

// Which connections are open: counted against the limits in all and per address, and listed so that a
// drain can reach every one of them.

#include "metrics.h"

#include <boost/asio/ip/address.hpp>
#include <boost/intrusive/list.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace relay {

class ConnectionLimiter {
public:
    ConnectionLimiter(std::size_t maxTotal, std::size_t maxPerAddress, Metrics& metrics)
        : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress), metrics_(metrics) {}

    /// One open connection; gives its place back when destroyed.
    class Admission {
    public:
        Admission() = default;
        Admission(Admission&& other) noexcept
            : limiter_(std::exchange(other.limiter_, nullptr)), key_(std::move(other.key_)) {}
        Admission& operator=(Admission&& other) noexcept {
            if (this != &other) {
                release();
                limiter_ = std::exchange(other.limiter_, nullptr);
                key_ = std::move(other.key_);
            }
            return *this;
        }
        ~Admission() { release(); }

    private:
        friend class ConnectionLimiter;
        Admission(ConnectionLimiter* limiter, std::string key) : limiter_(limiter), key_(std::move(key)) {}
        void release() {
            if (limiter_)
                limiter_->release(key_);
            limiter_ = nullptr;
        }
        ConnectionLimiter* limiter_ = nullptr;
        std::string key_;
    };

    /// A place for a connection from `address`, or nothing when a limit is reached (counted as refused).
    std::optional<Admission> admit(const boost::asio::ip::address& address);
    std::size_t total() const { return total_; }

private:
    void release(const std::string& key);

    std::size_t maxTotal_;
    std::size_t maxPerAddress_;
    Metrics& metrics_;
    std::size_t total_ = 0;
    std::unordered_map<std::string, std::size_t> perAddress_;
};

/// A connection the server can ask to wind down.
class Tracked : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
public:
    virtual ~Tracked() = default;
    /// Finish what is under way and close; new work is refused.
    virtual void drain() = 0;
};

using TrackedList = boost::intrusive::list<Tracked, boost::intrusive::constant_time_size<false>>;

} // namespace relay
