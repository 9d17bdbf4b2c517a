/*
 * Serves the relay's HTTP calls and receiver WebSocket links on top of a `Store` and a `Bus`
 * shared with other relay processes. `handle` checks route, method, drain, authorization and each
 * source's write rate, then calls the store asynchronously and turns its `Outcome` into an HTTP
 * answer. Every store reply is wrapped by `reply`, which drops it once the Relay is destroyed. A
 * posted message gets a `Waiter` keyed by pairing and lowercased id. The waiter is answered by the
 * store's answer, a `ReceiptReady` event, its `ackWait` timer or `drain`, whichever comes first.
 * Receivers get a generation from the store: the highest one keeps the pairing, and held messages
 * reach it through windowed reads (`pull`) or straight from bus events (`sendKept`). `start`
 * begins the periodic sweep.
 */
#include "relay.h"

#include "auth.h"

namespace relay {

namespace {

HTTPAnswer jsonAnswer(unsigned status, const JSON& body) {
    return HTTPAnswer{status, body.dump(), "application/json", {}};
}

// Every error body is {"error": message}.
HTTPAnswer errorAnswer(unsigned status, const char* message) {
    JSON body = JSON::object();
    body["error"] = message;
    return jsonAnswer(status, body);
}

HTTPAnswer textAnswer(unsigned status, std::string text) {
    return HTTPAnswer{status, std::move(text), "text/plain; charset=utf-8", {}};
}

// Asks the client to retry after 5 seconds.
HTTPAnswer unavailableAnswer() {
    HTTPAnswer answer = errorAnswer(503, "service unavailable");
    answer.headers.emplace_back("Retry-After", "5");
    return answer;
}

// `wait` is the number of seconds the client is told to wait, e.g. 30 becomes "Retry-After: 30".
HTTPAnswer tooManyAnswer(const char* message, std::chrono::seconds wait) {
    HTTPAnswer answer = errorAnswer(429, message);
    answer.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return answer;
}

// A pairing over its own limits is emptied by its desktop, which takes what is held as soon as it connects.
constexpr std::chrono::seconds pairingRetry{60};
// However often `sweep` runs, the per-source table is pruned at most once a minute.
constexpr auto pruneInterval = std::chrono::minutes(1);

HTTPAnswer receiptAnswer(const std::string& receipt) {
    JSON body = JSON::object();
    body["receipt"] = receipt;
    return jsonAnswer(200, body);
}

// 202: the message is held but no receipt came yet. `macConnected` tells whether a receiver was
// connected.
HTTPAnswer queuedAnswer(bool receiverConnected) {
    JSON body = JSON::object();
    body["macConnected"] = receiverConnected;
    return jsonAnswer(202, body);
}

// The devices send "{}" where a call needs no body; anything else must at least be an object.
bool isEmptyOrObject(std::string_view body) {
    // Leading whitespace is skipped, so an empty or blank body passes, while "[]" or "null" does
    // not.
    while (!body.empty() &&
           (body.front() == ' ' || body.front() == '\t' || body.front() == '\r' || body.front() == '\n'))
        body.remove_prefix(1);
    return body.empty() || parseObject(body).has_value();
}

constexpr std::size_t maxDeviceField = 64;
constexpr std::size_t maxDeviceToken = 4096;
// A single store read fetches at most this many messages, and fewer when the link's frame window
// is nearly full.
constexpr std::size_t messagesPerRead = 64;
// A sealed receipt is an id and an outcome: a few hundred bytes of Base64. Far larger ones are not receipts.
constexpr std::size_t maxReceiptText = 8 * 1024;

} // namespace

// One post waiting for its answer. It is shared by the store's callback, the timer and `waiters_`,
// and answered only once, guarded by `done`.
struct Relay::Waiter {
    explicit Waiter(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}

    std::string key;
    Answer answer;
    boost::asio::steady_timer timer;
    // Used only for the ack latency of posts answered with a receipt.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool done = false;
    /// The store kept the message and the post now waits for its receipt; before that, the store's answer
    /// decides what the post is told.
    bool waiting = false;
};

Relay::Relay(boost::asio::any_io_executor executor, Store& store, Bus& bus, Metrics& metrics, RelayOptions options,
             WallClockFunction clock)
    : executor_(executor), store_(store), bus_(bus), metrics_(metrics), options_(options), clock_(std::move(clock)),
      sweepTimer_(executor), sources_(options_.sources) {
    // The weak pointer lets events arriving after the Relay is destroyed be dropped.
    bus_.subscribe(executor_, [this, alive = std::weak_ptr<bool>(alive_)](const BusEvent& event) {
        if (alive.lock())
            onEvent(event);
    });
}

Relay::~Relay() {
    // Reset first, so store replies, timers and events that still run after this find the Relay
    // gone.
    alive_.reset();
    for (auto& [key, waiter] : waiters_)
        waiter->timer.cancel();
}

// All store answers come through here. Once `alive_` is reset the handler never runs, so it may
// use `this` freely.
template <class T> Reply<Outcome<T>> Relay::reply(std::function<void(Outcome<T>)> handler) {
    return Reply<Outcome<T>>(executor_,
                             [alive = std::weak_ptr<bool>(alive_), handler = std::move(handler)](Outcome<T> outcome) {
                                 if (alive.lock())
                                     handler(std::move(outcome));
                             });
}

void Relay::start() {
    // `sweep` reschedules itself, so one call keeps it going until `drain`.
    sweep();
}

// An unknown source is always allowed. Otherwise the source's wait decides: for example a wait of
// 30 s refuses, and that 30 becomes the Retry-After if the store reports that this call would have
// created a pairing.
std::pair<NewPairing, std::chrono::seconds> Relay::newPairingFor(const std::string& source) {
    if (source.empty())
        return {NewPairing::allowed, std::chrono::seconds(0)};
    auto wait = sources_.newPairingWait(source, std::chrono::steady_clock::now());
    return {wait.count() == 0 ? NewPairing::allowed : NewPairing::refused, wait};
}

void Relay::notePairingMade(const std::string& source, bool made) {
    // Counted only when the store reports that the call actually created a pairing.
    if (made && !source.empty())
        sources_.pairingCreated(source, std::chrono::steady_clock::now());
}

// Pruning and expiry are started on each tick. The expiry's answer is not awaited before the next
// tick is scheduled.
void Relay::sweep() {
    if (auto now = std::chrono::steady_clock::now(); now - pruned_ >= pruneInterval) {
        sources_.prune(now);
        pruned_ = now;
    }
    // Each expired request is published so that the receiver's process, whichever it is, can send
    // the new state.
    store_.expire(clock_(), reply<ExpiredRequests>([this](Outcome<ExpiredRequests> expired) {
                      if (expired.ok())
                          for (auto& [pairing, request] : expired->requests)
                              bus_.publish(RequestChanged{pairing, request});
                  }));
    // While draining no new tick is scheduled; an expiry already started still publishes its
    // results.
    if (draining_)
        return;
    sweepTimer_.expires_after(options_.sweepInterval);
    // A cancelled timer reports an error, so `drain` stops the loop here.
    sweepTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code error) {
        if (!error && alive.lock())
            sweep();
    });
}

void Relay::handle(HTTPCall call, Answer answer) {
    // Every answer goes through this, so each status is counted exactly once in `responses`.
    Answer counted = [this, answer = std::move(answer)](HTTPAnswer reply) {
        ++metrics_.responses[reply.status];
        answer(std::move(reply));
    };
    auto route = parseRoute(call.target);
    if (!route)
        return counted(errorAnswer(404, "not found"));
    if (call.method != methodOf(route->call)) {
        HTTPAnswer refused = errorAnswer(405, "method not allowed");
        refused.headers.emplace_back("Allow", methodOf(route->call));
        return counted(std::move(refused));
    }
    // Answered before authorization and the drain check, so a load balancer can see a draining
    // process as 503.
    if (route->call == Call::healthz)
        return counted(draining_ ? textAnswer(503, "draining") : textAnswer(200, "ok"));
    if (draining_)
        return counted(unavailableAnswer());
    if (!isAuthorized(call.authorization, route->installationID)) {
        HTTPAnswer refused = errorAnswer(401, "unauthorized");
        refused.headers.emplace_back("WWW-Authenticate", "Bearer");
        return counted(std::move(refused));
    }
    const std::string& pairing = route->installationID;
    WallTime now = clock_();
    // Every call that stores something counts against its source's rate, before anything is parsed.
    if (!call.source.empty() &&
        (route->call == Call::messages || route->call == Call::requests || route->call == Call::devices)) {
        // Taking a token counts the call even if it later fails to parse.
        if (auto wait = sources_.takeWrite(call.source, std::chrono::steady_clock::now()); wait.count() > 0) {
            HTTPAnswer refused = tooManyAnswer("too many calls from this address", wait);
            // A refused post goes through `answerPost` as well, so it is counted among the posts
            // too.
            if (route->call == Call::messages)
                return answerPost(counted, std::move(refused));
            return counted(std::move(refused));
        }
    }

    switch (route->call) {
    case Call::healthz:
        break;
    case Call::messages:
        return postMessage(*route, call, std::move(counted));
    // Checked before the store is asked, so a malformed id costs no store call.
    case Call::receipt:
        // The devices know only 200 and 204 here: an id the relay does not hold (never kept, or expired) has
        // no receipt yet either.
        if (!isMessageID(route->id))
            return counted(HTTPAnswer{204, {}, {}, {}});
        // Only "ready" carries a receipt; pending or unknown ids answer 204.
        return store_.receipt(pairing, route->id, reply<ReceiptLookup>([counted](Outcome<ReceiptLookup> lookup) {
                                  if (!lookup.ok())
                                      return counted(unavailableAnswer());
                                  if (lookup->kind == ReceiptLookup::Kind::ready)
                                      return counted(receiptAnswer(lookup->receipt));
                                  counted(HTTPAnswer{204, {}, {}, {}});
                              }));
    case Call::status:
        return store_.status(pairing, now, reply<PairingStatus>([counted](Outcome<PairingStatus> status) {
                                 if (!status.ok())
                                     return counted(unavailableAnswer());
                                 JSON body = JSON::object();
                                 body["macConnected"] = status->receiverConnected;
                                 // `macLastSeen` appears only when the store has one.
                                 if (status->lastSeen)
                                     body["macLastSeen"] = *status->lastSeen;
                                 body["queued"] = status->queued;
                                 counted(jsonAnswer(200, body));
                             }));
    case Call::requests: {
        // Only the body's shape is checked: its content is not used.
        if (!isEmptyOrObject(call.body))
            return counted(errorAnswer(400, "the body is not a JSON object"));
        // The expiry is an absolute time in milliseconds. For example, now = 1 000 000 ms with a
        // 5-minute lifetime gives 1 300 000.
        RemoteRequest request{
            randomUUID(),
            millisecondsSince1970(now) +
                std::chrono::duration_cast<std::chrono::milliseconds>(options_.requestLifetime).count(),
            "requested"};
        auto allowance = newPairingFor(call.source);
        NewPairing newPairing = allowance.first;
        std::chrono::seconds wait = allowance.second;
        return store_.createRequest(
            pairing, request, newPairing,
            reply<Stored>([this, counted, pairing, request, source = call.source, wait](Outcome<Stored> created) {
                if (!created.ok())
                    return counted(unavailableAnswer());
                if (created->kind == Stored::Kind::newPairingRefused)
                    return counted(tooManyAnswer("too many new pairings from this address", wait));
                if (created->kind == Stored::Kind::storeFull)
                    return counted(errorAnswer(507, "the relay is full"));
                // Published only after the store has kept the request, so receivers never see one
                // that was not stored.
                notePairingMade(source, created->createdPairing);
                bus_.publish(RequestChanged{pairing, request});
                counted(jsonAnswer(200, toJSON(request)));
            }));
    }
    case Call::currentRequest:
        return store_.currentRequest(pairing, now, reply<CurrentRequest>([counted](Outcome<CurrentRequest> current) {
                                         if (!current.ok())
                                             return counted(unavailableAnswer());
                                         JSON body = JSON::object();
                                         // No current request is sent as an explicit null, not as
                                         // a missing member.
                                         body["request"] = current->request ? toJSON(*current->request) : JSON(nullptr);
                                         counted(jsonAnswer(200, body));
                                     }));
    case Call::claim:
        if (!isEmptyOrObject(call.body))
            return counted(errorAnswer(400, "the body is not a JSON object"));
        // A claim answers 200 with the request, 409 if it was claimed already, and 404 otherwise.
        return store_.claimRequest(pairing, route->id, now,
                                   reply<ClaimResult>([this, counted, pairing](Outcome<ClaimResult> claimed) {
                                       if (!claimed.ok())
                                           return counted(unavailableAnswer());
                                       switch (claimed->kind) {
                                       case ClaimResult::Kind::claimed: {
                                           // Other processes learn of the claim through the bus,
                                           // and so do this process's links.
                                           bus_.publish(RequestChanged{pairing, claimed->request});
                                           JSON body = JSON::object();
                                           body["request"] = toJSON(claimed->request);
                                           return counted(jsonAnswer(200, body));
                                       }
                                       case ClaimResult::Kind::alreadyClaimed:
                                           return counted(errorAnswer(409, "the request was claimed already"));
                                       case ClaimResult::Kind::unknown:
                                           break;
                                       }
                                       counted(errorAnswer(404, "no such request, or it expired"));
                                   }));
    case Call::devices: {
        auto body = parseObject(call.body);
        auto platform = body ? stringMember(*body, "platform") : std::nullopt;
        auto environment = body ? stringMember(*body, "environment") : std::nullopt;
        auto token = body ? stringMember(*body, "token") : std::nullopt;
        // The token must be non-empty and at most 4096 bytes; platform and environment may be
        // empty but at most 64 bytes each.
        if (!platform || !environment || !token || token->empty() || platform->size() > maxDeviceField ||
            environment->size() > maxDeviceField || token->size() > maxDeviceToken)
            return counted(errorAnswer(400, "expected {\"platform\",\"environment\",\"token\"}"));
        auto allowance = newPairingFor(call.source);
        NewPairing newPairing = allowance.first;
        std::chrono::seconds wait = allowance.second;
        return store_.registerDevice(pairing, Device{*platform, *environment, *token}, now, newPairing,
                                     reply<Stored>([this, counted, source = call.source, wait](Outcome<Stored> stored) {
                                         if (!stored.ok())
                                             return counted(unavailableAnswer());
                                         if (stored->kind == Stored::Kind::newPairingRefused)
                                             return counted(
                                                 tooManyAnswer("too many new pairings from this address", wait));
                                         if (stored->kind == Stored::Kind::storeFull)
                                             return counted(errorAnswer(507, "the relay is full"));
                                         notePairingMade(source, stored->createdPairing);
                                         counted(jsonAnswer(200, JSON::object()));
                                     }));
    }
    case Call::connect: {
        // The socket upgrade goes through `admitReceiver`; a plain HTTP call to that route only
        // gets this answer.
        HTTPAnswer refused = errorAnswer(426, "a WebSocket upgrade is expected");
        refused.headers.emplace_back("Upgrade", "websocket");
        return counted(std::move(refused));
    }
    }
    counted(errorAnswer(404, "not found"));
}

// The body must hold a valid message id and a non-empty strict Base64 payload. Any other body gets
// 400, counted as a post.
void Relay::postMessage(const Route& route, HTTPCall& call, Answer answer) {
    auto body = parseObject(call.body);
    auto id = body ? stringMember(*body, "id") : std::nullopt;
    auto payload = body ? stringMember(*body, "payload") : std::nullopt;
    if (!id || !payload || !isMessageID(*id) || payload->empty() || !isStrictBase64(*payload))
        return answerPost(answer, errorAnswer(400, "expected {\"id\",\"payload\"} with a Base64 payload"));

    const std::string& pairing = route.installationID;
    auto waiter = std::make_shared<Waiter>(executor_);
    // Same form as the key `onEvent` builds from a `ReceiptReady`, whose id comes lowercased from
    // `receiverText`.
    waiter->key = pairing + "/" + lowercased(*id);
    waiter->answer = std::move(answer);
    // With `ackWait` at zero no waiter is registered, and the post is answered as soon as the
    // store answers.
    bool waits = options_.ackWait.count() > 0;
    // Waiting before the message is kept: a receipt can come back faster than the store's answer does.
    if (waits)
        waiters_.emplace(waiter->key, waiter);

    // The message goes along with the news that it was kept, so that the receiver's process can send it without
    // reading it back.
    KeptNow message{0, 0, *id, *payload};
    auto allowance = newPairingFor(call.source);
    NewPairing newPairing = allowance.first;
    std::chrono::seconds wait = allowance.second;
    store_.keepMessage(
        pairing, *id, std::move(*payload), clock_(), newPairing,
        reply<KeepResult>([this, waiter, pairing, waits, source = call.source, wait,
                           message = std::move(message)](Outcome<KeepResult> kept) mutable {
            // If a receipt already answered the post, a failed store call changes nothing.
            if (!kept.ok()) {
                if (!waiter->done)
                    finishWaiter(waiter, unavailableAnswer());
                return;
            }
            // Counted even when the post has already been answered, because the store did create
            // the pairing.
            if (kept->kind == KeepResult::Kind::kept)
                notePairingMade(source, kept->createdPairing);
            // A receipt came back before the store's answer did; nothing more is published for
            // this post.
            if (waiter->done)
                return;
            switch (kept->kind) {
            case KeepResult::Kind::queueFull:
                return finishWaiter(waiter, tooManyAnswer("too many messages are held for this pairing", pairingRetry));
            case KeepResult::Kind::pairingFull:
                return finishWaiter(
                    waiter, tooManyAnswer("the messages held for this pairing are too large in all", pairingRetry));
            case KeepResult::Kind::newPairingRefused:
                return finishWaiter(waiter, tooManyAnswer("too many new pairings from this address", wait));
            case KeepResult::Kind::storeFull:
                return finishWaiter(waiter, errorAnswer(507, "the relay is full"));
            case KeepResult::Kind::acknowledged:
                // The message was acknowledged earlier, so its stored receipt answers at once.
                return finishWaiter(waiter, receiptAnswer(kept->receipt));
            case KeepResult::Kind::kept: {
                std::optional<KeptNow> now;
                // A zero sequence sends no message with the event, so receivers of it read from
                // the store instead.
                if (kept->sequence != 0) {
                    message.sequence = kept->sequence;
                    message.previous = kept->previous;
                    now = std::move(message);
                }
                bus_.publish(MessagesWaiting{pairing, std::move(now), kept->announced});
                break;
            }
            // A repeated post falls through and waits for the same receipt like the first one.
            case KeepResult::Kind::alreadyKept:
                break;
            }
            // With no wait configured, no receiver connected, or the process draining, the post
            // gets 202 at once. Otherwise it waits at most `ackWait` for the receipt and then gets
            // 202 with `macConnected` true.
            if (!waits || !kept->receiverConnected || draining_)
                return finishWaiter(waiter, queuedAnswer(kept->receiverConnected));
            // Marks the waiter as one `drain` must answer itself.
            waiter->waiting = true;
            waiter->timer.expires_after(options_.ackWait);
            waiter->timer.async_wait(
                [this, waiter, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code error) {
                    // The `done` check keeps a late timer from answering twice.
                    if (!error && alive.lock() && !waiter->done)
                        finishWaiter(waiter, queuedAnswer(true));
                });
        }));
}

void Relay::finishWaiter(const std::shared_ptr<Waiter>& waiter, HTTPAnswer reply) {
    // Later calls, such as the timer after a receipt, do nothing.
    if (waiter->done)
        return;
    waiter->done = true;
    // Only this waiter is removed; other posts of the same id keep waiting.
    auto [first, last] = waiters_.equal_range(waiter->key);
    for (auto entry = first; entry != last; ++entry) {
        if (entry->second == waiter) {
            waiters_.erase(entry);
            break;
        }
    }
    waiter->timer.cancel();
    // Only receipt answers are 200 here, so the histogram times posts from arrival to receipt.
    if (reply.status == 200)
        metrics_.ackLatency.observe(std::chrono::steady_clock::now() - waiter->started);
    answerPost(waiter->answer, std::move(reply));
}

void Relay::answerPost(const Answer& answer, HTTPAnswer reply) {
    // Every answer to a post passes here exactly once, which makes `posts` a count of post
    // outcomes by status.
    ++metrics_.posts[reply.status];
    answer(std::move(reply));
}

// Makes the same checks as `handle` for the connect route, without the rate limit. It returns the
// pairing to open a link for, or the answer that refuses it.
std::variant<std::string, HTTPAnswer> Relay::admitReceiver(const HTTPCall& call) const {
    auto route = parseRoute(call.target);
    if (!route || route->call != Call::connect)
        return errorAnswer(404, "not found");
    if (call.method != "GET") {
        HTTPAnswer refused = errorAnswer(405, "method not allowed");
        refused.headers.emplace_back("Allow", "GET");
        return refused;
    }
    if (draining_)
        return unavailableAnswer();
    if (!isAuthorized(call.authorization, route->installationID)) {
        HTTPAnswer refused = errorAnswer(401, "unauthorized");
        refused.headers.emplace_back("WWW-Authenticate", "Bearer");
        return refused;
    }
    return route->installationID;
}

std::shared_ptr<ReceiverLink> Relay::linkOf(const std::string& pairing) const {
    auto found = receivers_.find(pairing);
    // An entry whose link is gone reads as no link.
    return found == receivers_.end() ? nullptr : found->second.lock();
}

void Relay::receiverOpened(std::shared_ptr<ReceiverLink> link) {
    std::weak_ptr<ReceiverLink> weak = link;
    std::string pairing = link->pairing;
    std::string source = link->source;
    // Only the allowance is passed here; the wait is not needed, because a refusal closes the link
    // instead of answering.
    auto newPairing = newPairingFor(source).first;
    store_.receiverConnected(pairing, clock_(), newPairing,
                             reply<Generation>([this, weak, pairing, source](Outcome<Generation> counted) {
                                 auto link = weak.lock();
                                 if (!counted.ok()) {
                                     if (link)
                                         link->close(CloseCause::unavailable);
                                     return;
                                 }
                                 // Generation 0 is the store's refusal of a new pairing from this
                                 // source.
                                 if (counted->value == 0) {
                                     if (link)
                                         link->close(CloseCause::tooManyNewPairings);
                                     return;
                                 }
                                 notePairingMade(source, counted->createdPairing);
                                 // The link closed while the store was answering, so the store is
                                 // told at once; otherwise it would count this generation as
                                 // connected until presence runs out.
                                 if (!link || link->closed) {
                                     store_.receiverDisconnected(pairing, *counted, clock_(), {});
                                     return;
                                 }
                                 link->generation = *counted;
                                 // The higher generation wins locally. For example, an existing
                                 // link holding 7 keeps the pairing against a new one holding 5,
                                 // which is closed; otherwise the existing link is closed.
                                 if (auto older = linkOf(pairing); older && older != link) {
                                     if (older->generation && older->generation->value > counted->value) {
                                         metrics_.receiverClosed(Metrics::ReceiverClose::replaced);
                                         link->close(CloseCause::replaced);
                                         return;
                                     }
                                     metrics_.receiverClosed(Metrics::ReceiverClose::replaced);
                                     older->close(CloseCause::replaced);
                                 }
                                 receivers_[pairing] = link;
                                 metrics_.receivers = receivers_.size();
                                 // Other processes close any link of theirs for this pairing with
                                 // a lower generation.
                                 bus_.publish(ReceiverTookOver{pairing, counted->value});
                                 // Starts sending what the store holds for the pairing.
                                 pull(link);
                             }));
}

void Relay::pull(const std::shared_ptr<ReceiverLink>& link) {
    // One read in flight per link; a request that comes meanwhile is remembered and served once
    // the read answers.
    if (link->pulling) {
        link->pullAgain = true;
        return;
    }
    if (!link->generation || link->closed)
        return;
    std::size_t queued = link->queuedBytes();
    std::size_t frames = link->queuedFrames();
    // The link's send queue is full, in bytes or in frames, so reading waits until
    // `receiverDrained`.
    if (queued >= options_.linkWindow || frames >= options_.frameWindow) {
        link->pullAgain = true; // receiverDrained asks again
        return;
    }
    link->pulling = true;
    link->pullAgain = false;
    std::weak_ptr<ReceiverLink> weak = link;
    // The read is sized to the room left. For example, with a frame window of 100 and 60 frames
    // queued it asks for min(64, 40) = 40 messages, and for the window's bytes less those queued.
    store_.messagesAfter(link->pairing, link->lastSent, std::min(messagesPerRead, options_.frameWindow - frames),
                         options_.linkWindow - queued, reply<HeldMessages>([this, weak](Outcome<HeldMessages> held) {
                             auto link = weak.lock();
                             if (!link)
                                 return;
                             link->pulling = false;
                             // A failed read is not retried here; the next event, drain or
                             // reconnect of the bus pulls again.
                             if (!held.ok() || link->closed)
                                 return;
                             for (const KeptMessage& message : held->messages) {
                                 // Advancing per message makes the next read start after the last
                                 // message sent.
                                 link->lastSent = message.sequence;
                                 link->send(messageFrame(message.id, message.payload));
                             }
                             // Reads again while the store has more, or while another pull was
                             // asked for during this one.
                             if (held->more || link->pullAgain)
                                 pull(link);
                         }));
}

bool Relay::sendKept(const std::shared_ptr<ReceiverLink>& link, const KeptNow& message) {
    // A message from the bus is sent directly only when the link is idle and has room, and has
    // sent everything up to the message's predecessor. For example, with `lastSent` 9, previous 9
    // and sequence 10 it is sent; with previous 12 it returns false and the caller pulls.
    if (!link->generation || link->closed || link->pulling || link->pullAgain || message.previous > link->lastSent ||
        link->queuedBytes() >= options_.linkWindow || link->queuedFrames() >= options_.frameWindow)
        return false;
    // A sequence at or below `lastSent` was already sent by a read, so it counts as handled
    // without being sent again.
    if (message.sequence > link->lastSent) {
        link->lastSent = message.sequence;
        link->send(messageFrame(message.id, message.payload));
    }
    return true;
}

void Relay::receiverDrained(const std::shared_ptr<ReceiverLink>& link) {
    // Resumes only a pull deferred by a full window, not one already in flight.
    if (link->pullAgain && !link->pulling)
        pull(link);
}

void Relay::receiverText(const std::shared_ptr<ReceiverLink>& link, std::string_view text,
                         std::function<void()> resume) {
    // The session's next read waits for every store call this frame makes; the last one to answer resumes it.
    auto pending = std::make_shared<int>(1);
    auto done = [pending, resume = std::move(resume)] {
        if (--*pending == 0 && resume)
            resume();
    };
    auto now = std::chrono::steady_clock::now();
    // At most once a second, pings included: a flood of pings costs the store no more than a quiet desktop.
    if (link->generation && now - link->seenTold >= std::chrono::seconds(1)) {
        link->seenTold = now;
        std::weak_ptr<ReceiverLink> weak = link;
        ++*pending;
        store_.receiverSeen(link->pairing, *link->generation, clock_(),
                            reply<bool>([this, weak, done](Outcome<bool> holds) {
                                done();
                                auto held = weak.lock();
                                // A newer connection took the pairing while this process did not hear of it.
                                if (!held || held->closed || !holds.ok() || *holds)
                                    return;
                                // The entry is erased only if it is still this link; a newer local
                                // link keeps its place.
                                if (auto found = receivers_.find(held->pairing);
                                    found != receivers_.end() && found->second.lock() == held)
                                    receivers_.erase(found);
                                metrics_.receivers = receivers_.size();
                                metrics_.receiverClosed(Metrics::ReceiverClose::replaced);
                                held->close(CloseCause::replaced);
                            }));
    }
    if (text == "ping") {
        link->send("pong");
        return done();
    }
    auto frame = parseObject(text);
    // Frames other than acks are ignored, but they still count as seen above.
    if (!frame || stringMember(*frame, "type") != "ack")
        return done();
    auto id = stringMember(*frame, "id");
    auto receipt = stringMember(*frame, "receipt");
    // The receipt must be non-empty strict Base64 of at most 8 KiB.
    if (!id || !receipt || !isMessageID(*id) || receipt->empty() || receipt->size() > maxReceiptText ||
        !isStrictBase64(*receipt))
        return done();
    std::string pairing = link->pairing;
    std::string key = lowercased(*id);
    // A copy is needed, because the receipt itself is moved into the store call but is still
    // needed for the bus event.
    std::string copy = *receipt;
    std::weak_ptr<ReceiverLink> weak = link;
    ++*pending;
    store_.acknowledge(pairing, *id, std::move(*receipt), clock_(),
                       reply<Acknowledged>([this, pairing, key, copy, weak, done](Outcome<Acknowledged> acknowledged) {
                           done();
                           if (acknowledged.ok()) {
                               // Published when the receipt was stored, or passed on without room,
                               // so waiting posts are answered. `announced` tells receivers
                               // whether the script already published it.
                               if (acknowledged->kept || acknowledged->noRoom)
                                   bus_.publish(ReceiptReady{pairing, key, copy, acknowledged->announced});
                               return;
                           }
                           // The store could not take the receipt, so the message stays kept, but this
                           // connection will not send it again. A post waiting here still gets the receipt; the
                           // desktop is sent away, and on its next connection gets the message again and
                           // acknowledges it again (its journal makes that harmless), so no receipt is lost.
                           bus_.publish(ReceiptReady{pairing, key, copy});
                           if (auto held = weak.lock(); held && !held->closed)
                               held->close(CloseCause::unavailable);
                       }));
    // Releases the frame's own count, so `resume` runs here only if every store call this frame
    // made has already answered.
    done();
}

void Relay::receiverClosed(const std::shared_ptr<ReceiverLink>& link) {
    // Closing twice tells the store nothing more.
    if (link->closed)
        return;
    link->closed = true;
    if (auto found = receivers_.find(link->pairing); found != receivers_.end()) {
        auto held = found->second.lock();
        // Removes the entry only if it is this link or has expired, so a replacement registered
        // meanwhile stays.
        if (!held || held == link)
            receivers_.erase(found);
    }
    metrics_.receivers = receivers_.size();
    // Only a link that got a generation was counted as connected by the store; the reply is not
    // awaited.
    if (link->generation)
        store_.receiverDisconnected(link->pairing, *link->generation, clock_(), {});
}

void Relay::onEvent(const BusEvent& event) {
    if (auto* waiting = std::get_if<MessagesWaiting>(&event)) {
        // A message that came with the event is sent straight away when `sendKept` can; otherwise
        // the link reads from the store.
        if (auto link = linkOf(waiting->pairing); link && !(waiting->message && sendKept(link, *waiting->message)))
            pull(link);
    } else if (auto* ready = std::get_if<ReceiptReady>(&event)) {
        // The waiters are copied first, because `finishWaiter` erases from `waiters_`.
        auto [first, last] = waiters_.equal_range(ready->pairing + "/" + ready->id);
        std::vector<std::shared_ptr<Waiter>> woken;
        for (auto entry = first; entry != last; ++entry)
            woken.push_back(entry->second);
        for (const auto& waiter : woken)
            finishWaiter(waiter, receiptAnswer(ready->receipt));
    } else if (auto* changed = std::get_if<RequestChanged>(&event)) {
        // Only links that have a generation, i.e. that the store admitted, get request states.
        if (auto link = linkOf(changed->pairing); link && link->generation)
            link->send(requestStateFrame(changed->request));
    } else if (std::holds_alternative<BusReconnected>(event)) {
        // Events may have been lost while the bus was down, so every live link reads from the
        // store again.
        for (auto& [pairing, weak] : receivers_)
            if (auto link = weak.lock())
                pull(link);
    } else if (auto* takeover = std::get_if<ReceiverTookOver>(&event)) {
        auto link = linkOf(takeover->pairing);
        // Only a strictly lower generation is closed; this process's own takeover event carries
        // the same generation and leaves its link alone.
        if (link && link->generation && link->generation->value < takeover->generation) {
            receivers_.erase(takeover->pairing);
            metrics_.receivers = receivers_.size();
            metrics_.receiverClosed(Metrics::ReceiverClose::replaced);
            link->close(CloseCause::replaced);
        }
    }
}

void Relay::drain() {
    // Draining is one-way and happens only once.
    if (draining_)
        return;
    draining_ = true;
    metrics_.draining = true;
    sweepTimer_.cancel();
    // Posts the store has not answered yet are answered by its answer, which sees the drain.
    std::vector<std::shared_ptr<Waiter>> waiting;
    // Only posts already waiting for a receipt are answered here; the others are answered when the
    // store answers, by 202 since `draining_` is set.
    for (auto& [key, waiter] : waiters_)
        if (waiter->waiting)
            waiting.push_back(waiter);
    for (const auto& waiter : waiting)
        finishWaiter(waiter, queuedAnswer(true));
    std::vector<std::shared_ptr<ReceiverLink>> links;
    // Live links are gathered first and then closed, skipping entries that have expired.
    for (auto& [pairing, weak] : receivers_)
        if (auto link = weak.lock())
            links.push_back(link);
    for (const auto& link : links) {
        metrics_.receiverClosed(Metrics::ReceiverClose::draining);
        link->close(CloseCause::draining);
    }
}

} // namespace relay
