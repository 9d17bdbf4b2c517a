/*
 * Runs one hiredis asynchronous connection on Boost.Asio. State owns the hiredis context and
 * everything that outlives a single connection: the retry timer with its doubling delay, the
 * watchdog, the subscription and the send times of unanswered commands. Watch turns hiredis's read
 * and write requests into waits on the socket. connect() creates a context, queues AUTH, SELECT
 * and SUBSCRIBE ahead of anything else and starts the watchdog. A failed connect, a disconnect or
 * a stuck command leads through lost() and failed() to a later connect(), and the destructor stops
 * the retries and frees the context.
 */
#include "redis_client.h"

#include "log.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <deque>

namespace relay {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A deep copy, recursing into arrays, so that the reply outlives hiredis's own. Any type not
// listed becomes nil.
RedisReply copyOf(const redisReply* reply) {
    RedisReply copy;
    switch (reply->type) {
    case REDIS_REPLY_STRING:
        copy.type = RedisReply::Type::string;
        copy.text.assign(reply->str, reply->len);
        break;
    case REDIS_REPLY_STATUS:
        copy.type = RedisReply::Type::status;
        copy.text.assign(reply->str, reply->len);
        break;
    case REDIS_REPLY_ERROR:
        copy.type = RedisReply::Type::error;
        copy.text.assign(reply->str, reply->len);
        break;
    case REDIS_REPLY_INTEGER:
        copy.type = RedisReply::Type::integer;
        copy.integer = reply->integer;
        break;
    case REDIS_REPLY_ARRAY:
        copy.type = RedisReply::Type::array;
        copy.elements.reserve(reply->elements);
        for (std::size_t i = 0; i < reply->elements; ++i)
            copy.elements.push_back(copyOf(reply->element[i]));
        break;
    default:
        copy.type = RedisReply::Type::nil;
        break;
    }
    return copy;
}

// hiredis asks for read and write readiness through these hooks; they become waits on the socket.
struct Watch : std::enable_shared_from_this<Watch> {
    Watch(boost::asio::any_io_executor executor, redisAsyncContext* context)
        : socket(executor, context->c.fd), context(context) {}

    // At most one read wait runs at a time. It re-arms itself after each read for as long as
    // hiredis still wants reading.
    void armRead() {
        if (readArmed || !reading || !alive)
            return;
        readArmed = true;
        socket.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](boost::system::error_code error) {
                              self->readArmed = false;
                              // This is checked before calling hiredis because cleanup may have
                              // run while the wait was queued, and then the context is gone.
                              if (error || !self->alive || !self->reading)
                                  return;
                              redisAsyncHandleRead(self->context); // may free the context: see cleanup
                              // After a free, cleanup has cleared alive, so this returns without a
                              // new wait. The captured self keeps the Watch alive through the
                              // handler even after State dropped its pointer.
                              self->armRead();
                          });
    }

    void armWrite() {
        if (writeArmed || !writing || !alive)
            return;
        writeArmed = true;
        socket.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                          [self = shared_from_this()](boost::system::error_code error) {
                              self->writeArmed = false;
                              // The same checks as for reading, so a cleared writing flag or a
                              // freed context stops the loop.
                              if (error || !self->alive || !self->writing)
                                  return;
                              redisAsyncHandleWrite(self->context);
                              self->armWrite();
                          });
    }

    // hiredis owns the descriptor and closes it itself.
    void cleanup() {
        alive = false;
        reading = writing = false;
        boost::system::error_code ignored;
        // Cancelled waits complete with an error and so never call hiredis. release() leaves the
        // descriptor open for hiredis to close.
        socket.cancel(ignored);
        socket.release();
    }

    boost::asio::posix::stream_descriptor socket;
    redisAsyncContext* context;
    bool alive = true;
    bool reading = false;
    bool writing = false;
    bool readArmed = false;
    bool writeArmed = false;
};

// Carries the callback through hiredis's untyped privdata pointer. Whoever takes it back deletes
// it.
struct Pending {
    RedisClient::Done done;
};

} // namespace

struct RedisClient::State : std::enable_shared_from_this<State> {
    State(boost::asio::any_io_executor executor, RedisAddress address, std::string role, Options options)
        : executor(executor), address(std::move(address)), role(std::move(role)), options(options),
          retryTimer(executor), watchdog(executor), retryDelay(options.firstRetry) {}

    void connect() {
        if (closing)
            return;
        // A non-empty socketPath selects a Unix socket, and host and port are then not used.
        redisAsyncContext* made = address.socketPath.empty() ? redisAsyncConnect(address.host.c_str(), address.port)
                                                             : redisAsyncConnectUnix(address.socketPath.c_str());
        if (!made) {
            failed("out of memory");
            return;
        }
        // A context that has an error at creation never becomes current. It is freed here and a
        // retry is scheduled.
        if (made->err) {
            std::string reason = made->errstr;
            redisAsyncFree(made);
            failed(reason);
            return;
        }
        context = made;
        // hiredis's callbacks find this State through data, and the event hooks find the Watch
        // through ev.data.
        context->data = this;
        watch = std::make_shared<Watch>(executor, context);
        context->ev.data = watch.get();
        context->ev.addRead = [](void* data) {
            auto* w = static_cast<Watch*>(data);
            w->reading = true;
            w->armRead();
        };
        // This only clears the flag: a wait already queued finds reading false and returns without
        // calling hiredis.
        context->ev.delRead = [](void* data) { static_cast<Watch*>(data)->reading = false; };
        context->ev.addWrite = [](void* data) {
            auto* w = static_cast<Watch*>(data);
            w->writing = true;
            w->armWrite();
        };
        context->ev.delWrite = [](void* data) { static_cast<Watch*>(data)->writing = false; };
        context->ev.cleanup = [](void* data) { static_cast<Watch*>(data)->cleanup(); };
        redisAsyncSetConnectCallback(context, &State::onConnect);
        redisAsyncSetDisconnectCallback(context, &State::onDisconnect);
        connecting = true;
        connectStarted = SteadyClock::now();
        // Queued now, sent first once the connection stands: nothing can run unauthenticated or on the wrong
        // database. The password is never logged, and neither is Redis's answer to it, which could echo it.
        if (!address.password.empty()) {
            std::vector<std::string> auth = {"AUTH"};
            // With a username the two-argument AUTH form is sent, otherwise the password alone.
            if (!address.username.empty())
                auth.push_back(address.username);
            auth.push_back(address.password);
            // A refusal and no reply at all (the connection broke first) both drop the connection.
            // It is freed from a posted handler, not inside this hiredis callback.
            send(auth, [this](std::optional<RedisReply> reply) {
                if (reply && !reply->isError())
                    return;
                if (reply)
                    logLine("Redis (" + role + "): the password was refused");
                dropSoon();
            });
        }
        // Database 0 is Redis's default, so it needs no SELECT.
        if (address.database != 0)
            send({"SELECT", std::to_string(address.database)}, [this](std::optional<RedisReply> reply) {
                if (reply && !reply->isError())
                    return;
                if (reply)
                    logLine("Redis (" + role + "): cannot select database " + std::to_string(address.database) + ": " +
                            reply->text);
                dropSoon();
            });
        // The subscription is made again after every reconnection, so a subscriber needs no step
        // of its own.
        if (!channel.empty())
            subscribeNow();
        startWatchdog();
    }

    static void onConnect(const redisAsyncContext* made, int status) {
        auto* self = static_cast<State*>(made->data);
        self->connecting = false;
        // After a failed connect the context is gone once this returns, so lost() forgets it
        // before failed() schedules the retry.
        if (status != REDIS_OK) {
            // hiredis frees the context after this call.
            std::string reason = made->errstr;
            self->lost();
            self->failed(reason);
            return;
        }
        // A connection that stands resets the back-off, so the next outage starts again from
        // firstRetry.
        self->retryDelay = self->options.firstRetry;
        if (self->reported) {
            logLine("Redis (" + self->role + ") connected again");
            self->reported = false;
        }
    }

    static void onDisconnect(const redisAsyncContext* made, int) {
        auto* self = static_cast<State*>(made->data);
        // An empty errstr means the connection was closed without an error.
        std::string reason = made->errstr[0] ? made->errstr : "connection closed";
        // hiredis frees the context after this call.
        self->lost();
        // While closing, no retry is scheduled.
        if (!self->closing)
            self->failed(reason);
    }

    static void onReply(redisAsyncContext* made, void* reply, void* data) {
        auto* self = static_cast<State*>(made->data);
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        // Replies arrive in the order the commands were sent, so the oldest send time belongs to
        // this reply. A null reply, which hiredis gives each waiting command when the context is
        // freed, becomes nullopt.
        if (!self->started.empty())
            self->started.pop_front();
        self->lastAnswer = SteadyClock::now();
        if (reply)
            pending->done(copyOf(static_cast<redisReply*>(reply)));
        else
            pending->done(std::nullopt);
    }

    static void onSubscription(redisAsyncContext* made, void* reply, void*) {
        auto* self = static_cast<State*>(made->data);
        if (!reply)
            return;
        auto* r = static_cast<redisReply*>(reply);
        // Subscription pushes are arrays of kind, channel and payload; anything else is ignored.
        if (r->type != REDIS_REPLY_ARRAY || r->elements < 3 || r->element[0]->type != REDIS_REPLY_STRING)
            return;
        std::string kind(r->element[0]->str, r->element[0]->len);
        if (kind == "subscribe") {
            if (self->onSubscribed)
                self->onSubscribed();
        } else if (kind == "message" && r->element[2]->type == REDIS_REPLY_STRING) {
            if (self->onMessage)
                self->onMessage(std::string(r->element[2]->str, r->element[2]->len));
        }
    }

    void subscribeNow() {
        // This goes through redisAsyncCommand and not send(), so it records no send time and the
        // watchdog never times out the long-lived subscription.
        redisAsyncCommand(context, &State::onSubscription, nullptr, "SUBSCRIBE %b", channel.data(), channel.size());
    }

    // The context is gone or going: hiredis frees it.
    void lost() {
        context = nullptr;
        watch.reset();
        connecting = false;
        // The send times are forgotten because hiredis answers every waiting command with no reply
        // when it frees the context.
        started.clear();
    }

    void failed(const std::string& reason) {
        if (closing)
            return;
        // An outage is logged once; onConnect logs its end and clears reported.
        if (!reported) {
            logLine("Redis (" + role + ") unreachable (" + reason + "); trying again");
            reported = true;
        }
        retryTimer.expires_after(retryDelay);
        // The delay doubles up to longestRetry. With the defaults the waits are 100, 200, 400, 800
        // and 1600 ms, then 2000 ms each.
        retryDelay = std::min(retryDelay * 2, options.longestRetry);
        // The weak pointer keeps a pending retry from touching a State that is gone.
        retryTimer.async_wait([weak = weak_from_this()](boost::system::error_code error) {
            if (auto self = weak.lock(); self && !error)
                self->connect();
        });
    }

    void send(const std::vector<std::string>& arguments, Done done) {
        // With no context, done runs inside this call.
        if (!context) {
            done(std::nullopt);
            return;
        }
        // The pointers refer into arguments and are read only during redisAsyncCommandArgv, which
        // formats the command at once.
        std::vector<const char*> pointers;
        std::vector<std::size_t> lengths;
        pointers.reserve(arguments.size());
        lengths.reserve(arguments.size());
        for (const std::string& argument : arguments) {
            pointers.push_back(argument.data());
            lengths.push_back(argument.size());
        }
        auto* pending = new Pending{std::move(done)};
        // When hiredis refuses the command no reply callback will come, so ownership of pending is
        // taken back here.
        if (redisAsyncCommandArgv(context, &State::onReply, pending, static_cast<int>(arguments.size()),
                                  pointers.data(), lengths.data()) != REDIS_OK) {
            std::unique_ptr<Pending> owned(pending);
            owned->done(std::nullopt);
            return;
        }
        started.push_back(SteadyClock::now());
    }

    // Dropped from a handler of its own, never from inside one of hiredis's callbacks.
    void dropSoon() {
        boost::asio::post(executor, [weak = weak_from_this()] {
            if (auto self = weak.lock(); self && self->context)
                redisAsyncFree(self->context); // answers what waits, then onDisconnect or nothing
            // The context is looked up again after the free. If onDisconnect ran, it has cleared
            // context through lost() and scheduled the retry itself.
            if (auto self = weak.lock(); self && self->context) {
                // A context that never connected gets no onDisconnect.
                self->lost();
                self->failed("no answer");
            }
        });
    }

    void startWatchdog() {
        if (watchdogRunning)
            return;
        watchdogRunning = true;
        // The checks run every quarter of commandTimeout, which is 500 ms with the defaults.
        watchdogDue = SteadyClock::now() + options.commandTimeout / 4;
        watchdog.expires_at(watchdogDue);
        watchdog.async_wait([weak = weak_from_this()](boost::system::error_code error) {
            auto self = weak.lock();
            if (!self || error)
                return;
            // The flag is cleared first so that the re-arm at the end can start a new wait. With
            // no context the watchdog stops until connect() starts it again.
            self->watchdogRunning = false;
            if (!self->context)
                return;
            auto now = SteadyClock::now();
            // This thread was busy itself (the check comes late): what it queued may not even have been sent,
            // and answers may wait unread, so Redis gets a whole timeout from now.
            if (now - self->watchdogDue > self->options.commandTimeout / 4)
                self->lastAnswer = now;
            // Stuck, not busy: a command long unanswered while Redis answers the ones ahead of it is only
            // queued behind them, and dropping the connection would fail all of them for nothing.
            bool stuck = (!self->started.empty() &&
                          now - std::max(self->started.front(), self->lastAnswer) > self->options.commandTimeout) ||
                         (self->connecting && now - self->connectStarted > self->options.commandTimeout);
            // With a 2000 ms timeout, take a command sent at 0 ms while another was answered at
            // 1500 ms: it is not stuck at 3000 ms, since 3000 − 1500 is under 2000, but with no
            // answer since 0 it would be. A connect pending longer than the timeout counts as
            // stuck too.
            if (stuck) {
                redisContext* c = &self->context->c;
                // This is read before the free, after which the context is invalid.
                bool wasConnected = (c->flags & REDIS_CONNECTED) != 0;
                redisAsyncFree(self->context);
                if (!wasConnected) { // no onDisconnect for a connection that never stood
                    self->lost();
                    self->failed("no answer");
                }
                // No re-arm here: the next connect() starts the watchdog again.
                return;
            }
            self->startWatchdog();
        });
    }

    boost::asio::any_io_executor executor;
    RedisAddress address;
    std::string role;
    Options options;
    boost::asio::steady_timer retryTimer;
    boost::asio::steady_timer watchdog;
    // Starts at firstRetry and doubles with each failed attempt.
    std::chrono::milliseconds retryDelay;
    // Null between connections; connect() sets it and only lost() clears it.
    redisAsyncContext* context = nullptr;
    std::shared_ptr<Watch> watch;
    std::deque<SteadyClock::time_point> started; ///< when each command still unanswered was sent, oldest first
    SteadyClock::time_point lastAnswer;          ///< when Redis last answered a command
    SteadyClock::time_point watchdogDue;         ///< when the watchdog's check should run
    // True from connect() until onConnect runs, whatever its result.
    bool connecting = false;
    SteadyClock::time_point connectStarted;
    bool watchdogRunning = false;
    bool reported = false; ///< the outage was logged
    bool closing = false;
    std::string channel;
    std::function<void(std::string)> onMessage;
    std::function<void()> onSubscribed;
};

RedisClient::RedisClient(boost::asio::any_io_executor executor, RedisAddress address, std::string role, Options options)
    : state_(std::make_shared<State>(std::move(executor), std::move(address), std::move(role), options)) {
    // At once, so that the first commands wait for the connection instead of finding none.
    state_->connect();
}

RedisClient::~RedisClient() {
    // Set first so that onDisconnect and failed() schedule no retry during the free below.
    state_->closing = true;
    state_->retryTimer.cancel();
    state_->watchdog.cancel();
    if (state_->context) {
        redisAsyncContext* context = state_->context;
        // hiredis answers each waiting command here with no reply.
        redisAsyncFree(context);
        // lost() is called here as well because a context that never connected gets no
        // onDisconnect to call it.
        state_->lost();
    }
}

void RedisClient::command(const std::vector<std::string>& arguments, Done done) {
    state_->send(arguments, std::move(done));
}

void RedisClient::subscribe(std::string channel, std::function<void(std::string)> onMessage,
                            std::function<void()> onSubscribed) {
    // These are stored so that connect() can subscribe again after every reconnection.
    state_->channel = std::move(channel);
    state_->onMessage = std::move(onMessage);
    state_->onSubscribed = std::move(onSubscribed);
    // Without a context, the next connect() makes the subscription.
    if (state_->context)
        state_->subscribeNow();
}

bool RedisClient::connected() const {
    // A context exists while connecting too, so this is true only after onConnect has succeeded.
    return state_->context && !state_->connecting;
}

} // namespace relay
