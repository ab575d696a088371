// shared-refresh: what a refresh costs when it is served from Redis, against one made with the
// upstream, both on loopback.
//
//   shared-refresh [REFRESHES]
//
// Starts a test upstream and a redis-server of its own, and times REFRESHES (2,000) refreshes
// of a statistics source in each of three ways, in turns of 100 so that the machine's drift
// falls on all three: alone (no sharing: an exchange with the upstream over the kept TLS
// connection), from Redis (sharing on, another replica's fresh snapshot in Redis: a read of
// one round trip and no exchange), and exchanging with sharing on (no snapshot in Redis: the
// read, the turn, the exchange, then the snapshot stored and the turn given back). A refresh
// is timed from the getStats call that found the snapshot stale to its return, on the
// calling thread. Prints each way's median and 99th percentile in microseconds; exits 1 if a
// refresh fails or does not go the way it was meant to.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/number.hpp"
#include "stats/shared_snapshot.hpp"
#include "stats/stats.hpp"
#include "support/redis_server.hpp"
#include "support/test_server.hpp"
#include "support/test_upstream.hpp"

namespace {

using namespace qstats;
using namespace qstats::testing;
using namespace std::chrono_literals;
using clockType = std::chrono::steady_clock;

constexpr auto kTTL = std::chrono::seconds(10);
constexpr int kTurn = 100;

struct way {
    explicit way(const char* n) : name(n) {}
    const char* name;
    manualClock clock;
    std::shared_ptr<stats::redisShare> share;
    std::unique_ptr<stats::server> source;
    std::vector<double> micros;
    std::size_t exchanges = 0;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    int refreshes = 2000;
    if (argc > 1) refreshes = base::parseNumber<int>(argv[1]).value_or(0);
    if (refreshes < kTurn) {
        std::fprintf(stderr, "usage: shared-refresh [REFRESHES, at least %d]\n", kTurn);
        return 2;
    }
    testUpstream upstream;
    redisServer redis;
    stats::redisEndpoint endpoint{"127.0.0.1", static_cast<std::uint16_t>(redis.port()), "",
                                  kRedisPassword, 0};

    way ways[3] = {way("alone (an upstream exchange)"),
                   way("from redis (another replica's snapshot)"), way("exchanging, sharing on")};
    for (way& w : ways) {
        stats::serverOptions options;
        options.onExchange = [&w](stats::exchangeOutcome, std::chrono::nanoseconds) {
            ++w.exchanges;
        };
        if (&w != &ways[0]) {
            w.share = std::make_shared<stats::redisShare>(endpoint, kTTL, stats::shareSettings{});
            options.share = w.share;
        }
        w.source = newTestServer(upstream.url(), kTTL, w.clock, std::move(options));
        if (!w.source->getStats()) return 1;  // the connections, made before the timing
        w.exchanges = 0;
    }
    const std::string snapshot = stats::statsJson(sampleStats());
    const std::string key = stats::shareSettings{}.keyPrefix + "snapshot";

    for (int done = 0; done < refreshes; done += kTurn) {
        for (way& w : ways) {
            for (int i = 0; i < kTurn; ++i) {
                // Untimed: what this way's refresh is to find in Redis.
                if (&w == &ways[1]) redis.command({"SET", key, snapshot, "PX", "10000"});
                if (&w == &ways[2]) redis.command({"DEL", key});
                w.clock.advance(kTTL);
                auto start = clockType::now();
                auto got = w.source->getStats();
                auto took = clockType::now() - start;
                if (!got) {
                    std::fprintf(stderr, "%s: %s\n", w.name, got.error().message.c_str());
                    return 1;
                }
                w.micros.push_back(std::chrono::duration<double, std::micro>(took).count());
            }
        }
    }
    std::printf("%-42s %10s %10s %10s\n", "refresh", "median", "p99", "exchanges");
    for (const way& w : ways) {
        std::printf("%-42s %7.0f us %7.0f us %10zu\n", w.name, percentile(w.micros, 0.5),
                    percentile(w.micros, 0.99), w.exchanges);
    }
    bool asMeant = ways[0].exchanges == std::size_t(refreshes) && ways[1].exchanges == 0 &&
                   ways[2].exchanges == std::size_t(refreshes);
    if (!asMeant) std::fprintf(stderr, "shared-refresh: a way made the wrong exchanges\n");
    return asMeant ? 0 : 1;
}
