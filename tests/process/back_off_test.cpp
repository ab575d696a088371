// "/api/stats" of the real binary while the upstream asks it to wait: a 429 or 503 with
// Retry-After, against the local TLS test upstream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "base/number.hpp"
#include "http/date.hpp"
#include "support/raw_http.hpp"
#include "support/stats_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Ge;
using ::testing::Le;

const std::string kGet = "GET /api/stats HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string k429Body = "{\"error\":\"bad status: 429 Too Many Requests\"}\n";
const std::string kWithheld = "quorbex_stats_upstream_exchanges_withheld_total";

scriptedReply tooManyRequests(std::vector<std::pair<std::string, std::string>> fields) {
    return statusReply("HTTP/1.1 429 Too Many Requests", std::move(fields));
}

// The seconds of a reply's Retry-After; -1 without one, -2 when it is no number.
long retryAfter(const rawReply& r) {
    auto value = r.header("Retry-After");
    if (!value) return -1;
    return base::parseNumber<long>(*value).value_or(-2);
}

// What the clients of one run were answered.
struct answered {
    std::size_t replies = 0;
    std::set<std::string> kinds;  // "<status> <body>" of each reply, without the figures
    long leastRetryAfter = LONG_MAX;
    long mostRetryAfter = -1;
    bool allNoStore = true;
};

// `clients` keep-alive connections, each asking for /api/stats again as soon as it has its
// reply, for `duration`.
answered askFor(int port, int clients, std::chrono::milliseconds duration) {
    answered all;
    std::mutex mu;
    const auto end = std::chrono::steady_clock::now() + duration;
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            answered mine;
            rawConnection c(port);
            while (std::chrono::steady_clock::now() < end) {
                if (!c.send(kGet)) break;
                auto r = c.readReply();
                if (!r) break;
                ++mine.replies;
                mine.kinds.insert(std::to_string(r->status) + " " + r->body);
                mine.leastRetryAfter = std::min(mine.leastRetryAfter, retryAfter(*r));
                mine.mostRetryAfter = std::max(mine.mostRetryAfter, retryAfter(*r));
                mine.allNoStore = mine.allNoStore && r->header("Cache-Control") == "no-store";
            }
            std::lock_guard lock(mu);
            all.replies += mine.replies;
            all.kinds.insert(mine.kinds.begin(), mine.kinds.end());
            all.leastRetryAfter = std::min(all.leastRetryAfter, mine.leastRetryAfter);
            all.mostRetryAfter = std::max(all.mostRetryAfter, mine.mostRetryAfter);
            all.allNoStore = all.allNoStore && mine.allNoStore;
        });
    }
    threads.clear();
    return all;
}

// A service with its metrics on, against its own upstream.
struct servedWithMetrics {
    testUpstream upstream;
    int metricsPort = freePort();
    statsService service{QSTATS_BINARY,
                         upstream.url(),
                         childLimits{},
                         {{"QUORBEX_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}}};

    ~servedWithMetrics() {
        EXPECT_TRUE(service.running()) << "the service died: " << service.log();
        EXPECT_THAT(service.log(), ::testing::Not(::testing::HasSubstr("Sanitizer")));
    }
};

TEST(backOff, anUpstreamThatAsksForAMinuteCostsOneExchangeHoweverManyAsk) {
    servedWithMetrics s;
    s.upstream.setDefaultReply(tooManyRequests({{"Retry-After", "60"}}));
    constexpr int kClients = 32;
    const answered a = askFor(s.service.port(), kClients, 5s);
    std::printf("%zu replies to %d clients in 5 s, %zu upstream exchanges\n", a.replies, kClients,
                s.upstream.requestCount());
    EXPECT_EQ(s.upstream.requestCount(), 1u);
    EXPECT_EQ(a.kinds, std::set<std::string>{"500 " + k429Body});
    EXPECT_GE(a.replies, std::size_t{kClients});
    // The seconds left, for the clients and caches in front; none of them keeps a failure.
    EXPECT_THAT(a.leastRetryAfter, AllOf(Ge(50), Le(60)));
    EXPECT_EQ(a.mostRetryAfter, 60);
    EXPECT_TRUE(a.allNoStore);
    // Every reply but the exchange's own saved one.
    EXPECT_EQ(scrapeSample(s.metricsPort, kWithheld), static_cast<double>(a.replies - 1));
    EXPECT_EQ(scrapeSample(s.metricsPort,
                           "quorbex_stats_upstream_exchanges_total{outcome=\"bad_status\"}"),
              1);
}

TEST(backOff, theFirstRequestAfterTheMomentMakesTheNextExchange) {
    servedWithMetrics s;
    s.upstream.enqueue(tooManyRequests({{"Retry-After", "1"}}));
    const auto start = std::chrono::steady_clock::now();
    rawConnection c(s.service.port());
    std::size_t backedOff = 0;
    std::optional<rawReply> r;
    for (auto deadline = start + 10s; std::chrono::steady_clock::now() < deadline;) {
        ASSERT_TRUE(c.send(kGet));
        r = c.readReply();
        ASSERT_TRUE(r);
        if (r->status == 200) break;
        EXPECT_EQ(r->body, k429Body);
        EXPECT_EQ(retryAfter(*r), 1);
        ++backedOff;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(r->status, 200) << "no exchange after the moment";
    // Not before it: the exchange that asked for the wait ended after the start.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_GE(backedOff, 2u);
    EXPECT_EQ(s.upstream.requestCount(), 2u);
    EXPECT_EQ(r->header("Cache-Control"), "public, max-age=9");
}

TEST(backOff, whatAWaitReadsAs) {
    const std::time_t behind = std::time(nullptr) - 365 * 24 * 3600;  // the upstream's clock
    struct testCase {
        const char* name;
        scriptedReply reply;
        long retryAfter;  // what the 500 says; -1: no back-off, the next request exchanges again
    };
    const testCase cases[] = {
        {"seconds", tooManyRequests({{"Retry-After", "60"}}), 60},
        {"a 503", statusReply("HTTP/1.1 503 Service Unavailable", {{"Retry-After", "60"}}), 60},
        {"a huge number", tooManyRequests({{"Retry-After", "999999999"}}), 300},
        {"a date a day after its Date",
         tooManyRequests({{"Date", http::formatDate(behind)},
                          {"Retry-After", http::formatDate(behind + 24 * 3600)}}),
         300},
        {"a date 30 s after a Date a year behind ours",
         tooManyRequests(
             {{"Date", http::formatDate(behind)}, {"Retry-After", http::formatDate(behind + 30)}}),
         30},
        {"a date in the past", tooManyRequests({{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}),
         -1},
        {"a malformed value", tooManyRequests({{"Retry-After", "soon"}}), -1},
        {"none", tooManyRequests({}), -1},
        {"another status", statusReply("HTTP/1.1 502 Bad Gateway", {{"Retry-After", "60"}}), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        servedWithMetrics s;
        s.upstream.setDefaultReply(c.reply);
        auto first = exchange(s.service.port(), kGet);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, 500);
        EXPECT_EQ(first->header("Cache-Control"), "no-store");
        EXPECT_EQ(retryAfter(*first), c.retryAfter);
        auto second = exchange(s.service.port(), kGet);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->status, 500);
        if (c.retryAfter < 0) {
            EXPECT_EQ(retryAfter(*second), -1);
            EXPECT_EQ(s.upstream.requestCount(), 2u);
        } else {
            EXPECT_THAT(retryAfter(*second), AllOf(Ge(c.retryAfter - 2), Le(c.retryAfter)));
            EXPECT_EQ(s.upstream.requestCount(), 1u);
        }
    }
}

TEST(backOff, requestsAlreadyWaitingGetTheWaitAtOnce) {
    servedWithMetrics s;
    replyGate gate;
    s.upstream.setResponder(gate.responder(tooManyRequests({{"Retry-After", "60"}})));
    constexpr int kWaiting = 50;
    auto waiting = sendOnNewConnections(s.service.port(), kWaiting, kGet);
    ASSERT_EQ(waiting.size(), std::size_t{kWaiting});
    ASSERT_TRUE(s.upstream.waitForRequests(1, 5s));
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         scrapeSample(s.metricsPort, "quorbex_stats_stats_requests_waiting") < kWaiting &&
         std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    gate.open();
    for (int i = 0; i < kWaiting; ++i) {
        auto r = waiting[i]->readReply();
        ASSERT_TRUE(r) << "waiting request " << i << " was never answered";
        EXPECT_EQ(r->status, 500) << i;
        EXPECT_EQ(r->body, k429Body) << i;
        EXPECT_THAT(retryAfter(*r), AllOf(Ge(58), Le(60))) << i;
        EXPECT_EQ(r->header("Cache-Control"), "no-store") << i;
    }
    // Each would have made an exchange of its own, one after another.
    EXPECT_EQ(s.upstream.requestCount(), 1u);
    EXPECT_EQ(scrapeSample(s.metricsPort, kWithheld), kWaiting - 1);
}

}  // namespace
}  // namespace qstats::testing
