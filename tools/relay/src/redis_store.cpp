/*
 * Implements the store on Redis. Each store call becomes one run of a Lua script, sent by its
 * SHA-1 with the call's name and string arguments, and each reply is an array read at fixed
 * positions into the store's result types. The constructor builds three variants of the script,
 * for reading, writing and running while Redis is out of memory, each headed by a table of limits.
 * `run` picks a variant by `Mode` and sends the full text once more if Redis has not cached it. A
 * missing reply becomes "unavailable", and so does a reply of the wrong shape, which is logged
 * once; an OOM error means the store is full wherever something was to be stored. `announceOn`
 * changes only calls made after it.
 */
#include "redis_store.h"

#include "log.h"
#include "wire.h"

#include <openssl/evp.h>

#include <charconv>
#include <stdexcept>

namespace relay {

namespace {

// Requests expired in one sweep are reported in rounds of this many entries of the expiry index, so that one
// script run stays short while Redis serves everyone else.
constexpr int expiryBatch = 1000;
// A sweep makes at most 20 script runs, so at most 20 batches of 1000 index entries; whatever is
// left waits for the next `expire` call.
constexpr int expiryRounds = 20;

// EVALSHA names a cached script by the lowercase hex of its SHA-1 digest. A failing digest throws,
// which aborts the constructor.
std::string sha1Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 failed");
    return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Script arguments are all strings, so times go as decimal milliseconds since 1970.
std::string milliseconds(WallTime time) {
    return std::to_string(millisecondsSince1970(time));
}

// Redis refuses a script it may not run under its memory limit with an error whose text starts
// with "OOM".
bool outOfMemory(const RedisReply& reply) {
    return reply.isError() && reply.text.starts_with("OOM");
}

// Null unless the reply is an array that has an element of this type at `index`, so every accessor
// below also checks the reply's shape.
const RedisReply* element(const RedisReply& reply, std::size_t index, RedisReply::Type type) {
    if (reply.type != RedisReply::Type::array || index >= reply.elements.size() || reply.elements[index].type != type)
        return nullptr;
    return &reply.elements[index];
}

std::optional<long long> integerAt(const RedisReply& reply, std::size_t index) {
    const RedisReply* found = element(reply, index, RedisReply::Type::integer);
    return found ? std::optional<long long>(found->integer) : std::nullopt;
}

// The pointer points into `reply` and is valid only while `reply` lives.
const std::string* textAt(const RedisReply& reply, std::size_t index) {
    const RedisReply* found = element(reply, index, RedisReply::Type::string);
    return found ? &found->text : nullptr;
}

// The whole text must be the number. For example "42" gives 42, while "42x", "" or a null pointer
// give nothing; a minus sign or an overflow also gives nothing for an unsigned type.
template <class Number> std::optional<Number> numberIn(const std::string* text) {
    Number value{};
    if (!text)
        return std::nullopt;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

// A reply of the wrong shape means something else wrote to these keys, or a script of another version runs:
// the call fails rather than answer something made up.
void logUnexpected(const char* call, const RedisReply& reply) {
    // One flag for the whole process: only the first unexpected reply from any call or store is
    // logged.
    static bool logged = false;
    if (logged)
        return;
    logged = true;
    logLine(std::string("Redis answered a ") + call + " call unexpectedly" +
            (reply.isError() ? ": " + reply.text : std::string()) + "; such calls answer 503");
}

// For calls that answer whether something was stored: Redis out of memory is the store being full.
RedisClient::Done storedOrFull(const char* call, Reply<Outcome<Stored>> reply) {
    // The script answers {stored, created}. A positive `stored` means it was stored, zero that the
    // store is full, and a negative value that a new pairing was refused. For example {1, 1} is
    // stored with a pairing created, and {-1, 0} is refused.
    return [call, reply](std::optional<RedisReply> answer) mutable {
        if (!answer)
            return reply(Outcome<Stored>::unavailable());
        if (outOfMemory(*answer))
            return reply(Stored{Stored::Kind::storeFull});
        auto stored = integerAt(*answer, 0);
        auto created = integerAt(*answer, 1);
        if (!stored || !created) {
            logUnexpected(call, *answer);
            return reply(Outcome<Stored>::unavailable());
        }
        Stored result;
        result.kind = *stored > 0    ? Stored::Kind::stored
                      : *stored == 0 ? Stored::Kind::storeFull
                                     : Stored::Kind::newPairingRefused;
        result.createdPairing = *created != 0;
        reply(result);
    };
}

// The script reads "1" as allowing the call to create a pairing.
const char* allowedText(NewPairing newPairing) {
    return newPairing == NewPairing::allowed ? "1" : "0";
}

} // namespace

// Redis cannot pass these limits to the script any other way, so they are written into its text as
// Lua source. A change of limits therefore changes the text, and with it the SHA-1.
RedisStore::RedisStore(boost::asio::any_io_executor executor, RedisAddress address, RedisStoreOptions options)
    : client_(std::move(executor), std::move(address), "store", options.connection) {
    const StoreLimits& limits = options.limits;
    // Durations go in milliseconds. For example, a retention of 2 minutes becomes "retention =
    // 120000".
    std::string table = "local LIMITS = {maxQueue = " + std::to_string(limits.maxQueue) +
                        ", retention = " + std::to_string(std::chrono::milliseconds(limits.retention).count()) +
                        ", maxBytes = " + std::to_string(limits.maxBytes) +
                        ", maxPairingBytes = " + std::to_string(limits.maxPairingBytes) +
                        ", maxReceipts = " + std::to_string(limits.maxReceiptsPerPairing) +
                        ", maxRequests = " + std::to_string(limits.maxRequestsPerPairing) +
                        ", maxDevices = " + std::to_string(limits.maxDevicesPerPairing) +
                        ", presence = " + std::to_string(options.presence.count()) + "}\n";
    // The flags are listed in the order of `Mode` (read, write, always), which `run` casts to an
    // index. "no-writes" marks a read-only script, and "allow-oom" lets a script run while Redis
    // is over its memory limit.
    const char* flags[] = {"#!lua flags=no-writes\n", "#!lua\n", "#!lua flags=allow-oom\n"};
    for (int mode = 0; mode < 3; ++mode) {
        // Each variant has its own text and so its own digest and cache entry in Redis.
        scripts_[mode].text = flags[mode] + table + redisStoreScript;
        scripts_[mode].sha1 = sha1Hex(scripts_[mode].text);
    }
}

RedisStore::~RedisStore() = default;

// The channel and origin are read when each call builds its arguments, so calls sent before this
// one go out unannounced.
void RedisStore::announceOn(std::string channel, std::string origin) {
    channel_ = std::move(channel);
    origin_ = std::move(origin);
}

void RedisStore::run(Mode mode, std::vector<std::string> arguments, RedisClient::Done done) {
    // A reference into `scripts_`; the callback below keeps it, together with `this`, so the store
    // must outlive every call it has pending.
    const Script& script = scripts_[static_cast<int>(mode)];
    // Kept (not copied: a payload can be large) for the rare second sending below.
    auto command = std::make_shared<std::vector<std::string>>();
    // Three extra slots for "EVALSHA", the digest and the key count. The count is "0" because
    // every value goes to the script as an argument.
    command->reserve(arguments.size() + 3);
    *command = {"EVALSHA", script.sha1, "0"};
    command->insert(command->end(), std::make_move_iterator(arguments.begin()),
                    std::make_move_iterator(arguments.end()));
    // The script cache is empty after Redis restarts (or SCRIPT FLUSH): the text goes along once more.
    client_.command(*command,
                    [this, command, &script, done = std::move(done)](std::optional<RedisReply> reply) mutable {
                        // The text is sent only once. The reply to the EVAL goes straight to
                        // `done`, so a second NOSCRIPT is passed on as an error and does not loop.
                        if (reply && reply->isError() && reply->text.starts_with("NOSCRIPT")) {
                            (*command)[0] = "EVAL";
                            (*command)[1] = script.text;
                            client_.command(*command, std::move(done));
                            return;
                        }
                        done(std::move(reply));
                    });
}

// The script finds the message by its lowercased id but also keeps the id as it was posted. Reply:
// {kind, receipt, connected, sequence, previous, created}, with the sequence and previous as
// decimal strings.
void RedisStore::keepMessage(std::string pairing, std::string id, std::string payload, WallTime now,
                             NewPairing newPairing, Reply<Outcome<KeepResult>> reply) {
    std::string key = lowercased(id);
    run(Mode::write,
        {"keep", std::move(pairing), std::move(key), std::move(id), std::move(payload), milliseconds(now), channel_,
         origin_, allowedText(newPairing)},
        [reply, announced = !channel_.empty()](std::optional<RedisReply> answer) mutable {
            // No reply at all means Redis was not reached.
            if (!answer)
                return reply(Outcome<KeepResult>::unavailable());
            KeepResult result;
            if (outOfMemory(*answer)) {
                result.kind = KeepResult::Kind::storeFull;
                return reply(result);
            }
            const std::string* kind = textAt(*answer, 0);
            const std::string* receipt = textAt(*answer, 1);
            auto connected = integerAt(*answer, 2);
            if (!kind || !receipt || !connected) {
                logUnexpected("keep", *answer);
                return reply(Outcome<KeepResult>::unavailable());
            }
            result.receiverConnected = *connected != 0;
            // Only "kept" carries a sequence. A kind the code does not know falls to the last
            // branch and reads as a full store.
            if (*kind == "kept") {
                auto sequence = numberIn<std::uint64_t>(textAt(*answer, 3));
                auto previous = numberIn<std::uint64_t>(textAt(*answer, 4));
                if (!sequence || !previous) {
                    logUnexpected("keep", *answer);
                    return reply(Outcome<KeepResult>::unavailable());
                }
                result.kind = KeepResult::Kind::kept;
                // Unlike the other fields, a missing sixth element is not an error: it counts as
                // no pairing created.
                result.createdPairing = integerAt(*answer, 5).value_or(0) != 0;
                result.sequence = *sequence;
                result.previous = *previous;
                // Taken when the call was made: if a channel was set, the script that kept the
                // message also announced it.
                result.announced = announced;
            } else if (*kind == "alreadyKept")
                result.kind = KeepResult::Kind::alreadyKept;
            else if (*kind == "acknowledged")
                result.kind = KeepResult::Kind::acknowledged, result.receipt = *receipt;
            else if (*kind == "queueFull")
                result.kind = KeepResult::Kind::queueFull;
            else if (*kind == "pairingFull")
                result.kind = KeepResult::Kind::pairingFull;
            else if (*kind == "newPairingRefused")
                result.kind = KeepResult::Kind::newPairingRefused;
            else
                result.kind = KeepResult::Kind::storeFull;
            reply(std::move(result));
        });
}

// Reply: {more, then seq, id, payload per message}, with the sequence as a decimal string.
void RedisStore::messagesAfter(std::string pairing, std::uint64_t after, std::size_t maxCount, std::size_t maxBytes,
                               Reply<Outcome<HeldMessages>> reply) {
    run(Mode::read,
        {"after", std::move(pairing), std::to_string(after), std::to_string(maxCount), std::to_string(maxBytes)},
        [reply](std::optional<RedisReply> answer) mutable {
            if (!answer)
                return reply(Outcome<HeldMessages>::unavailable());
            auto more = integerAt(*answer, 0);
            // `integerAt` succeeding proves the array is not empty, so the subtraction cannot
            // wrap. For example, 7 elements hold 2 messages and 6 elements are rejected.
            if (!more || (answer->elements.size() - 1) % 3 != 0) {
                logUnexpected("messages", *answer);
                return reply(Outcome<HeldMessages>::unavailable());
            }
            HeldMessages held;
            held.more = *more != 0;
            for (std::size_t i = 1; i + 2 < answer->elements.size(); i += 3) {
                auto sequence = numberIn<std::uint64_t>(textAt(*answer, i));
                const std::string* id = textAt(*answer, i + 1);
                const std::string* payload = textAt(*answer, i + 2);
                if (!sequence || !id || !payload) {
                    logUnexpected("messages", *answer);
                    return reply(Outcome<HeldMessages>::unavailable());
                }
                held.messages.push_back({*sequence, *id, *payload});
            }
            reply(std::move(held));
        });
}

// Reply: {kept, noRoom}, both integers.
void RedisStore::acknowledge(std::string pairing, std::string id, std::string receipt, WallTime now,
                             Reply<Outcome<Acknowledged>> reply) {
    // Runs even when Redis is out of memory: an ack frees the message it answers, which is about as large as
    // the receipt it keeps (the relay's own budget still holds), and refusing it would keep the message and
    // send it again at every connection until the retention ends.
    run(Mode::always,
        {"ack", std::move(pairing), lowercased(id), std::move(receipt), milliseconds(now), channel_, origin_},
        [reply, announced = !channel_.empty()](std::optional<RedisReply> answer) mutable {
            if (!answer)
                return reply(Outcome<Acknowledged>::unavailable());
            // Out of memory: the message stays held, and its receipt can still answer the post waiting for it.
            if (outOfMemory(*answer))
                return reply(Acknowledged{false, true});
            auto kept = integerAt(*answer, 0);
            auto noRoom = integerAt(*answer, 1);
            if (!kept || !noRoom) {
                logUnexpected("ack", *answer);
                return reply(Outcome<Acknowledged>::unavailable());
            }
            // A receipt is announced only when the script actually stored it and a channel was
            // set.
            reply(Acknowledged{*kept != 0, *noRoom != 0, *kept != 0 && announced});
        });
}

// Reply: {kind, receipt}. A kind other than "ready" or "pending" leaves the lookup's default kind.
void RedisStore::receipt(std::string pairing, std::string id, Reply<Outcome<ReceiptLookup>> reply) {
    run(Mode::read, {"receipt", std::move(pairing), lowercased(id)}, [reply](std::optional<RedisReply> answer) mutable {
        if (!answer)
            return reply(Outcome<ReceiptLookup>::unavailable());
        const std::string* kind = textAt(*answer, 0);
        const std::string* receipt = textAt(*answer, 1);
        if (!kind || !receipt) {
            logUnexpected("receipt", *answer);
            return reply(Outcome<ReceiptLookup>::unavailable());
        }
        ReceiptLookup lookup;
        if (*kind == "ready")
            lookup.kind = ReceiptLookup::Kind::ready, lookup.receipt = *receipt;
        else if (*kind == "pending")
            lookup.kind = ReceiptLookup::Kind::pending;
        reply(std::move(lookup));
    });
}

// Reply: {connected, lastSeen as a decimal string, queued}. A negative lastSeen, such as "-1",
// leaves `lastSeen` unset.
void RedisStore::status(std::string pairing, WallTime, Reply<Outcome<PairingStatus>> reply) {
    run(Mode::read, {"status", std::move(pairing)}, [reply](std::optional<RedisReply> answer) mutable {
        if (!answer)
            return reply(Outcome<PairingStatus>::unavailable());
        auto connected = integerAt(*answer, 0);
        auto seen = numberIn<std::int64_t>(textAt(*answer, 1));
        auto queued = integerAt(*answer, 2);
        if (!connected || !seen || !queued) {
            logUnexpected("status", *answer);
            return reply(Outcome<PairingStatus>::unavailable());
        }
        PairingStatus status;
        status.receiverConnected = *connected != 0;
        if (*seen >= 0)
            status.lastSeen = *seen;
        status.queued = static_cast<std::size_t>(*queued);
        reply(status);
    });
}

void RedisStore::createRequest(std::string pairing, RemoteRequest request, NewPairing newPairing,
                               Reply<Outcome<Stored>> reply) {
    // The id goes both lowercased, for lookups, and as generated.
    std::string key = lowercased(request.id);
    run(Mode::write,
        {"request", std::move(pairing), std::move(key), request.id, std::to_string(request.expiresAt), request.state,
         allowedText(newPairing)},
        storedOrFull("request", std::move(reply)));
}

namespace {

// {id, expiresAt, state} from `first` on.
std::optional<RemoteRequest> requestAt(const RedisReply& reply, std::size_t first) {
    // `expiresAt` comes as a decimal string of milliseconds since 1970.
    const std::string* id = textAt(reply, first);
    auto expiresAt = numberIn<std::int64_t>(textAt(reply, first + 1));
    const std::string* state = textAt(reply, first + 2);
    if (!id || !expiresAt || !state)
        return std::nullopt;
    return RemoteRequest{*id, *expiresAt, *state};
}

} // namespace

// Reply: an empty array when there is no current request, otherwise {id, expiresAt, state}.
void RedisStore::currentRequest(std::string pairing, WallTime now, Reply<Outcome<CurrentRequest>> reply) {
    run(Mode::read, {"current", std::move(pairing), milliseconds(now)},
        [reply](std::optional<RedisReply> answer) mutable {
            if (!answer)
                return reply(Outcome<CurrentRequest>::unavailable());
            // Only an array is accepted, so an error reply is logged as unexpected.
            if (answer->type != RedisReply::Type::array) {
                logUnexpected("current request", *answer);
                return reply(Outcome<CurrentRequest>::unavailable());
            }
            CurrentRequest current;
            if (!answer->elements.empty()) {
                current.request = requestAt(*answer, 0);
                if (!current.request) {
                    logUnexpected("current request", *answer);
                    return reply(Outcome<CurrentRequest>::unavailable());
                }
            }
            reply(std::move(current));
        });
}

// Reply: {kind, then id, expiresAt, state when the kind is "claimed"}. Out of memory here is
// reported as unavailable, not as full.
void RedisStore::claimRequest(std::string pairing, std::string id, WallTime now, Reply<Outcome<ClaimResult>> reply) {
    run(Mode::write, {"claim", std::move(pairing), lowercased(id), milliseconds(now)},
        [reply](std::optional<RedisReply> answer) mutable {
            if (!answer || outOfMemory(*answer))
                return reply(Outcome<ClaimResult>::unavailable());
            const std::string* kind = textAt(*answer, 0);
            if (!kind) {
                logUnexpected("claim", *answer);
                return reply(Outcome<ClaimResult>::unavailable());
            }
            ClaimResult result;
            // Any kind other than "claimed" or "alreadyClaimed" leaves the result's default kind.
            if (*kind == "claimed") {
                auto request = requestAt(*answer, 1);
                if (!request) {
                    logUnexpected("claim", *answer);
                    return reply(Outcome<ClaimResult>::unavailable());
                }
                result.kind = ClaimResult::Kind::claimed;
                result.request = std::move(*request);
            } else if (*kind == "alreadyClaimed") {
                result.kind = ClaimResult::Kind::alreadyClaimed;
            }
            reply(std::move(result));
        });
}

void RedisStore::registerDevice(std::string pairing, Device device, WallTime now, NewPairing newPairing,
                                Reply<Outcome<Stored>> reply) {
    run(Mode::write,
        {"device", std::move(pairing), std::move(device.token), std::move(device.platform),
         std::move(device.environment), milliseconds(now), allowedText(newPairing)},
        storedOrFull("device", std::move(reply)));
}

// Runs even when Redis is out of memory. Reply: {generation, created}; a negative generation is
// rejected.
void RedisStore::receiverConnected(std::string pairing, WallTime now, NewPairing newPairing,
                                   Reply<Outcome<Generation>> reply) {
    run(Mode::always, {"connected", std::move(pairing), milliseconds(now), allowedText(newPairing)},
        [reply](std::optional<RedisReply> answer) mutable {
            if (!answer)
                return reply(Outcome<Generation>::unavailable());
            auto generation = integerAt(*answer, 0);
            auto created = integerAt(*answer, 1);
            if (!generation || !created || *generation < 0) {
                logUnexpected("receiver", *answer);
                return reply(Outcome<Generation>::unavailable());
            }
            reply(Generation{static_cast<std::uint64_t>(*generation), *created != 0});
        });
}

// Only an integer reply counts, so an error reply of any kind answers "unavailable".
void RedisStore::receiverSeen(std::string pairing, Generation generation, WallTime now, Reply<Outcome<bool>> reply) {
    run(Mode::always, {"seen", std::move(pairing), std::to_string(generation.value), milliseconds(now)},
        [reply](std::optional<RedisReply> answer) mutable {
            if (!answer || answer->type != RedisReply::Type::integer)
                return reply(Outcome<bool>::unavailable());
            reply(answer->integer != 0);
        });
}

// The reply's content is not read; any answer that is not an error will do.
void RedisStore::receiverDisconnected(std::string pairing, Generation generation, WallTime now,
                                      Reply<Outcome<Done>> reply) {
    run(Mode::always, {"disconnected", std::move(pairing), std::to_string(generation.value), milliseconds(now)},
        [reply](std::optional<RedisReply> answer) mutable {
            if (!answer || answer->isError())
                return reply(Outcome<Done>::unavailable());
            reply(Done{});
        });
}

// `now` is computed once, so every round of one sweep expires against the same cutoff.
void RedisStore::expire(WallTime now, Reply<Outcome<ExpiredRequests>> reply) {
    expireMore(milliseconds(now), std::make_shared<ExpiredRequests>(), expiryRounds, std::move(reply));
}

// Each round adds to `gathered`. A failed round answers "unavailable" and drops whatever earlier
// rounds had gathered.
void RedisStore::expireMore(std::string now, std::shared_ptr<ExpiredRequests> gathered, int rounds,
                            Reply<Outcome<ExpiredRequests>> reply) {
    // "-" stands where the other calls put a pairing.
    run(Mode::always, {"expire", "-", now, std::to_string(expiryBatch)},
        [this, now, gathered, rounds, reply](std::optional<RedisReply> answer) mutable {
            if (!answer)
                return reply(Outcome<ExpiredRequests>::unavailable());
            auto more = integerAt(*answer, 0);
            if (!more || (answer->elements.size() - 1) % 3 != 0) {
                logUnexpected("expiry", *answer);
                return reply(Outcome<ExpiredRequests>::unavailable());
            }
            // An incomplete triple is skipped instead of failing the sweep, because the script has
            // already expired it.
            for (std::size_t i = 1; i + 2 < answer->elements.size(); i += 3) {
                const std::string* pairing = textAt(*answer, i);
                const std::string* id = textAt(*answer, i + 1);
                auto expiresAt = numberIn<std::int64_t>(textAt(*answer, i + 2));
                if (pairing && id && expiresAt)
                    gathered->requests.emplace_back(*pairing, RemoteRequest{*id, *expiresAt, "expired"});
            }
            // For example, the first call has `rounds` 20 and the twentieth has 1, so that one
            // answers even when the script reports more.
            if (*more && rounds > 1)
                return expireMore(now, gathered, rounds - 1, std::move(reply));
            reply(std::move(*gathered));
        });
}

void RedisStore::counts(Reply<Outcome<StoreCounts>> reply) {
    run(Mode::read, {"counts"}, [reply](std::optional<RedisReply> answer) mutable {
        if (!answer)
            return reply(Outcome<StoreCounts>::unavailable());
        // Six integers, in the order of the assignments below. Negative values are clamped to 0
        // before they are cast to unsigned sizes.
        long long values[6] = {};
        for (std::size_t i = 0; i < 6; ++i) {
            auto value = integerAt(*answer, i);
            if (!value) {
                logUnexpected("counts", *answer);
                return reply(Outcome<StoreCounts>::unavailable());
            }
            values[i] = std::max(0LL, *value);
        }
        StoreCounts counts;
        counts.pairings = static_cast<std::size_t>(values[0]);
        counts.keptMessages = static_cast<std::size_t>(values[1]);
        counts.receipts = static_cast<std::size_t>(values[2]);
        counts.requests = static_cast<std::size_t>(values[3]);
        counts.devices = static_cast<std::size_t>(values[4]);
        counts.bytes = static_cast<std::size_t>(values[5]);
        reply(counts);
    });
}

} // namespace relay
