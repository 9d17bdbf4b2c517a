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

/// Who a client is for the per-address limits: an IPv4 address (an IPv4-mapped IPv6 one counts as such), or the
/// first `ipv6Prefix` bits of an IPv6 address, since one host or home usually holds a whole /64. Bytes, not text.
std::string sourceKey(const boost::asio::ip::address& address, unsigned ipv6Prefix = 64);

class ConnectionLimiter {
public:
    ConnectionLimiter(std::size_t maxTotal, std::size_t maxPerAddress, Metrics& metrics, unsigned ipv6Prefix = 64,
                      std::size_t maxReceiversPerAddress = 10)
        : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress), maxReceiversPerAddress_(maxReceiversPerAddress),
          ipv6Prefix_(ipv6Prefix), metrics_(metrics) {}

    /// One open connection; gives its place back when destroyed.
    class Admission {
    public:
        Admission() = default;
        Admission(Admission&& other) noexcept
            : limiter_(std::exchange(other.limiter_, nullptr)), key_(std::move(other.key_)),
              receiver_(std::exchange(other.receiver_, false)) {}
        Admission& operator=(Admission&& other) noexcept {
            if (this != &other) {
                release();
                limiter_ = std::exchange(other.limiter_, nullptr);
                key_ = std::move(other.key_);
                receiver_ = std::exchange(other.receiver_, false);
            }
            return *this;
        }
        ~Admission() { release(); }

        /// The source the connection counts against (see sourceKey).
        const std::string& source() const { return key_; }
        /// Counts the connection as a desktop's too; false, changing nothing, when its source holds the most
        /// desktop connections it may.
        bool becomeReceiver() { return limiter_ && (receiver_ || (receiver_ = limiter_->admitReceiver(key_))); }

    private:
        friend class ConnectionLimiter;
        Admission(ConnectionLimiter* limiter, std::string key) : limiter_(limiter), key_(std::move(key)) {}
        void release() {
            if (limiter_)
                limiter_->release(key_, receiver_);
            limiter_ = nullptr;
            receiver_ = false;
        }
        ConnectionLimiter* limiter_ = nullptr;
        std::string key_;
        bool receiver_ = false;
    };

    /// A place for a connection from `address`, or nothing when a limit is reached (counted as refused).
    std::optional<Admission> admit(const boost::asio::ip::address& address);
    std::size_t total() const { return total_; }
    unsigned ipv6Prefix() const { return ipv6Prefix_; }

private:
    bool admitReceiver(const std::string& key);
    void release(const std::string& key, bool receiver);

    std::size_t maxTotal_;
    std::size_t maxPerAddress_;
    std::size_t maxReceiversPerAddress_;
    unsigned ipv6Prefix_;
    Metrics& metrics_;
    std::size_t total_ = 0;
    std::unordered_map<std::string, std::size_t> perAddress_;
    std::unordered_map<std::string, std::size_t> receiversPerAddress_;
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

namespace relay {

/// Request bodies being read, in all: each call reserves what its body may need before reading it, so that
/// many connections with large bodies cannot together hold more than the budget.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t maxBytes) : maxBytes_(maxBytes) {}

    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
        Reservation& operator=(Reservation&& other) noexcept {
            if (this != &other) {
                release();
                budget_ = std::exchange(other.budget_, nullptr);
                bytes_ = std::exchange(other.bytes_, 0);
            }
            return *this;
        }
        ~Reservation() { release(); }
        void release() {
            if (budget_)
                budget_->inUse_ -= bytes_;
            budget_ = nullptr;
            bytes_ = 0;
        }

    private:
        friend class BodyBudget;
        Reservation(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        BodyBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    /// Room for `bytes`, or nothing when the budget has not that much left.
    std::optional<Reservation> reserve(std::size_t bytes) {
        if (bytes > maxBytes_ - inUse_)
            return std::nullopt;
        inUse_ += bytes;
        return Reservation(this, bytes);
    }
    std::size_t inUse() const { return inUse_; }

private:
    std::size_t maxBytes_;
    std::size_t inUse_ = 0;
};

} // namespace relay
