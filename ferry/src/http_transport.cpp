#include "ferry/http_transport.h"

#include "transport_errors.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>

namespace ferry {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long after the deadline libcurl's own timer ends a transfer that the deadline loop could not.
constexpr long backstopMs = 100;

// Callers use deadlines of seconds; a day bounds the arithmetic below for any value a caller might pass.
constexpr double longestDeadline = 24 * 3600;

harbor::Failure<TransportError> failure(URLError code, std::string detail = {}) {
    return harbor::fail(TransportError{code, std::move(detail)});
}

// curl_global_init must run once before any other libcurl call and must not race with itself.
CURLcode globalInit() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

bool append(List& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown)
        return false;
    static_cast<void>(list.release());
    list.reset(grown);
    return true;
}

// The state the callbacks share with send for one exchange.
struct Exchange {
    harbor::Bytes body;
    bool bodyTooLarge = false;
    const HTTPTransport::TrustStore* trust = nullptr;
    std::string caProblem; // set when the extra CA file could not be used
    char errorText[CURL_ERROR_SIZE] = {};
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::size_t bytes = size * count;
    // Rejected, not truncated: a cut-off reply must never pass for a whole one.
    if (bytes > HTTPTransport::maxBody - exchange->body.size()) {
        exchange->bodyTooLarge = true;
        return 0; // anything but `bytes` ends the transfer with CURLE_WRITE_ERROR
    }
    exchange->body.insert(exchange->body.end(), data, data + bytes);
    return bytes;
}

} // namespace

struct HTTPTransport::TrustStore {
    std::shared_ptr<X509_STORE> store;
    std::string problem; // why the store cannot be used; empty when it can
};

namespace {

std::optional<std::string> libcurlDefault(CURLINFO which) {
    Easy easy(curl_easy_init());
    char* value = nullptr;
    if (!easy || curl_easy_getinfo(easy.get(), which, &value) != CURLE_OK || !value)
        return std::nullopt;
    return std::string(value);
}

// The system's certificates where libcurl would look for them, then every certificate of the extra CA file. A
// file that cannot be read, or holds no certificate, makes the store unusable: trusting nothing extra in silence
// would turn a configuration mistake into an unexplained certificate failure.
std::shared_ptr<const HTTPTransport::TrustStore> buildTrustStore(const std::string& extraCAFile) {
    auto trust = std::make_shared<HTTPTransport::TrustStore>();
    trust->store.reset(X509_STORE_new(), X509_STORE_free);
    if (!trust->store) {
        trust->problem = "cannot create a certificate store";
        return trust;
    }
    if (globalInit() == CURLE_OK) {
        // Either may be missing on a system without certificates; https then trusts only the extra CA.
        if (auto file = libcurlDefault(CURLINFO_CAINFO))
            X509_STORE_load_file(trust->store.get(), file->c_str());
        if (auto folder = libcurlDefault(CURLINFO_CAPATH))
            X509_STORE_load_path(trust->store.get(), folder->c_str());
    }
    ERR_clear_error();
    if (extraCAFile.empty())
        return trust;

    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(extraCAFile.c_str(), "r"), BIO_free);
    if (!file) {
        int error = errno;
        trust->problem =
            "cannot read the extra CA file " + extraCAFile + (error ? std::string(": ") + std::strerror(error) : "");
        ERR_clear_error();
        return trust;
    }
    std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> infos(
        PEM_X509_INFO_read_bio(file.get(), nullptr, nullptr, nullptr),
        [](STACK_OF(X509_INFO) * list) { sk_X509_INFO_pop_free(list, X509_INFO_free); });
    int added = 0;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
        X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
        if (certificate && X509_STORE_add_cert(trust->store.get(), certificate) == 1)
            ++added;
    }
    ERR_clear_error();
    if (added == 0)
        trust->problem = "no usable certificate in the extra CA file " + extraCAFile;
    return trust;
}

// Hands the transfer the store read at construction instead of letting libcurl read the bundle again inside
// the deadline.
CURLcode useTrustStore(CURL*, void* sslContext, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const auto& trust = *exchange->trust;
    if (!trust.problem.empty()) {
        exchange->caProblem = trust.problem;
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), trust.store.get());
    return CURLE_OK;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// Removes the transfer from its multi handle before either is cleaned up, which closes the connection: with
// FORBID_REUSE nothing outlives the call.
struct Transfer {
    Multi multi;
    Easy easy;
    bool added = false;
    ~Transfer() {
        if (added)
            curl_multi_remove_handle(multi.get(), easy.get());
    }
};

TransportError transportError(CURL* easy, CURLcode code, const Exchange& exchange) {
    std::string detail = exchange.errorText[0] ? exchange.errorText : curl_easy_strerror(code);
    if (!exchange.caProblem.empty())
        return {URLError::other, exchange.caProblem};
    TransferFacts facts;
    facts.bodyTooLarge = exchange.bodyTooLarge;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &facts.osError);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &facts.connects);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &facts.headerBytes);
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT)
        facts.networkAvailable = networkInterfaceAvailable();
    URLError error = classifyFailure(code, facts);
    if (error == URLError::badServerResponse && (facts.bodyTooLarge || code == CURLE_FILESIZE_EXCEEDED))
        detail = "reply body over " + std::to_string(HTTPTransport::maxBody) + " bytes";
    return {error, detail};
}

} // namespace

harbor::Result<HTTPResponse, Error> HTTPTransport::send(const HTTPRequest& request, double deadline,
                                                        std::stop_token stop) const {
    // Checked before anything is built, so that a call cancelled in advance makes no traffic at all.
    if (stop.stop_requested())
        return failure(URLError::cancelled, "cancelled before the request started");
    auto start = SteadyClock::now();
    if (!(deadline > 0))
        return failure(URLError::timedOut, "the deadline has already passed");
    // The request's own timeout can only shorten the deadline; callers normally give 60 s, so the deadline rules.
    double seconds = std::min(deadline, longestDeadline);
    if (request.timeout > 0)
        seconds = std::min(seconds, request.timeout);
    auto limit = start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));

    if (CURLcode code = globalInit(); code != CURLE_OK)
        return failure(URLError::other, std::string("libcurl initialisation failed: ") + curl_easy_strerror(code));
    if (!isToken(request.method))
        return failure(URLError::other, "invalid request method");

    Exchange exchange;
    exchange.trust = trust_.get();

    // The transport owns the message framing: the length is always libcurl's Content-Length of the whole body.
    List headers;
    for (const auto& [name, value] : request.headers) {
        if (!isToken(name) || value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos)
            return failure(URLError::other, "invalid request header");
        if (sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding") || sameName(name, "Expect"))
            continue;
        if (!append(headers, value.empty() ? name + ";" : name + ": " + value))
            return failure(URLError::other, "out of memory");
    }
    bool hasBody =
        !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    // "Expect:" with no value removes libcurl's 100-continue, which would hold a large body back for a second;
    // "Content-Type:" removes its form-encoding default, so only what the caller built goes out.
    if (!append(headers, "Expect:") ||
        (hasBody && request.header("Content-Type").empty() && !append(headers, "Content-Type:")))
        return failure(URLError::other, "out of memory");
    List resolve;
    for (const auto& entry : options_.resolve)
        if (!append(resolve, entry))
            return failure(URLError::other, "out of memory");

    Transfer transfer{Multi(curl_multi_init()), Easy(curl_easy_init())};
    if (!transfer.multi || !transfer.easy)
        return failure(URLError::other, "cannot create a libcurl handle");
    CURL* easy = transfer.easy.get();

    auto timeoutMs = static_cast<long>(std::ceil(seconds * 1000));
    static const char emptyBody[] = "";
    CURLcode set = CURLE_OK;
    auto option = [&](CURLoption name, auto value) {
        if (set == CURLE_OK)
            set = curl_easy_setopt(easy, name, value);
    };
    option(CURLOPT_URL, request.url.c_str());
    option(CURLOPT_PROTOCOLS_STR, "http,https");
    option(CURLOPT_FOLLOWLOCATION, 0L);
    option(CURLOPT_NOSIGNAL, 1L);
    // The loop below ends the call at the deadline to the microsecond. libcurl's own timer counts whole
    // milliseconds and can fire a little early, so it only stands behind the loop, for a step that would block.
    option(CURLOPT_TIMEOUT_MS, timeoutMs + backstopMs);
    // One exchange per call: a connection of its own, closed afterwards, and no TLS session carried over.
    option(CURLOPT_FRESH_CONNECT, 1L);
    option(CURLOPT_FORBID_REUSE, 1L);
    option(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    option(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // A resolver stuck in getaddrinfo is left behind instead of joined, so that the deadline holds.
    option(CURLOPT_QUICK_EXIT, 1L);
    option(CURLOPT_ERRORBUFFER, exchange.errorText);
    option(CURLOPT_WRITEFUNCTION, &onBody);
    option(CURLOPT_WRITEDATA, &exchange);
    // libcurl refuses early when the announced length is already over the limit.
    option(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
    option(CURLOPT_HTTPHEADER, headers.get());
    if (resolve)
        option(CURLOPT_RESOLVE, resolve.get());
    // libcurl reads no bundle of its own; the callback installs the one read at construction.
    option(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    option(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    option(CURLOPT_SSL_CTX_FUNCTION, &useTrustStore);
    option(CURLOPT_SSL_CTX_DATA, &exchange);
    if (request.method == "HEAD" && request.body.empty()) {
        option(CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
        // A body of known length: libcurl sends Content-Length and never chunks it. The request outlives the
        // transfer, so its bytes need no copy.
        const char* bytes = request.body.empty() ? emptyBody : reinterpret_cast<const char*>(request.body.data());
        option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        option(CURLOPT_POSTFIELDS, bytes);
        if (request.method != "POST")
            option(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        option(CURLOPT_HTTPGET, 1L);
    } else {
        option(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (set != CURLE_OK)
        return failure(URLError::other, std::string("cannot configure the request: ") + curl_easy_strerror(set));

    if (CURLMcode added = curl_multi_add_handle(transfer.multi.get(), easy); added != CURLM_OK)
        return failure(URLError::other, curl_multi_strerror(added));
    transfer.added = true;

    // The transfer runs on this thread; a stop request from any other thread only interrupts its wait. Declared
    // after `transfer`, so it is gone (and any running wake-up finished) before the handles are cleaned up.
    std::stop_callback wakeOnStop(stop, [multi = transfer.multi.get()] { curl_multi_wakeup(multi); });

    // Besides libcurl's own timeout, the loop checks the deadline itself: whichever sees it first ends the call.
    for (;;) {
        int running = 0;
        if (CURLMcode code = curl_multi_perform(transfer.multi.get(), &running); code != CURLM_OK)
            return failure(URLError::other, curl_multi_strerror(code));
        if (running == 0)
            break;
        if (stop.stop_requested())
            return failure(URLError::cancelled, "cancelled");
        auto now = SteadyClock::now();
        if (now >= limit)
            return failure(URLError::timedOut, "no reply within " + std::to_string(timeoutMs) + " ms");
        auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
        // libcurl shortens the wait when it has a timer of its own due sooner.
        int waitMs = static_cast<int>(std::min<std::int64_t>(left, 1000));
        if (CURLMcode code = curl_multi_poll(transfer.multi.get(), nullptr, 0, waitMs, nullptr); code != CURLM_OK)
            return failure(URLError::other, curl_multi_strerror(code));
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(transfer.multi.get(), &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            result = message->data.result;
    if (result != CURLE_OK)
        return harbor::fail(transportError(easy, result, exchange));

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0)
        return failure(URLError::badServerResponse, "no HTTP response");
    return HTTPResponse{std::move(exchange.body), static_cast<std::int64_t>(status)};
}

HTTPTransport::HTTPTransport(Options options)
    : options_(std::move(options)), trust_(buildTrustStore(options_.extraCAFile)) {}

Send HTTPTransport::function() const {
    return [transport = *this](const HTTPRequest& request, double deadline, std::stop_token stop) {
        return transport.send(request, deadline, std::move(stop));
    };
}

URLError classifyFailure(CURLcode code, const TransferFacts& facts) {
    if (facts.bodyTooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return URLError::badServerResponse;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return URLError::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
        return facts.networkAvailable ? URLError::cannotFindHost : URLError::notConnectedToInternet;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return URLError::dnsLookupFailed;
    case CURLE_COULDNT_CONNECT: {
        bool offline = facts.osError == ENETUNREACH || facts.osError == ENETDOWN || !facts.networkAvailable;
        return offline ? URLError::notConnectedToInternet : URLError::cannotConnectToHost;
    }
    case CURLE_URL_MALFORMAT:
        return URLError::unsupportedURL;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // Also what libcurl reports for a reply that is not HTTP (an HTTP/0.9-style answer) once connected.
        return facts.connects > 0 ? URLError::badServerResponse : URLError::unsupportedURL;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
        return URLError::badServerResponse;
    case CURLE_RECV_ERROR:
        return facts.headerBytes == 0 ? URLError::badServerResponse : URLError::other;
    default:
        return URLError::other;
    }
}

bool networkInterfaceAvailable() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return true; // unknown: do not claim the machine is offline
    bool found = false;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        unsigned flags = entry->ifa_flags;
        bool up = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
        int family = entry->ifa_addr ? entry->ifa_addr->sa_family : AF_UNSPEC;
        found = up && (family == AF_INET || family == AF_INET6);
    }
    ::freeifaddrs(list);
    return found;
}

} // namespace ferry
