// test-upstream: the local TLS test upstream as a program, for the demo and the load benchmark.
//
//   test-upstream [--port N] [--ca-file PATH] [--port-file PATH] [--fail-every N] [--threads N]
//
// Serves believable figures, drifting with the clock, on every request until SIGINT or
// SIGTERM. --ca-file writes the CA certificate to trust (for SSL_CERT_FILE), --port-file the
// chosen port once listening; --fail-every N answers every Nth request with 503.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "support/program.hpp"
#include "support/test_ca.hpp"
#include "support/test_upstream.hpp"

namespace {

using namespace qstats::testing;

struct settings {
    std::uint16_t port = 0;
    std::string caFile;
    std::string portFile;
    std::size_t failEvery = 0;
    unsigned threads = 4;
};

std::optional<settings> parseArgs(int argc, char** argv) {
    settings s;
    bool ok = readFlags(argc, argv, [&s](std::string_view flag, std::string_view value) {
        if (flag == "--port") return readNumber(value, s.port);
        if (flag == "--ca-file") return readText(value, s.caFile);
        if (flag == "--port-file") return readText(value, s.portFile);
        if (flag == "--fail-every") return readNumber(value, s.failEvery);
        if (flag == "--threads") return readNumber(value, s.threads) && s.threads > 0;
        return false;
    });
    if (!ok) return std::nullopt;
    return s;
}

// Figures that move a little as time passes, as the real ones do.
qstats::PunishmentStats figuresAt(std::time_t now) {
    const std::int64_t t = now - 1700000000;  // seconds since a fixed day in 2023
    return qstats::PunishmentStats{
        .Success = true,
        .WatchdogLastMinute = 2 + (t / 10) % 7,
        .WatchdogRollingDaily = 1800 + (t / 60) % 120,
        .WatchdogTotal = 250000 + t / 30,
        .StaffRollingDaily = 90 + (t / 300) % 20,
        .StaffTotal = 40000 + t / 600,
    };
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<settings> s = parseArgs(argc, argv);
    if (!s) {
        std::fprintf(stderr,
                     "usage: test-upstream [--port N] [--ca-file PATH] [--port-file PATH] "
                     "[--fail-every N] [--threads N]\n");
        return 2;
    }

    // Blocked before the server starts its threads, so only sigwait below sees them.
    sigset_t stopSignals = blockStopSignals();

    try {
        if (!s->caFile.empty()) trustedTestCa().writeCertFile(s->caFile);
        TestUpstreamOptions options;
        options.port = s->port;
        options.threads = s->threads;
        options.recordRequests = false;
        TestUpstream upstream(options);
        upstream.setResponder([failEvery = s->failEvery](const RecordedRequest& request) {
            if (failEvery != 0 && request.number % failEvery == 0) {
                Reply failed = statusReply("HTTP/1.1 503 Service Unavailable");
                failed.body = {{"upstream unavailable\n"}};
                return failed;
            }
            return statsReply(figuresAt(std::time(nullptr)));
        });
        announceAndWait(stopSignals, upstream.port(), s->portFile,
                        "test upstream listening on " + upstream.url());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test-upstream: %s\n", e.what());
        return 1;
    }
    return 0;
}
