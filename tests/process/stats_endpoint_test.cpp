// "/api/stats" of the real binary against the local TLS test upstream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "base/number.hpp"
#include "stats/stats.hpp"
#include "support/raw_http.hpp"
#include "support/stats_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;

const std::string kGet = "GET /api/stats HTTP/1.1\r\nHost: a\r\n\r\n";

// A fresh service (so a fresh cache) per test, pointed at this test's upstream.
class statsEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_unique<statsService>(QSTATS_BINARY, upstream.url());
        port = service->port();
    }
    void TearDown() override {
        EXPECT_TRUE(service->running()) << "the service died: " << service->log();
        EXPECT_THAT(service->log(), ::testing::Not(::testing::HasSubstr(kServiceKey)));
    }

    testUpstream upstream;
    std::unique_ptr<statsService> service;
    int port = 0;
};

TEST_F(statsEndpoint, successIsTheSnapshotWithALineFeedForEveryOrigin) {
    upstream.setDefaultReply(statsReply(stats::PunishmentStats{.Success = true,
                                                               .WatchdogLastMinute = 1,
                                                               .WatchdogRollingDaily = 2,
                                                               .WatchdogTotal = 3,
                                                               .StaffRollingDaily = 4,
                                                               .StaffTotal = -5}));
    const std::string body =
        "{\"success\":true,\"watchdog_lastMinute\":1,\"watchdog_rollingDaily\":2,"
        "\"watchdog_total\":3,\"staff_rollingDaily\":4,\"staff_total\":-5}\n";
    rawConnection c(port);
    for (std::string method : {"GET", "OPTIONS", "POST", "HEAD"}) {
        SCOPED_TRACE(method);
        bool head = method == "HEAD";
        ASSERT_TRUE(c.send(method + " /api/stats?x=1 HTTP/1.1\r\nHost: a\r\n"
                                    "Origin: https://example.org\r\n"
                                    "Access-Control-Request-Method: GET\r\n\r\n"));
        auto r = c.readReply(head);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(r->header("Content-Type"), "application/json");
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
        EXPECT_FALSE(r->header("Access-Control-Allow-Methods"));
        EXPECT_EQ(r->header("Content-Length"), std::to_string(body.size()));
        if (!head) {
            EXPECT_EQ(r->body, body);
        }
    }
    // One exchange served them all, with the key as its only header of ours.
    ASSERT_EQ(upstream.requestCount(), 1u);
    auto request = upstream.requests().front();
    EXPECT_EQ(request.target, "/v2/punishmentstats");
    EXPECT_THAT(request.values("Api-Key"), ::testing::ElementsAre(kServiceKey));
}

TEST_F(statsEndpoint, failureIsA500WithTheQuotedMessage) {
    struct testCase {
        scriptedReply reply;
        std::string body;
    };
    const testCase cases[] = {
        {[] {
             scriptedReply r;
             r.body = {bodyPiece{R"({"success":false})"}};
             return r;
         }(),
         "{\"error\":\"quorbex api reported failure\"}\n"},
        // The reason phrase reaches the message byte for byte, and is quoted there.
        {statusReply("HTTP/1.1 503 a\"b\\c \xff \xc2\xa0 \xc3\xa9\tz"),
         "{\"error\":\"bad status: 503 a\\\"b\\\\c \\xff \\u00a0 \xc3\xa9\\tz\"}\n"},
    };
    for (const auto& c : cases) {
        upstream.enqueue(c.reply);
        auto r = exchange(port, kGet);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statusLine, "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r->header("Cache-Control"), "no-store");
        EXPECT_FALSE(r->header("Retry-After"));
        EXPECT_FALSE(r->header("Access-Control-Allow-Origin"));
        EXPECT_EQ(r->body, c.body);
    }
    // Nothing was cached: the default reply now succeeds.
    auto r = exchange(port, kGet);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(upstream.requestCount(), 3u);
}

// max-age is the whole seconds the snapshot has left, rounded down, for GET and HEAD alike:
// read against what the test's clock says of the snapshot's age.
TEST_F(statsEndpoint, aSnapshotsMaxAgeCountsDownAsItAges) {
    using clock = std::chrono::steady_clock;
    // The whole seconds left at an age.
    auto left = [](clock::duration age) {
        return std::chrono::floor<std::chrono::seconds>(10s - age).count();
    };
    // The seconds of "public, max-age=N"; -1 for anything else.
    auto maxAge = [](const rawReply& r) {
        const std::string prefix = "public, max-age=";
        auto value = r.header("Cache-Control");
        if (!value || !value->starts_with(prefix)) return -1L;
        return base::parseNumber<long>(value->substr(prefix.size())).value_or(-1L);
    };
    rawConnection c(port);
    const auto sent = clock::now();
    ASSERT_TRUE(c.send(kGet));
    auto first = c.readReply();
    const auto fetched = clock::now();  // the exchange ended between `sent` and here
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header("Cache-Control"), "public, max-age=9");
    for (auto wait : {1200ms, 2400ms}) {
        std::this_thread::sleep_until(fetched + wait);
        for (bool head : {false, true}) {
            SCOPED_TRACE(head ? "HEAD" : "GET");
            const auto asked = clock::now();
            ASSERT_TRUE(c.send(head ? "HEAD /api/stats HTTP/1.1\r\nHost: a\r\n\r\n" : kGet));
            auto r = c.readReply(head);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
            // Between what the youngest and the oldest age the snapshot can have leave.
            EXPECT_THAT(maxAge(*r), ::testing::AllOf(::testing::Ge(left(clock::now() - sent)),
                                                     ::testing::Le(left(asked - fetched))));
        }
    }
    EXPECT_EQ(upstream.requestCount(), 1u);
}

TEST_F(statsEndpoint, healthAnswersWhileTheUpstreamHangsWithManyRequestsWaiting) {
    scriptedReply hang = statsReply();
    hang.headDelay = kForever;
    upstream.setDefaultReply(hang);

    constexpr int kWaiting = 1000;
    auto waiting = sendOnNewConnections(port, kWaiting, kGet);
    ASSERT_EQ(waiting.size(), std::size_t{kWaiting});
    ASSERT_TRUE(upstream.waitForRequests(1, 5s));
    for (int i = 0; i < 20; ++i) {
        auto r = exchange(port, "GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    // Still one exchange in flight, however many wait.
    EXPECT_EQ(upstream.requestCount(), 1u);
}

TEST_F(statsEndpoint, requestsWaitingOnEveryIoThreadAreAllAnsweredByTheOneExchange) {
    // Several I/O threads (as many of 4 as the machine has), each with waiting requests.
    service = std::make_unique<statsService>(QSTATS_BINARY, upstream.url(),
                                             childLimits{.openFiles = std::nullopt, .cpus = 4});
    port = service->port();
    replyGate gate;
    upstream.setResponder(
        gate.responder(statsReply(stats::PunishmentStats{.Success = true, .StaffTotal = 31})));
    constexpr int kWaiting = 200;
    std::vector<std::unique_ptr<rawConnection>> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.push_back(std::make_unique<rawConnection>(port));
        ASSERT_TRUE(waiting.back()->send(kGet));
    }
    ASSERT_TRUE(upstream.waitForRequests(1, 5s));
    // Time for the service to read the last requests, so that they wait too (those it
    // reads after the exchange find its snapshot fresh, which the checks below accept).
    std::this_thread::sleep_for(300ms);
    gate.open();
    for (int i = 0; i < kWaiting; ++i) {
        auto r = waiting[i]->readReply();
        ASSERT_TRUE(r) << "waiting request " << i << " was never answered";
        EXPECT_EQ(r->status, 200);
        EXPECT_THAT(r->body, ::testing::HasSubstr("\"staff_total\":31}"));
        // The connection goes on serving after its parked request.
        ASSERT_TRUE(waiting[i]->send(kGet));
    }
    for (auto& c : waiting) {
        auto r = c->readReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_EQ(upstream.requestCount(), 1u);
}

TEST_F(statsEndpoint, requestsWaitingOnAFailingUpstreamEachGetTheirOwnExchangesError) {
    std::mutex mu;
    int attempts = 0;
    upstream.setResponder([&](const recordedRequest&) {
        std::lock_guard lock(mu);
        scriptedReply r = statusReply("HTTP/1.1 502 attempt " + std::to_string(++attempts));
        r.headDelay = 50ms;
        return r;
    });
    constexpr int kWaiting = 5;
    std::vector<std::unique_ptr<rawConnection>> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.push_back(std::make_unique<rawConnection>(port));
        ASSERT_TRUE(waiting.back()->send(kGet));
    }
    std::set<std::string> bodies;
    for (auto& c : waiting) {
        auto r = c->readReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        bodies.insert(r->body);
    }
    // One exchange for each, one error each: no request got another's failure.
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kWaiting));
    EXPECT_EQ(upstream.requestCount(), static_cast<std::size_t>(kWaiting));
}

TEST_F(statsEndpoint, whatArrivesWhileARequestWaitsIsTakenUpAfterItsReply) {
    replyGate gate;
    upstream.setResponder(
        gate.responder(statsReply(stats::PunishmentStats{.Success = true, .StaffTotal = 32})));
    // Two waiting requests: one connection sends its next request meanwhile, the other
    // closes its sending side.
    rawConnection more(port);
    rawConnection done(port);
    ASSERT_TRUE(more.send(kGet));
    ASSERT_TRUE(done.send(kGet));
    ASSERT_TRUE(upstream.waitForRequests(1, 5s));
    std::this_thread::sleep_for(100ms);  // both parked by now, or answered fresh below
    ASSERT_TRUE(more.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
    done.shutdownSend();
    std::this_thread::sleep_for(100ms);  // what they sent has come while they wait
    gate.open();

    auto first = more.readReply();
    ASSERT_TRUE(first);
    EXPECT_THAT(first->body, ::testing::HasSubstr("\"staff_total\":32}"));
    auto second = more.readReply();
    ASSERT_TRUE(second) << "the request sent while the one before waited was never answered";
    EXPECT_EQ(second->body, R"({"status":"ok"})");

    auto only = done.readReply();
    ASSERT_TRUE(only);
    EXPECT_THAT(only->body, ::testing::HasSubstr("\"staff_total\":32}"));
    EXPECT_TRUE(done.closedByPeer(5s));
    EXPECT_EQ(upstream.requestCount(), 1u);
}

TEST_F(statsEndpoint, clientsThatLeaveDoNotCancelTheExchange) {
    scriptedReply slow = statsReply(stats::PunishmentStats{.Success = true, .StaffTotal = 77});
    slow.headDelay = 300ms;
    upstream.enqueue(slow);
    {
        // Many wait on the one exchange, and all are gone before its reply.
        auto leaving = sendOnNewConnections(port, 20, kGet);
        ASSERT_EQ(leaving.size(), 20u);
        ASSERT_TRUE(upstream.waitForRequests(1, 5s));
    }
    std::this_thread::sleep_for(500ms);
    // The exchange completed with nobody left to answer, and its result was stored.
    auto r = exchange(port, kGet);
    ASSERT_TRUE(r);
    EXPECT_THAT(r->body, ::testing::HasSubstr("\"staff_total\":77"));
    EXPECT_EQ(upstream.requestCount(), 1u);
    EXPECT_TRUE(service->running());
}

// How a client leaves while its statistics request waits.
enum class leaving {
    close,      // close(): the service reads an end of stream, as after a half-close
    reset,      // SO_LINGER 0, then close(): a TCP RST
    halfClose,  // shutdown(SHUT_WR): it stops sending and still reads
};

// Waits up to `limit` for the sample `series` to read `value`; what it read last.
double awaitMetric(int metricsPort, const std::string& series, double value,
                   std::chrono::milliseconds limit = 5s) {
    double now = scrapeSample(metricsPort, series);
    for (auto deadline = std::chrono::steady_clock::now() + limit;
         now != value && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms))
        now = scrapeSample(metricsPort, series);
    return now;
}

// How long each exchange after the first takes to fail, in the test of waiters that leave.
constexpr std::chrono::milliseconds kLaterExchange = 1s;

TEST(statsEndpointWaiters, clientsThatLeaveWhileTheyWaitCostNoExchangeAndHoldUpNobody) {
    const std::string kWaiting = "quorbex_stats_stats_requests_waiting";
    const std::string kOpen = "quorbex_stats_http_connections_open";
    // Later exchanges fail after a second each: had each waiter that left made its own, the
    // client that comes after them would wait kLeaving seconds, past one exchange's limit.
    constexpr int kLeaving = 16;
    struct testCase {
        const char* name;
        leaving how;
        bool firstSucceeds;  // the exchange in flight while they leave
    };
    const testCase cases[] = {
        {"close", leaving::close, false},
        {"reset", leaving::reset, false},
        {"half-close", leaving::halfClose, false},
        {"half-close, the exchange in flight succeeds", leaving::halfClose, true},
    };
    // A function per case, so that a failed assertion ends that case only.
    auto check = [&](const testCase& c) {
        testUpstream upstream;
        // The first exchange hangs until the gate opens; each one names its attempt. The
        // responder owns what it uses: it lives as long as the upstream.
        replyGate gate;
        upstream.setResponder(
            [first = gate.responder(c.firstSucceeds ? statsReply(stats::PunishmentStats{
                                                          .Success = true, .StaffTotal = 41})
                                                    : statusReply("HTTP/1.1 502 attempt 1")),
             attempts = std::make_shared<std::atomic<int>>(0)](const recordedRequest& request) {
                int attempt = ++*attempts;
                if (attempt == 1) return first(request);
                scriptedReply r = statusReply("HTTP/1.1 502 attempt " + std::to_string(attempt));
                r.headDelay = kLaterExchange;
                return r;
            });
        // One I/O thread, so that what the clients did is taken in before a scrape that
        // follows the one after it is answered (below).
        int metricsPort = freePort();
        statsService service(
            QSTATS_BINARY, upstream.url(), childLimits{.openFiles = std::nullopt, .cpus = 1},
            {{"QUORBEX_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});

        auto waiters = sendOnNewConnections(service.port(), kLeaving, kGet);
        ASSERT_EQ(waiters.size(), std::size_t{kLeaving});
        ASSERT_TRUE(upstream.waitForRequests(1, 5s));
        ASSERT_EQ(awaitMetric(metricsPort, kWaiting, kLeaving), kLeaving);
        for (auto& w : waiters) {
            if (c.how == leaving::close) w.reset();
            if (c.how == leaving::reset) w->reset();
            if (c.how == leaving::halfClose) w->shutdownSend();
        }
        // The thread's turn that answers the first scrape may come before the one that takes
        // in the clients' ends, never the one that answers the second.
        scrapeSample(metricsPort, kWaiting);
        scrapeSample(metricsPort, kWaiting);
        // A reset one is dropped where it waits, its connection with it; only the one whose
        // exchange is in flight stays until that ends.
        if (c.how == leaving::reset) {
            EXPECT_EQ(awaitMetric(metricsPort, kWaiting, 1), 1);
            EXPECT_EQ(awaitMetric(metricsPort, kOpen, 1), 1);
        }
        // One more client, within one exchange's limit of its reply.
        rawConnection next(service.port(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                               stats::kUpstreamTimeout));
        ASSERT_TRUE(next.send(kGet));
        double expectWaiting = c.how == leaving::reset ? 2 : kLeaving + 1;
        ASSERT_EQ(awaitMetric(metricsPort, kWaiting, expectWaiting), expectWaiting);
        gate.open();

        // A half-closed waiter still reads: it gets the exchange in flight's outcome, its
        // snapshot or its failure, whichever came before its turn.
        const std::string firstOutcome = c.firstSucceeds ? "\"staff_total\":41}" : "attempt 1\"}";
        if (c.how == leaving::halfClose) {
            for (int i = 0; i < kLeaving; ++i) {
                auto r = waiters[i]->readReply();
                ASSERT_TRUE(r) << "waiter " << i << " was never answered";
                EXPECT_EQ(r->status, c.firstSucceeds ? 200 : 500) << i;
                EXPECT_THAT(r->body, ::testing::HasSubstr(firstOutcome)) << i;
            }
        }
        auto r = next.readReply();
        ASSERT_TRUE(r) << "the client that came after them was not answered within one exchange's "
                          "time limit; upstream exchanges so far: "
                       << upstream.requestCount();
        // It made the one exchange after the one in flight, or shared its snapshot.
        EXPECT_THAT(r->body, ::testing::HasSubstr(c.firstSucceeds ? firstOutcome : "attempt 2\"}"));
        EXPECT_EQ(upstream.requestCount(), c.firstSucceeds ? 1u : 2u);
        EXPECT_EQ(awaitMetric(metricsPort, kWaiting, 0), 0);
        EXPECT_TRUE(service.running()) << service.log();
        // A sanitizer build reports a race or a leak there and carries on.
        EXPECT_THAT(service.log(), ::testing::Not(::testing::HasSubstr("Sanitizer")));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

}  // namespace
}  // namespace qstats::testing
