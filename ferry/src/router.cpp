/*
 * Delivers a dictation over an ordered list of routes (a relay through a companion phone, the
 * desktop's local listener, the cloud) and records each try as an Attempt with user-facing text.
 * deliver seals the dictation once, then walks routes(mode) and stops at the first success;
 * tryRoute performs one route, and readReceipt opens the desktop's sealed receipt and checks that
 * it answers the same dictation id. ping sends a throwaway dictation to measure a route, receipt
 * asks the cloud for a stored receipt, and relayLocally is the phone's side of the relay,
 * forwarding sealed bytes to the desktop without opening the reply. All network traffic goes
 * through the send member or the optional relay.
 */
#include "ferry/router.h"

#include "ferry/cloud_client.h"
#include "ferry/url.h"
#include "harbor/delivery_journal.h"
#include "harbor/direct_codec.h"
#include "harbor/text.h"
#include "harbor/uuid.h"

#include <utility>

namespace ferry {

using harbor::Bytes;
using harbor::ByteView;
using harbor::DeliveryOutcome;
using harbor::DirectCodec;
using harbor::DirectReceipt;
using harbor::fail;
using harbor::Result;

namespace {

Error cancellation() {
    return TransportError{URLError::cancelled, "cancelled by the caller"};
}

// Whole milliseconds, truncated toward zero.
std::int64_t milliseconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

} // namespace

std::vector<Route> Router::routes(RoutingMode mode) const {
    // cloudOnly never asks whether the phone is reachable.
    if (mode == RoutingMode::cloudOnly)
        return {Route::cloud};
    // A sender that reaches its phone leaves the local network to the phone (relayLocally). The
    // reachability question is only asked of a companion that exists.
    bool throughIPhone = relay.has_value() && relayReachable && relayReachable();
    // With a relay that answers reachable, autoMode gives {iPhone, cloud}, otherwise {local,
    // cloud}; iPhone and local never appear in the same list.
    Route base = throughIPhone ? Route::iPhone : Route::local;
    if (mode == RoutingMode::localOnly)
        return {base};
    return {base, Route::cloud};
}

Result<DeliveryReport, Error> Router::deliver(const harbor::Dictation& dictation, RoutingMode mode,
                                              const OnAttempt& onAttempt, std::stop_token stop) const {
    // An invalid pairing, or a dictation already invalid at the current clock, fails before any
    // traffic with an empty attempt list.
    if (!pairing.isValid() || !dictation.isValid(clock()))
        return fail(DeliveryFailed{});
    // One envelope for every route: the desktop's journal keys on the id inside, so a desktop reached twice
    // acts once.
    auto sealed = DirectCodec::seal(dictation, pairing.key, false);
    if (!sealed)
        return fail(toError(sealed.error()));

    std::vector<Attempt> attempts;
    // Each attempt is stored before onAttempt sees it, so the callback receives attempts in order
    // as they happen, each already in the final report.
    auto record = [&](Attempt attempt) {
        attempts.push_back(std::move(attempt));
        if (onAttempt)
            onAttempt(attempts.back());
    };
    for (Route route : routes(mode)) {
        if (stop.stop_requested())
            return fail(cancellation());
        // Rechecked before each route because earlier tries take time: a dictation that expires
        // during the local try is not sent to the cloud, and the failure keeps the attempts made
        // so far.
        if (!dictation.isValid(clock()))
            return fail(DeliveryFailed{std::move(attempts)});
        // Durations use the monotonic clock, so a wall-clock change during a try cannot skew them.
        auto start = monotonicClock();
        auto tried = tryRoute(route, dictation, *sealed, stop);
        auto elapsed = milliseconds(monotonicClock() - start);
        if (tried) {
            record({harbor::randomUUID(), route, true, successText(tried->result, tried->macConnected), elapsed});
            // The successful attempt is always the last entry, and its route is the report's
            // route.
            return DeliveryReport{tried->result, route, std::move(attempts)};
        }
        // A try cut short by the caller is not the route's fault: it is not reported as an attempt.
        if (stop.stop_requested())
            return fail(cancellation());
        // The error becomes short user text through describe, and the loop moves on to the next
        // route.
        record({harbor::randomUUID(), route, false, describe(tried.error(), route), elapsed});
    }
    // Reached when every route failed; the list then holds one failed attempt per route tried.
    return fail(DeliveryFailed{std::move(attempts)});
}

Result<Router::Success, Error> Router::tryRoute(Route route, const harbor::Dictation& dictation, const Bytes& sealed,
                                                std::stop_token stop) const {
    auto delivered = [](Result<DeliveryOutcome, Error> outcome) -> Result<Success, Error> {
        if (!outcome)
            return fail(std::move(outcome).error());
        // A delivery confirmed by a receipt always reports macConnected as false; only a queued
        // cloud reply carries a real value.
        return Success{DeliveryResult::delivered(*outcome), false};
    };
    switch (route) {
    case Route::iPhone: {
        if (!relay)
            return fail(TransportError{URLError::unsupportedURL, "no companion to relay through"});
        auto reply = (*relay)(sealed, false, stop);
        if (!reply)
            return fail(std::move(reply).error());
        return delivered(readReceipt(*reply, dictation.id));
    }
    case Route::local: {
        auto reply = postLocally("v2/dictate", sealed, localDeadline, stop);
        if (!reply)
            return fail(std::move(reply).error());
        return delivered(readReceipt(reply->body, dictation.id));
    }
    case Route::cloud: {
        auto sent = CloudClient(pairing, send).deliver(dictation.id, sealed, cloudDeadline, stop);
        if (!sent)
            return fail(std::move(sent).error());
        if (sent->kind == CloudClient::SendResult::Kind::queued)
            return Success{DeliveryResult::queued(), sent->macConnected};
        return delivered(readReceipt(sent->receipt, dictation.id));
    }
    }
    return fail(TransportError{URLError::unsupportedURL, "unknown route"});
}

Result<DeliveryOutcome, Error> Router::readReceipt(ByteView bytes, const std::string& id) const {
    auto receipt = DirectCodec::open<DirectReceipt>(bytes, pairing.key, true);
    if (!receipt)
        return fail(toError(receipt.error()));
    // Ids are compared without regard to case, so an upper-case UUID in the receipt matches a
    // lower-case request id.
    if (harbor::text::lowercased(receipt->id) != harbor::text::lowercased(id))
        return fail(TransportError{URLError::badServerResponse, "the receipt answers another dictation"});
    // The coordinator's own answers for a first and a repeated delivery both mean the text was copied.
    if (receipt->outcome == harbor::rawValue(harbor::DeliveryCoordinator::Outcome::delivered) ||
        receipt->outcome == harbor::rawValue(harbor::DeliveryCoordinator::Outcome::duplicate))
        return DeliveryOutcome::copied;
    // Any other outcome must be the raw name of a DeliveryOutcome; unknown text fails as a bad
    // server response.
    if (auto outcome = harbor::deliveryOutcome(receipt->outcome))
        return *outcome;
    return fail(TransportError{URLError::badServerResponse, "the receipt names an unknown outcome"});
}

Result<HTTPResponse, Error> Router::postLocally(std::string_view path, ByteView sealed, double deadline,
                                                std::stop_token stop) const {
    auto url = appendingPath(pairing.localURL, path);
    if (!url)
        return fail(TransportError{URLError::unsupportedURL, "the local URL is not a URL"});
    HTTPRequest request;
    request.method = "POST";
    request.url = std::move(*url);
    // The desktop's listener reads a Content-Length body only; the transport never sends a known-length body
    // chunked.
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.body.assign(sealed.begin(), sealed.end());
    // The transport uses the smaller of this timeout and the deadline.
    request.timeout = requestTimeout;
    auto response = send(request, deadline, stop);
    if (!response)
        return fail(std::move(response).error());
    // Any status other than 200, including other 2xx codes, fails as a CloudError carrying the
    // code, which describe shows as, for example, "Computer answered 404".
    if (response->status != 200)
        return fail(CloudError::status(response->status));
    return std::move(response).value();
}

Result<std::int64_t, Error> Router::ping(Route route, std::stop_token stop) const {
    auto start = monotonicClock();
    // A probe is a complete, valid dictation: the desktop opens and checks it like a real one.
    harbor::Dictation probe(harbor::randomUUID(), "ping", harbor::millisecondsSince1970(clock()));
    auto sealed = DirectCodec::seal(probe, pairing.key, false);
    if (!sealed)
        return fail(toError(sealed.error()));
    switch (route) {
    case Route::iPhone: {
        if (!relay)
            return fail(TransportError{URLError::unsupportedURL, "no companion to relay through"});
        if (auto reply = (*relay)(*sealed, true, stop); !reply)
            return fail(std::move(reply).error());
        break;
    }
    case Route::local: {
        if (auto reply = postLocally("v2/ping", *sealed, pingDeadline, stop); !reply)
            return fail(std::move(reply).error());
        break;
    }
    case Route::cloud: {
        // The cloud route asks for the service's status instead of posting the probe, and fails
        // with macOffline when the desktop is not connected.
        auto status = CloudClient(pairing, send).status(stop);
        if (!status)
            return fail(std::move(status).error());
        if (!status->macConnected)
            return fail(CloudError::macOffline());
        break;
    }
    }
    // The measured time includes sealing the probe as well as the round trip.
    return milliseconds(monotonicClock() - start);
}

Result<std::optional<DeliveryOutcome>, Error> Router::receipt(const std::string& id, std::stop_token stop) const {
    auto held = CloudClient(pairing, send).receipt(id, stop);
    if (!held)
        return fail(std::move(held).error());
    // No stored receipt yet is a success with an empty optional, not an error.
    if (!*held)
        return std::optional<DeliveryOutcome>();
    auto outcome = readReceipt(**held, id);
    if (!outcome)
        return fail(std::move(outcome).error());
    return std::optional<DeliveryOutcome>(*outcome);
}

Result<Bytes, Error> Router::relayLocally(ByteView sealed, bool ping, std::stop_token stop) const {
    // A ping uses pingDeadline and a relayed dictation uses relayedDictationDeadline, not the
    // localDeadline of a direct local try.
    auto reply = ping ? postLocally("v2/ping", sealed, pingDeadline, stop)
                      : postLocally("v2/dictate", sealed, relayedDictationDeadline, stop);
    if (!reply)
        return fail(std::move(reply).error());
    // Not opened here: the watch's router reads it.
    return std::move(reply->body);
}

std::string Router::describe(const Error& error, Route route) {
    bool cloud = route == Route::cloud;
    if (auto cloudError = std::get_if<CloudError>(&error)) {
        if (cloudError->kind == CloudError::Kind::macOffline)
            return "Computer isn't connected to the cloud";
        // A 503 means a paused service only on the cloud route; from the local listener it reads
        // "Computer answered 503".
        if (cloudError->code == 503 && cloud)
            return "Cloud service paused";
        return "Computer answered " + std::to_string(cloudError->code);
    }
    if (auto transport = std::get_if<TransportError>(&error)) {
        switch (transport->code) {
        case URLError::timedOut:
            // On the local route a timeout hints at a network that keeps devices from reaching
            // each other.
            return cloud ? "Cloud timed out" : "No answer \u00b7 network may block devices";
        case URLError::notConnectedToInternet:
            return "No internet";
        case URLError::cannotFindHost:
        case URLError::dnsLookupFailed:
            return cloud ? "Cloud not found" : "Computer not found on this network";
        case URLError::cannotConnectToHost:
            return "Computer refused \u00b7 is Murmelo open?";
        default:
            break;
        }
    }
    // A relay's own message is shown to the user as it stands.
    if (auto relayError = std::get_if<RelayError>(&error))
        return relayError->message;
    // Everything else, including codec errors and transport codes not handled above, gets one
    // generic message per route.
    return cloud ? "Cloud unavailable" : "Couldn't reach computer";
}

std::string Router::successText(const DeliveryResult& result, bool macConnected) {
    if (result.kind == DeliveryResult::Kind::queued)
        return macConnected ? "Waiting for computer" : "Saved until your computer is online";
    switch (result.outcome) {
    case DeliveryOutcome::copied:
        return "Copied to computer";
    case DeliveryOutcome::pasteRequested:
        return "Copied \u00b7 paste requested";
    case DeliveryOutcome::copiedPasteUnavailable:
        return "Copied \u00b7 paste unavailable";
    case DeliveryOutcome::copiedDelayed:
        return "Copied \u00b7 paste skipped";
    case DeliveryOutcome::uncertain:
        return "Check computer \u00b7 delivery uncertain";
    }
    // Reached only for an outcome outside the enumeration.
    return "Copied to computer";
}

} // namespace ferry
