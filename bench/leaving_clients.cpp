// leaving-clients: what statistics requests cost whose clients leave while the upstream hangs.
//
//   leaving-clients BINARY COUNT close|reset [WAIT_SECONDS [ROUNDS]]
//
// Starts BINARY (so with an empty cache, and its metrics on a port of their own) against a
// test upstream that never answers, so that each exchange ends at the service's 10 s limit;
// opens COUNT connections, each with one GET /api/stats, and once the service counts them
// all as waiting, closes them (an end of stream) or resets them (SO_LINGER 0). Half a second
// later one more client asks; the program times its reply, for at most WAIT_SECONDS (60).
// Prints the service's resident memory (VmRSS) and its gauges of waiting requests and open
// connections before the clients, with them waiting, half a second after they left and once
// the last client has its reply; then the upstream exchanges by then and how long the last
// client waited. ROUNDS (1) times over, on the same service: memory that the allocator kept
// from a round is used again by the next rather than grown. Exits 1 when the service or a
// connection cannot be had.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/number.hpp"
#include "base/open_files.hpp"
#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/stats_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace {

using namespace qstats::testing;
using namespace std::chrono_literals;
using clockType = std::chrono::steady_clock;

const std::string kGet = "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

void printState(const char* when, statsService& service, int metricsPort) {
    std::printf("%-24s RSS %6.1f MiB, waiting %5.0f, connections open %5.0f\n", when,
                static_cast<double>(residentKiB(service.pid()).value_or(-1)) / 1024,
                scrapeSample(metricsPort, "quorbex_stats_stats_requests_waiting"),
                scrapeSample(metricsPort, "quorbex_stats_http_connections_open"));
}

// One round: COUNT clients wait and leave, then one more asks. False when a connection
// cannot be had.
bool round(statsService& service, int metricsPort, const testUpstream& upstream, int count,
           bool reset, int waitSeconds) {
    auto waiting = sendOnNewConnections(service.port(), count, kGet);
    if (static_cast<int>(waiting.size()) != count) {
        std::fprintf(stderr, "leaving-clients: only %zu connections\n", waiting.size());
        return false;
    }
    for (auto deadline = clockType::now() + 20s;
         scrapeSample(metricsPort, "quorbex_stats_stats_requests_waiting") < count &&
         clockType::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    printState("all waiting", service, metricsPort);

    for (auto& c : waiting) {
        if (reset)
            c->reset();
        else
            c.reset();
    }
    std::this_thread::sleep_for(500ms);
    printState(reset ? "0.5 s after the resets" : "0.5 s after the closes", service, metricsPort);

    rawConnection last(service.port(), std::chrono::seconds(waitSeconds));
    auto start = clockType::now();
    if (!last.send(kGet)) {
        std::fprintf(stderr, "leaving-clients: the last client's request failed\n");
        return false;
    }
    auto reply = last.readReply();
    double waited = std::chrono::duration<double>(clockType::now() - start).count();
    printState(reply ? "the last client answered" : "the last client gave up", service,
               metricsPort);
    std::printf("upstream exchanges: %zu; the last client %s after %.1f s%s\n",
                upstream.requestCount(), reply ? "was answered" : "was not answered", waited,
                reply ? (" (status " + std::to_string(reply->status) + ")").c_str() : "");
    return true;
}

int run(const std::string& binary, int count, bool reset, int waitSeconds, int rounds) {
    testUpstream upstream;
    scriptedReply hang = statsReply();
    hang.headDelay = kForever;
    upstream.setDefaultReply(hang);
    int metricsPort = freePort();
    statsService service(binary, upstream.url(), childLimits{},
                         {{"QUORBEX_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
    printState("before the clients", service, metricsPort);
    for (int i = 0; i < rounds; ++i)
        if (!round(service, metricsPort, upstream, count, reset, waitSeconds)) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 ||
        (std::string_view(argv[3]) != "close" && std::string_view(argv[3]) != "reset")) {
        std::fprintf(stderr,
                     "usage: leaving-clients BINARY COUNT close|reset [WAIT_SECONDS [ROUNDS]]\n");
        return 2;
    }
    int count = qstats::base::parseNumber<int>(argv[2]).value_or(-1);
    int waitSeconds = argc > 4 ? qstats::base::parseNumber<int>(argv[4]).value_or(-1) : 60;
    int rounds = argc > 5 ? qstats::base::parseNumber<int>(argv[5]).value_or(-1) : 1;
    if (count <= 0 || waitSeconds <= 0 || rounds <= 0) {
        std::fprintf(stderr, "leaving-clients: bad arguments\n");
        return 2;
    }
    qstats::base::raiseOpenFileLimit();
    try {
        return run(argv[1], count, std::string_view(argv[3]) == "reset", waitSeconds, rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "leaving-clients: %s\n", e.what());
        return 1;
    }
}
