// The local API end to end over a loopback socket: a list of 50 notes with a search term, among 100,000 notes,
// from the request's first byte to the reply's last. The server runs as in the receiver, on the main thread's
// event loop; the client is a plain blocking socket on a thread of its own.
//
// Run: build/bench/local_api_bench [COUNT]   (default 300 requests per case)
// Prints p50 and p99 of each case; the target for a search list is under 20 ms.

#include "engine/local_api.h"
#include "figures.h"
#include "notes/notes_store.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One request on a fresh connection, as a launcher sends it; returns the reply's status, 0 on failure.
int exchange(quint16 port, const std::string& request, std::string& reply) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return 0;
    }
    (void)::send(fd, request.data(), request.size(), 0);
    reply.clear();
    char buffer[65536];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

struct Case {
    const char* name;
    std::string target;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int count = argc > 1 ? std::atoi(argv[1]) : 300;
    if (count < 1)
        count = 300;
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    murmelo::ActivityLog log(settings);
    murmelo::NotesStoreOptions options;
    options.dataFolder = dir.path().toStdString();
    auto store = murmelo::NotesStore::open(options);
    murmelo::NotesContext& notes = store->mainContext();

    // One note in a thousand mentions the search term, so a list of 50 walks about half of them.
    const QStringList words = {QStringLiteral("Buy milk and bread on the way home"),
                               QStringLiteral("Call the dentist about Tuesday's appointment"),
                               QStringLiteral("Ideas for the talk: keep the slides short, one point each"),
                               QStringLiteral("Remember to water the plants before the trip")};
    auto start = harbor::Clock::now() - std::chrono::hours(24 * 365);
    for (int i = 0; i < 100000; ++i) {
        QString text = words[i % words.size()] + QStringLiteral(" #") + QString::number(i);
        if (i % 1000 == 7)
            text += QStringLiteral(" about the Quarterly review");
        notes.insert(murmelo::Note::make(QUuid::createUuid(), text, QStringLiteral("Watch"),
                                         start + std::chrono::seconds(i * 60)));
    }
    if (!notes.save().ok()) {
        std::fprintf(stderr, "local_api_bench: cannot save the notes\n");
        return 1;
    }

    murmelo::LocalAPIConfig config;
    config.port = 0;
    murmelo::LocalAPI api(log, settings, notes, config);
    api.start();
    if (!api.isRunning()) {
        std::fprintf(stderr, "local_api_bench: cannot listen\n");
        return 1;
    }
    const quint16 port = api.port();
    const std::string authorization = "Authorization: Bearer " + api.token().toStdString() + "\r\n";
    const std::vector<Case> cases = {
        {"list 50, search matching 1 in 1000", "/v1/notes?limit=50&q=quarterly%20REVIEW"},
        {"list 50, search matching none (every note read)", "/v1/notes?limit=50&q=nowhere%20to%20be%20found"},
        {"list 50, no search", "/v1/notes?limit=50"},
        {"latest", "/v1/notes/latest"},
    };

    int failures = 0;
    std::thread client([&] {
        std::string reply;
        for (const Case& c : cases) {
            std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization + "\r\n";
            // The first requests fold every note's text once and sort the list; later ones reuse both.
            for (int i = 0; i < 5; ++i)
                exchange(port, request, reply);
            std::vector<double> times;
            std::size_t bytes = 0;
            for (int i = 0; i < count; ++i) {
                auto begin = Clock::now();
                int status = exchange(port, request, reply);
                times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                if (status != 200)
                    ++failures;
                bytes = reply.size();
            }
            std::sort(times.begin(), times.end());
            std::printf("%-50s p50 %7.3f ms  p99 %7.3f ms  (%zu bytes a reply, %d requests)\n", c.name,
                        times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 99 / 100)], bytes,
                        count);
            std::fflush(stdout);
            double p50 = times[times.size() / 2];
            bench::record(
                {std::string("local API: ") + c.name + ", p50", p50, "ms", "", 0, "< 20 ms", bench::verdict(p50 < 20)});
        }
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    client.join();
    if (failures > 0) {
        std::fprintf(stderr, "local_api_bench: %d requests were not answered 200\n", failures);
        return 1;
    }
    return 0;
}
