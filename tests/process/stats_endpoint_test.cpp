// "/api/stats" of the real binary against the local TLS test upstream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <set>

#include "support/raw_http.hpp"
#include "support/stats_service.hpp"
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
        EXPECT_FALSE(r->header("Access-Control-Allow-Origin"));
        EXPECT_EQ(r->body, c.body);
    }
    // Nothing was cached: the default reply now succeeds.
    auto r = exchange(port, kGet);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(upstream.requestCount(), 3u);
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

}  // namespace
}  // namespace qstats::testing
