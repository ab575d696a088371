// test-upstream: the local TLS test upstream as a program, for the demo and the load benchmark.
//
//   test-upstream [--port N] [--ca-file PATH] [--port-file PATH] [--counts-file PATH]
//                 [--fail-every N] [--threads N]
//
// Serves believable figures, drifting with the clock, on every request until SIGINT or
// SIGTERM. --ca-file writes the CA certificate to trust (for SSL_CERT_FILE), --port-file the
// chosen port once listening; --fail-every N answers every Nth request with 503.
// --counts-file is written on each SIGUSR1 with what the server has seen so far:
//   requests N
//   connections N               (TCP connections accepted)
//   request-connections C1 C2 ... (the connection, from 1, that each request came on)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/program.hpp"
#include "support/test_ca.hpp"
#include "support/test_upstream.hpp"

namespace {

using namespace qstats::testing;
using namespace qstats::stats;

struct settings {
    std::uint16_t port = 0;
    std::string caFile;
    std::string portFile;
    std::string countsFile;
    std::size_t failEvery = 0;
    unsigned threads = 4;
};

std::optional<settings> parseArgs(int argc, char** argv) {
    settings s;
    bool ok = readFlags(argc, argv, [&s](std::string_view flag, std::string_view value) {
        if (flag == "--port") return readNumber(value, s.port);
        if (flag == "--ca-file") return readText(value, s.caFile);
        if (flag == "--port-file") return readText(value, s.portFile);
        if (flag == "--counts-file") return readText(value, s.countsFile);
        if (flag == "--fail-every") return readNumber(value, s.failEvery);
        if (flag == "--threads") return readNumber(value, s.threads) && s.threads > 0;
        return false;
    });
    if (!ok) return std::nullopt;
    return s;
}

// Figures that move a little as time passes, as the real ones do.
qstats::stats::PunishmentStats figuresAt(std::time_t now) {
    const std::int64_t t = now - 1700000000;  // seconds since a fixed day in 2023
    return qstats::stats::PunishmentStats{
        .Success = true,
        .WatchdogLastMinute = 2 + (t / 10) % 7,
        .WatchdogRollingDaily = 1800 + (t / 60) % 120,
        .WatchdogTotal = 250000 + t / 30,
        .StaffRollingDaily = 90 + (t / 300) % 20,
        .StaffTotal = 40000 + t / 600,
    };
}

// Which connection each request came on, for --counts-file. Any thread.
class requestLog {
public:
    void add(std::size_t connection) {
        std::lock_guard lock(mu_);
        connections_.push_back(connection);
    }
    std::string counts(std::size_t accepted) const {
        std::lock_guard lock(mu_);
        std::string text = "requests " + std::to_string(connections_.size()) + "\n" +
                           "connections " + std::to_string(accepted) + "\n" + "request-connections";
        for (std::size_t c : connections_) text += " " + std::to_string(c);
        return text + "\n";
    }

private:
    mutable std::mutex mu_;
    std::vector<std::size_t> connections_;
};

}  // namespace

int main(int argc, char** argv) {
    std::optional<settings> s = parseArgs(argc, argv);
    if (!s) {
        std::fprintf(stderr,
                     "usage: test-upstream [--port N] [--ca-file PATH] [--port-file PATH] "
                     "[--counts-file PATH] [--fail-every N] [--threads N]\n");
        return 2;
    }

    // Blocked before the server starts its threads, so only sigwait below sees them.
    sigset_t signals = blockStopSignals();
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        if (!s->caFile.empty()) trustedTestCa().writeCertFile(s->caFile);
        testUpstreamOptions options;
        options.port = s->port;
        options.threads = s->threads;
        options.recordRequests = false;
        testUpstream upstream(options);
        requestLog log;
        upstream.setResponder([&log, failEvery = s->failEvery](const recordedRequest& request) {
            log.add(request.connection);
            if (failEvery != 0 && request.number % failEvery == 0) {
                scriptedReply failed = statusReply("HTTP/1.1 503 Service Unavailable");
                failed.body = {{"upstream unavailable\n"}};
                return failed;
            }
            return statsReply(figuresAt(std::time(nullptr)));
        });
        announce(upstream.port(), s->portFile, "test upstream listening on " + upstream.url());
        for (int received = 0; sigwait(&signals, &received) == 0 && received == SIGUSR1;) {
            if (!s->countsFile.empty())
                writeFileWhole(s->countsFile, log.counts(upstream.connectionCount()));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test-upstream: %s\n", e.what());
        return 1;
    }
    return 0;
}
