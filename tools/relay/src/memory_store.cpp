/*
 * Keeps all relay state for each pairing in process memory: queued messages, receipts, dictation
 * requests, registered devices, and the generation of the connected receiver. Every operation
 * finishes and calls its reply before returning. counts_.bytes charges each item a fixed overhead
 * plus its string sizes. Insert paths check fits before adding, and each erase helper subtracts
 * exactly what was added, so removal must go through the helpers. A single time-ordered multimap
 * holds the expiry entries; each item keeps the iterator of its own entry, and expire walks the
 * map from the front, erasing through the same helpers.
 */
#include "memory_store.h"

#include <algorithm>

namespace relay {

namespace {

// A request is current only while its state is requested; claimRequest writes accepted and expire
// reports expired.
const char* const requested = "requested";
const char* const accepted = "accepted";
const char* const expired = "expired";

// What an item costs beyond its own bytes: its map nodes, its expiry entry with a copy of the pairing's id,
// and the allocator's share. Measured with a million tiny messages at about 600 bytes each, so that a flood
// of tiny items fills the store's budget as fast as its resident memory grows.
constexpr std::size_t itemOverhead = 512;
// A pairing's own entry: its maps and the key, also measured (a last-seen time alone holds one).
constexpr std::size_t pairingOverhead = 640;

// For example, a platform of 3 bytes, an environment of 10 and a 64-byte token cost 512 + 77 = 589
// bytes.
std::size_t deviceCost(const Device& device) {
    return itemOverhead + device.platform.size() + device.environment.size() + device.token.size();
}

// The state text counts, so changing a request's state changes its cost.
std::size_t requestCost(const RemoteRequest& request) {
    return itemOverhead + request.id.size() + request.state.size();
}

} // namespace

MemoryStore::MemoryStore(StoreLimits limits) : limits_(limits) {}

// Null for an unknown pairing; the pointer stays valid across rehashing, since unordered_map does
// not move its elements, and is lost only when the entry is erased.
MemoryStore::Pairing* MemoryStore::find(const std::string& pairing) {
    auto found = pairings_.find(pairing);
    return found == pairings_.end() ? nullptr : &found->second;
}

// A no-op for an unknown key. Removes the message from the expiry index, the sequence queue and
// the id map, erasing the map entry last because the earlier steps read its fields.
void MemoryStore::eraseMessage(Pairing& state, const std::string& key) {
    auto message = state.messages.find(key);
    if (message == state.messages.end())
        return;
    std::size_t cost = itemOverhead + message->second.id.size() + message->second.payload.size();
    counts_.bytes -= cost;
    state.messageBytes -= cost;
    --counts_.keptMessages;
    expiries_.erase(message->second.expiry);
    state.queue.erase(message->second.sequence);
    state.messages.erase(message);
}

void MemoryStore::eraseReceipt(Pairing& state, const std::string& key) {
    auto receipt = state.receipts.find(key);
    if (receipt == state.receipts.end())
        return;
    // The map key is the lower-cased id, the same string whose size acknowledge charged.
    counts_.bytes -= itemOverhead + key.size() + receipt->second.receipt.size();
    --counts_.receipts;
    expiries_.erase(receipt->second.expiry);
    state.receiptOrder.erase(receipt->second.order);
    state.receipts.erase(receipt);
}

// index must be in range; erasing from the vector shifts later entries down, so index 0 stays the
// oldest.
void MemoryStore::eraseDevice(Pairing& state, std::size_t index) {
    counts_.bytes -= deviceCost(state.devices[index].device);
    --counts_.devices;
    expiries_.erase(state.devices[index].expiry);
    state.devices.erase(state.devices.begin() + static_cast<std::ptrdiff_t>(index));
}

void MemoryStore::eraseRequest(Pairing& state, std::size_t index) {
    --counts_.requests;
    counts_.bytes -= requestCost(state.requests[index].request);
    expiries_.erase(state.requests[index].expiry);
    state.requests.erase(state.requests.begin() + static_cast<std::ptrdiff_t>(index));
}

// The pairing stays while anything is held, a receiver holds it, or a last-seen time is
// remembered; its overhead and key bytes come off exactly as obtain added them.
void MemoryStore::dropIfEmpty(Pairings::iterator pairing) {
    const Pairing& state = pairing->second;
    if (state.messages.empty() && state.receipts.empty() && state.requests.empty() && state.devices.empty() &&
        state.holder == 0 && !state.lastSeen) {
        counts_.bytes -= pairingOverhead + pairing->first.size();
        pairings_.erase(pairing);
    }
}

MemoryStore::Pairing& MemoryStore::obtain(const std::string& pairing) {
    // try_emplace makes the entry only when it is missing, so the pairing is charged once however
    // often this is called.
    auto [entry, made] = pairings_.try_emplace(pairing);
    if (made)
        counts_.bytes += pairingOverhead + pairing.size();
    return entry->second;
}

std::size_t MemoryStore::costOfNew(const std::string& pairing) const {
    return pairings_.contains(pairing) ? 0 : pairingOverhead + pairing.size();
}

std::size_t MemoryStore::reserveFor(const Pairing* state) const {
    // A null state also counts as unknown. With maxBytes 1,000,000, an item for a pairing that has
    // never had a receiver must leave 250,000 bytes free, while a known pairing may use the budget
    // to the end.
    bool known = state && (state->holder != 0 || state->lastSeen);
    return known ? 0 : limits_.maxBytes / 4;
}

bool MemoryStore::fits(std::size_t cost) const {
    // fits(0) asks whether the store is still at or under its budget.
    return counts_.bytes + cost <= limits_.maxBytes;
}

// Looks the pairing up again by name, for callers that hold only a pointer.
void MemoryStore::dropIfEmpty(const std::string& pairing) {
    if (auto found = pairings_.find(pairing); found != pairings_.end())
        dropIfEmpty(found);
}

void MemoryStore::keepMessage(std::string pairing, std::string id, std::string payload, WallTime now,
                              NewPairing newPairing, Reply<Outcome<KeepResult>> reply) {
    // Ids match regardless of case: every map key is the lower-cased id, while the stored Message
    // keeps the id as given.
    std::string key = lowercased(id);
    Pairing* state = find(pairing);
    KeepResult result;
    // Set before any check, so even a refusal tells the caller whether a receiver is connected.
    result.receiverConnected = state && state->holder != 0;
    std::size_t size = itemOverhead + id.size() + payload.size();
    // Checks run in order: a refused new pairing, an existing receipt (answered with the receipt),
    // a duplicate, the queue count, the pairing's byte share, and the store budget; nothing is
    // charged until all of them pass.
    if (!state && newPairing == NewPairing::refused) {
        result.kind = KeepResult::Kind::newPairingRefused;
        return reply(result);
    }
    if (state) {
        if (auto receipt = state->receipts.find(key); receipt != state->receipts.end()) {
            result.kind = KeepResult::Kind::acknowledged;
            result.receipt = receipt->second.receipt;
            return reply(result);
        }
        if (state->messages.contains(key)) {
            result.kind = KeepResult::Kind::alreadyKept;
            return reply(result);
        }
        if (state->queue.size() >= limits_.maxQueue) {
            result.kind = KeepResult::Kind::queueFull;
            return reply(result);
        }
        // A receiver that was never there cannot take anything off the queue: such a pairing is most likely
        // made up, and gets a smaller share.
        bool known = state->holder != 0 || state->lastSeen;
        std::size_t budget = known ? limits_.maxPairingBytes : limits_.maxPairingBytes / 8;
        // The first message of an empty queue passes whatever its size. With maxPairingBytes
        // 800,000, a pairing whose receiver was never seen gets 100,000.
        if (!state->queue.empty() && state->messageBytes + size > budget) {
            result.kind = KeepResult::Kind::pairingFull;
            return reply(result);
        }
    }
    // The check covers the message, the pairing's own entry if it is new, and the reserve for
    // unknown pairings.
    if (!fits(size + costOfNew(pairing) + reserveFor(state))) {
        result.kind = KeepResult::Kind::storeFull;
        return reply(result);
    }
    if (!state) {
        state = &obtain(pairing);
        result.createdPairing = true;
    }
    // Sequences only grow within a pairing, so queue order is arrival order and readers can resume
    // after the last sequence they saw.
    std::uint64_t sequence = state->nextSequence++;
    result.sequence = sequence;
    // This is the newest sequence still queued, or 0 when the queue is empty; a gap to sequence -
    // 1 shows messages that were acknowledged or expired in between.
    result.previous = state->queue.empty() ? 0 : state->queue.rbegin()->first;
    auto expiry = expiries_.emplace(now + limits_.retention, ExpiryKey{Kind::message, pairing, key});
    state->queue.emplace(sequence, key);
    state->messages.emplace(key, Message{sequence, std::move(id), std::move(payload), expiry});
    counts_.bytes += size;
    state->messageBytes += size;
    ++counts_.keptMessages;
    result.kind = KeepResult::Kind::kept;
    reply(result);
}

void MemoryStore::messagesAfter(std::string pairing, std::uint64_t after, std::size_t maxCount, std::size_t maxBytes,
                                Reply<Outcome<HeldMessages>> reply) {
    HeldMessages held;
    if (Pairing* state = find(pairing)) {
        std::size_t bytes = 0;
        // upper_bound skips every sequence at or below after, so after 0 returns the whole queue.
        for (auto entry = state->queue.upper_bound(after); entry != state->queue.end(); ++entry) {
            const Message& message = state->messages.at(entry->second);
            // The first message is taken whatever its size, so one larger than maxBytes still goes
            // out. With maxBytes 1000 and payloads of 600, 300 and 200, the first two are returned
            // and more is set.
            if (held.messages.size() >= maxCount ||
                (!held.messages.empty() && bytes + message.payload.size() > maxBytes)) {
                held.more = true;
                break;
            }
            bytes += message.payload.size();
            held.messages.push_back({message.sequence, message.id, message.payload});
        }
    }
    reply(std::move(held));
}

void MemoryStore::acknowledge(std::string pairing, std::string id, std::string receipt, WallTime now,
                              Reply<Outcome<Acknowledged>> reply) {
    std::string key = lowercased(id);
    Pairing* state = find(pairing);
    // An unknown pairing or id gets a default-constructed Acknowledged rather than an error.
    if (!state)
        return reply(Acknowledged{});
    auto message = state->messages.find(key);
    if (message == state->messages.end())
        return reply(Acknowledged{});
    // The message's cost is freed before the receipt's is added. A message of 600 bytes (512 + 36
    // + 52) replaced by a receipt of 512 + 36 + 200 = 748 bytes needs only 148 bytes free.
    std::size_t freed = itemOverhead + message->second.id.size() + message->second.payload.size();
    std::size_t cost = itemOverhead + key.size() + receipt.size();
    // Tiny messages answered with large receipts must not grow the store past its budget.
    if (cost > freed && !fits(cost - freed))
        return reply(Acknowledged{false, true});
    // Once the message is gone, a later keepMessage with the same id finds the receipt and answers
    // acknowledged instead of queueing again.
    eraseMessage(*state, key);
    std::uint64_t order = state->nextReceiptOrder++;
    auto expiry = expiries_.emplace(now + limits_.retention, ExpiryKey{Kind::receipt, pairing, key});
    counts_.bytes += cost;
    ++counts_.receipts;
    state->receiptOrder.emplace(order, key);
    state->receipts.emplace(key, Receipt{std::move(receipt), order, expiry});
    // The oldest receipts beyond the limit are evicted by receiptOrder; the key is copied because
    // eraseReceipt deletes the entry that holds it.
    while (state->receipts.size() > limits_.maxReceiptsPerPairing) {
        std::string oldest = state->receiptOrder.begin()->second;
        eraseReceipt(*state, oldest);
    }
    reply(Acknowledged{true, false});
}

// Ready with the receipt, pending while the message is queued, or the default kind when neither is
// held.
void MemoryStore::receipt(std::string pairing, std::string id, Reply<Outcome<ReceiptLookup>> reply) {
    std::string key = lowercased(id);
    ReceiptLookup lookup;
    if (Pairing* state = find(pairing)) {
        if (auto receipt = state->receipts.find(key); receipt != state->receipts.end()) {
            lookup.kind = ReceiptLookup::Kind::ready;
            lookup.receipt = receipt->second.receipt;
        } else if (state->messages.contains(key)) {
            lookup.kind = ReceiptLookup::Kind::pending;
        }
    }
    reply(std::move(lookup));
}

// lastSeen is given in milliseconds since 1970 and is left out once it is forgotten; the time
// argument is not used.
void MemoryStore::status(std::string pairing, WallTime, Reply<Outcome<PairingStatus>> reply) {
    PairingStatus status;
    if (Pairing* state = find(pairing)) {
        status.receiverConnected = state->holder != 0;
        if (state->lastSeen)
            status.lastSeen = millisecondsSince1970(*state->lastSeen);
        status.queued = state->queue.size();
    }
    reply(status);
}

void MemoryStore::createRequest(std::string pairing, RemoteRequest request, NewPairing newPairing,
                                Reply<Outcome<Stored>> reply) {
    Stored result;
    // Decided before obtain, so createdPairing tells whether this call made the entry.
    bool made = !pairings_.contains(pairing);
    if (made && newPairing == NewPairing::refused)
        return reply(Stored{Stored::Kind::newPairingRefused});
    if (!fits(requestCost(request) + costOfNew(pairing) + reserveFor(find(pairing))))
        return reply(Stored{Stored::Kind::storeFull});
    result.createdPairing = made;
    Pairing& state = obtain(pairing);
    // At the limit the oldest request gives way, whatever its state; the budget check above does
    // not count the bytes this frees.
    if (state.requests.size() >= limits_.maxRequestsPerPairing)
        eraseRequest(state, 0);
    // expiresAt is the request's own deadline in milliseconds since 1970, not the retention, so a
    // time already past is removed at the next sweep.
    WallTime expiresAt{std::chrono::milliseconds(request.expiresAt)};
    auto expiry = expiries_.emplace(expiresAt, ExpiryKey{Kind::request, pairing, lowercased(request.id)});
    counts_.bytes += requestCost(request);
    state.requests.push_back({std::move(request), expiry});
    ++counts_.requests;
    reply(result);
}

void MemoryStore::currentRequest(std::string pairing, WallTime now, Reply<Outcome<CurrentRequest>> reply) {
    CurrentRequest current;
    if (Pairing* state = find(pairing)) {
        std::int64_t nowMilliseconds = millisecondsSince1970(now);
        // Newest first: the latest request that is still requested and unexpired wins, and older
        // ones stay stored.
        for (auto request = state->requests.rbegin(); request != state->requests.rend(); ++request) {
            if (request->request.state == requested && request->request.expiresAt > nowMilliseconds) {
                current.request = request->request;
                break;
            }
        }
    }
    reply(std::move(current));
}

void MemoryStore::claimRequest(std::string pairing, std::string id, WallTime now, Reply<Outcome<ClaimResult>> reply) {
    ClaimResult result;
    std::string key = lowercased(id);
    if (Pairing* state = find(pairing)) {
        std::int64_t nowMilliseconds = millisecondsSince1970(now);
        // Only the first matching, unexpired request is considered; a match already claimed gives
        // alreadyClaimed, and no match leaves the default kind.
        for (Request& request : state->requests) {
            if (lowercased(request.request.id) != key || request.request.expiresAt <= nowMilliseconds)
                continue;
            if (request.request.state == requested) {
                // The state's text counts towards the budget; a claimed request must cost what it holds.
                counts_.bytes -= requestCost(request.request);
                request.request.state = accepted;
                counts_.bytes += requestCost(request.request);
                result.kind = ClaimResult::Kind::claimed;
                result.request = request.request;
            } else {
                result.kind = ClaimResult::Kind::alreadyClaimed;
            }
            break;
        }
    }
    reply(std::move(result));
}

void MemoryStore::registerDevice(std::string pairing, Device device, WallTime now, NewPairing newPairing,
                                 Reply<Outcome<Stored>> reply) {
    Pairing* state = find(pairing);
    if (!state && newPairing == NewPairing::refused)
        return reply(Stored{Stored::Kind::newPairingRefused});
    Stored result;
    result.createdPairing = !state;
    if (state) {
        // Registering a known token again replaces its entry: the old one is erased first, which
        // frees its cost before the budget check and moves the device to the newest position.
        auto same = std::find_if(state->devices.begin(), state->devices.end(),
                                 [&](const DeviceEntry& entry) { return entry.device.token == device.token; });
        if (same != state->devices.end())
            eraseDevice(*state, static_cast<std::size_t>(same - state->devices.begin()));
    }
    if (!fits(deviceCost(device) + costOfNew(pairing) + reserveFor(state))) {
        // The erase above may have left the pairing empty, so it is dropped in that case.
        if (state)
            dropIfEmpty(pairing);
        return reply(Stored{Stored::Kind::storeFull});
    }
    if (!state)
        state = &obtain(pairing);
    // At the limit the least recently registered device gives way.
    if (state->devices.size() >= limits_.maxDevicesPerPairing)
        eraseDevice(*state, 0);
    auto expiry = expiries_.emplace(now + limits_.retention, ExpiryKey{Kind::device, pairing, device.token});
    counts_.bytes += deviceCost(device);
    ++counts_.devices;
    state->devices.push_back({std::move(device), expiry});
    reply(result);
}

void MemoryStore::receiverConnected(std::string pairing, WallTime now, NewPairing newPairing,
                                    Reply<Outcome<Generation>> reply) {
    // Otherwise always admitted: connections have limits of their own.
    bool made = !pairings_.contains(pairing);
    // An existing pairing is always admitted; a refused new one gets a default Generation.
    if (made && newPairing == NewPairing::refused)
        return reply(Generation{});
    Pairing& state = obtain(pairing);
    // Each connection takes a fresh value from one store-wide counter that starts at 1, so 0 stays
    // free to mean none, and only the newest holder passes the checks in receiverSeen and
    // receiverDisconnected.
    state.holder = nextGeneration_++;
    state.lastSeen = now;
    // While a receiver is connected lastSeen has no expiry; a new one starts at disconnect.
    if (state.lastSeenExpiry) {
        expiries_.erase(*state.lastSeenExpiry);
        state.lastSeenExpiry.reset();
    }
    reply(Generation{state.holder, made});
}

void MemoryStore::receiverSeen(std::string pairing, Generation generation, WallTime now, Reply<Outcome<bool>> reply) {
    Pairing* state = find(pairing);
    // A stale generation, such as 4 after a reconnect made the holder 5, gets false and leaves
    // lastSeen unchanged.
    bool holds = state && state->holder == generation.value;
    if (holds)
        state->lastSeen = now;
    reply(holds);
}

void MemoryStore::receiverDisconnected(std::string pairing, Generation generation, WallTime now,
                                       Reply<Outcome<Done>> reply) {
    Pairing* state = find(pairing);
    if (state && state->holder == generation.value) {
        state->holder = 0;
        // A full store forgets when a receiver was last seen rather than let connect-and-close floods with
        // ever new tokens grow it.
        if (fits(0)) {
            state->lastSeen = now;
            // The remembered time keeps the pairing known, with the full pairing budget and no
            // reserve, until the retention runs out.
            state->lastSeenExpiry = expiries_.emplace(now + limits_.retention, ExpiryKey{Kind::lastSeen, pairing, {}});
        } else {
            state->lastSeen.reset();
            // With neither a holder nor a last-seen time, the pairing is dropped if nothing else
            // is held.
            dropIfEmpty(pairing);
        }
    }
    reply(Done{});
}

void MemoryStore::expire(WallTime now, Reply<Outcome<ExpiredRequests>> reply) {
    ExpiredRequests expiredRequests;
    // Due entries are handled oldest first; the helpers erase the item's own expiry entry, which
    // is this front entry, so the loop moves on.
    while (!expiries_.empty() && expiries_.begin()->first <= now) {
        auto entry = expiries_.begin();
        ExpiryKey key = entry->second;
        auto pairing = pairings_.find(key.pairing);
        if (pairing == pairings_.end()) { // cannot happen: every entry goes with its item
            expiries_.erase(entry);
            continue;
        }
        Pairing& state = pairing->second;
        switch (key.kind) {
        case Kind::message:
            eraseMessage(state, key.key);
            break;
        case Kind::receipt:
            eraseReceipt(state, key.key);
            break;
        case Kind::request: {
            auto request = std::find_if(state.requests.begin(), state.requests.end(),
                                        [&](const Request& item) { return item.expiry == entry; });
            if (request == state.requests.end()) {
                expiries_.erase(entry);
                break;
            }
            // Only unclaimed requests are reported, as copies with their state set to expired;
            // claimed ones are removed without a report.
            if (request->request.state == requested) {
                RemoteRequest gone = request->request;
                gone.state = expired;
                expiredRequests.requests.emplace_back(key.pairing, std::move(gone));
            }
            eraseRequest(state, static_cast<std::size_t>(request - state.requests.begin()));
            break;
        }
        case Kind::device: {
            auto device = std::find_if(state.devices.begin(), state.devices.end(),
                                       [&](const DeviceEntry& item) { return item.expiry == entry; });
            if (device == state.devices.end()) {
                expiries_.erase(entry);
                break;
            }
            eraseDevice(state, static_cast<std::size_t>(device - state.devices.begin()));
            break;
        }
        // Forgetting the last-seen time lets the pairing be dropped below once nothing else is
        // held.
        case Kind::lastSeen:
            expiries_.erase(entry);
            state.lastSeenExpiry.reset();
            state.lastSeen.reset();
            break;
        }
        // Checked after each entry, so a pairing whose last item expires goes in the same sweep.
        dropIfEmpty(pairing);
    }
    reply(std::move(expiredRequests));
}

void MemoryStore::counts(Reply<Outcome<StoreCounts>> reply) {
    // Pairings are counted from the map at call time; the other counts are kept as items come and
    // go.
    StoreCounts counts = counts_;
    counts.pairings = pairings_.size();
    reply(counts);
}

} // namespace relay
