// HTTPTransport::send of a small POST to a loopback server, beside a bare libcurl easy transfer of the same
// request (same body, headers, fresh connection) against the same server in the same run. The server's cost is
// in both; the difference is what the transport adds: its multi-handle loop, deadline and stop handling.
// Run: build/bench/transport_bench

#include "ferry/http_transport.h"
#include "testsupport/http_server.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdexcept>
#include <string>

namespace {

// The same 200-byte body goes into both benchmarks, so their difference comes from the client side
// only.
const std::string body(200, 'x');
// Both loops check only the reply's length against this, so any reply of another size makes the
// iteration throw.
const std::string answer = R"({"queued":1,"macConnected":true})";

// A function-local static, so the server starts on first use and both benchmarks share it; it
// answers every request with 200 and `answer`.
testsupport::HTTPServer& server() {
    static testsupport::HTTPServer instance(
        [](const testsupport::ReceivedRequest&) { return testsupport::Reply::answer(200, answer); });
    return instance;
}

// The request is built once, outside the timed loop, so each iteration times only one send with a
// 10-second deadline.
void BM_HTTPTransportSend(benchmark::State& state) {
    ferry::HTTPTransport transport;
    ferry::HTTPRequest request;
    request.method = "POST";
    request.url = server().url("/v1/bench/messages");
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer token"}};
    request.body.assign(body.begin(), body.end());
    for (auto _ : state) {
        auto response = transport.send(request, 10.0);
        // A failed or wrong exchange throws instead of being timed as a fast iteration.
        if (!response || response->status != 200 || response->body.size() != answer.size())
            throw std::runtime_error("the transport's exchange failed");
        benchmark::DoNotOptimize(response->body.data());
    }
}
BENCHMARK(BM_HTTPTransportSend)->Unit(benchmark::kMicrosecond);

// libcurl's write callback: appends each chunk to the std::string passed as `user`; returning less
// than size * count would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_BareLibcurlEasy(benchmark::State& state) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string url = server().url("/v1/bench/messages");
    for (auto _ : state) {
        // A new easy handle per iteration, cleaned up at its end, so no connection is reused
        // between transfers.
        CURL* easy = curl_easy_init();
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Authorization: Bearer token");
        // An empty "Expect:" drops the header libcurl may add to a POST, so it does not wait for a
        // 100 Continue.
        headers = curl_slist_append(headers, "Expect:");
        std::string received;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // 10000 ms matches the 10.0 seconds given to the transport.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
        CURLcode code = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        if (code != CURLE_OK || status != 200 || received.size() != answer.size())
            throw std::runtime_error("the bare transfer failed");
    }
}
BENCHMARK(BM_BareLibcurlEasy)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
