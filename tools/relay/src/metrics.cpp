/*
 * Builds the text exposition format of Prometheus from the relay's gauges, counters and a latency
 * histogram. Metrics::render writes each family as HELP and TYPE lines followed by its samples. It
 * takes the store's counts as an argument because those live in the store, not in Metrics.
 * Histogram stores a count per bucket and sums them only while rendering.
 */
#include "metrics.h"

#include <cstdio>

namespace relay {

namespace {

// %.17g gives enough significant digits for any double to read back as the same value, so the
// bounds in labels and the sum lose nothing.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

void header(std::string& out, const std::string& name, const char* type, const std::string& help) {
    out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void gauge(std::string& out, const std::string& name, const std::string& help, double value) {
    header(out, name, "gauge", help);
    out += name + " " + number(value) + "\n";
}

} // namespace

// One slot per bound, plus one for values above the last bound.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1) {}

void Histogram::observe(std::chrono::duration<double> value) {
    double seconds = value.count();
    std::size_t bucket = 0;
    // A value equal to a bound falls into that bound's bucket, matching the meaning of le as less
    // than or equal. With bounds 0.001 and 0.0025, 0.001 s goes to bucket 0, 0.002 s to bucket 1,
    // and 3 s past every bound to the last slot.
    while (bucket < bounds_.size() && seconds > bounds_[bucket])
        ++bucket;
    ++counts_[bucket];
    sum_ += seconds;
    ++count_;
}

void Histogram::render(std::string& out, const std::string& name, const std::string& help) const {
    header(out, name, "histogram", help);
    std::uint64_t cumulative = 0;
    // The format wants cumulative buckets: per-bucket counts 2, 3 and 1 render as 2, 5 and 6, so
    // the +Inf line always equals _count.
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
        cumulative += counts_[i];
        out += name + "_bucket{le=\"" + number(bounds_[i]) + "\"} " + std::to_string(cumulative) + "\n";
    }
    cumulative += counts_.back();
    out += name + "_bucket{le=\"+Inf\"} " + std::to_string(cumulative) + "\n";
    out += name + "_sum " + number(sum_) + "\n";
    out += name + "_count " + std::to_string(count_) + "\n";
}

std::string Metrics::render(const StoreCounts& store) const {
    std::string out;
    gauge(out, "murmelo_relay_connections", "Open connections on the service port.", static_cast<double>(connections));
    header(out, "murmelo_relay_connections_refused_total", "counter",
           "Connections closed at once because a connection limit was reached.");
    // Indexes 0 and 1 follow the order of Refusal, total then perAddress; these labels must keep
    // that order.
    out += "murmelo_relay_connections_refused_total{limit=\"total\"} " + std::to_string(connectionsRefused[0]) + "\n";
    out += "murmelo_relay_connections_refused_total{limit=\"per_address\"} " + std::to_string(connectionsRefused[1]) +
           "\n";
    gauge(out, "murmelo_relay_receivers", "Desktop WebSocket connections held by this process.",
          static_cast<double>(receivers));
    header(out, "murmelo_relay_receivers_closed_total", "counter", "Desktop connections the relay closed, by reason.");
    // The labels follow the order of ReceiverClose and have the same three entries as
    // receiversClosed.
    const char* reasons[] = {"replaced", "overflow", "draining"};
    for (std::size_t i = 0; i < receiversClosed.size(); ++i)
        out += std::string("murmelo_relay_receivers_closed_total{reason=\"") + reasons[i] + "\"} " +
               std::to_string(receiversClosed[i]) + "\n";
    gauge(out, "murmelo_relay_kept_messages", "Messages held for desktops.", static_cast<double>(store.keptMessages));
    gauge(out, "murmelo_relay_receipts", "Receipts held for senders.", static_cast<double>(store.receipts));
    gauge(out, "murmelo_relay_requests", "Held requests asking a device to dictate.",
          static_cast<double>(store.requests));
    gauge(out, "murmelo_relay_devices", "Registered devices.", static_cast<double>(store.devices));
    gauge(out, "murmelo_relay_pairings", "Pairings with anything held.", static_cast<double>(store.pairings));
    gauge(out, "murmelo_relay_store_bytes", "Bytes of messages, receipts and devices held.",
          static_cast<double>(store.bytes));
    header(out, "murmelo_relay_posts_total", "counter", "Answers to posted messages, by status.");
    // std::map iterates in ascending status, so the lines come out sorted, and a status never
    // counted gets no line.
    for (const auto& [status, count] : posts)
        out += "murmelo_relay_posts_total{status=\"" + std::to_string(status) + "\"} " + std::to_string(count) + "\n";
    header(out, "murmelo_relay_http_responses_total", "counter", "HTTP answers on the service port, by status.");
    for (const auto& [status, count] : responses)
        out += "murmelo_relay_http_responses_total{status=\"" + std::to_string(status) + "\"} " +
               std::to_string(count) + "\n";
    ackLatency.render(out, "murmelo_relay_ack_latency_seconds",
                      "From a post to the desktop's receipt, for posts answered with the receipt.");
    // Written as 1 or 0 because the format has no boolean.
    gauge(out, "murmelo_relay_draining", "1 while the relay drains before stopping.", draining ? 1 : 0);
    return out;
}

} // namespace relay
