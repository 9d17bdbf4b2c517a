#pragma once

// The store for one relay process: everything in this process's memory, gone when it exits.

#include "store.h"

#include <map>
#include <unordered_map>

namespace relay {

class MemoryStore final : public Store {
public:
    explicit MemoryStore(StoreLimits limits);

    void keepMessage(std::string pairing, std::string id, std::string payload, WallTime now, NewPairing newPairing,
                     Reply<Outcome<KeepResult>> reply) override;
    void messagesAfter(std::string pairing, std::uint64_t after, std::size_t maxCount, std::size_t maxBytes,
                       Reply<Outcome<HeldMessages>> reply) override;
    void acknowledge(std::string pairing, std::string id, std::string receipt, WallTime now,
                     Reply<Outcome<Acknowledged>> reply) override;
    void receipt(std::string pairing, std::string id, Reply<Outcome<ReceiptLookup>> reply) override;
    void status(std::string pairing, WallTime now, Reply<Outcome<PairingStatus>> reply) override;
    void createRequest(std::string pairing, RemoteRequest request, NewPairing newPairing,
                       Reply<Outcome<Stored>> reply) override;
    void currentRequest(std::string pairing, WallTime now, Reply<Outcome<CurrentRequest>> reply) override;
    void claimRequest(std::string pairing, std::string id, WallTime now, Reply<Outcome<ClaimResult>> reply) override;
    void registerDevice(std::string pairing, Device device, WallTime now, NewPairing newPairing,
                        Reply<Outcome<Stored>> reply) override;
    void receiverConnected(std::string pairing, WallTime now, NewPairing newPairing,
                           Reply<Outcome<Generation>> reply) override;
    void receiverSeen(std::string pairing, Generation generation, WallTime now, Reply<Outcome<bool>> reply) override;
    void receiverDisconnected(std::string pairing, Generation generation, WallTime now,
                              Reply<Outcome<Done>> reply) override;
    void expire(WallTime now, Reply<Outcome<ExpiredRequests>> reply) override;
    void counts(Reply<Outcome<StoreCounts>> reply) override;

private:
    enum class Kind { message, receipt, request, device, lastSeen };
    struct ExpiryKey {
        Kind kind;
        std::string pairing;
        std::string key; ///< lower-case message or request id, or device token
    };
    // Ordered by time, so a sweep touches only what is due.
    using ExpiryIndex = std::multimap<WallTime, ExpiryKey>;

    struct Message {
        std::uint64_t sequence = 0;
        std::string id;
        std::string payload;
        ExpiryIndex::iterator expiry;
    };
    struct Receipt {
        std::string receipt;
        std::uint64_t order = 0;
        ExpiryIndex::iterator expiry;
    };
    struct Request {
        RemoteRequest request;
        ExpiryIndex::iterator expiry;
    };
    struct DeviceEntry {
        Device device;
        ExpiryIndex::iterator expiry;
    };
    struct Pairing {
        std::map<std::uint64_t, std::string> queue;        ///< sequence to lower-case id
        std::unordered_map<std::string, Message> messages; ///< by lower-case id
        std::unordered_map<std::string, Receipt> receipts; ///< by lower-case id
        std::map<std::uint64_t, std::string> receiptOrder; ///< oldest receipt first
        std::vector<Request> requests;                     ///< oldest first
        std::vector<DeviceEntry> devices;                  ///< least recently registered first
        std::size_t messageBytes = 0; ///< what the held messages cost, as counted against the budgets
        std::uint64_t nextSequence = 1;
        std::uint64_t nextReceiptOrder = 1;
        std::uint64_t holder = 0; ///< generation of the connected receiver, 0 for none
        std::optional<WallTime> lastSeen;
        std::optional<ExpiryIndex::iterator> lastSeenExpiry;
    };
    using Pairings = std::unordered_map<std::string, Pairing>;

    Pairing* find(const std::string& pairing);
    /// The pairing's entry, made (and its cost counted) when missing.
    Pairing& obtain(const std::string& pairing);
    /// What a new entry for the pairing would cost, 0 when it exists.
    std::size_t costOfNew(const std::string& pairing) const;
    bool fits(std::size_t cost) const;
    /// What must stay free beyond a cost for the pairing: the last quarter of the budget is kept for pairings
    /// whose receiver is connected or was within the retention, so that made-up pairings cannot fill it.
    std::size_t reserveFor(const Pairing* state) const;
    void eraseMessage(Pairing& state, const std::string& key);
    void eraseReceipt(Pairing& state, const std::string& key);
    void eraseDevice(Pairing& state, std::size_t index);
    void eraseRequest(Pairing& state, std::size_t index);
    void dropIfEmpty(Pairings::iterator pairing);
    void dropIfEmpty(const std::string& pairing);

    StoreLimits limits_;
    Pairings pairings_;
    ExpiryIndex expiries_;
    std::uint64_t nextGeneration_ = 1;
    StoreCounts counts_;
};

} // namespace relay
