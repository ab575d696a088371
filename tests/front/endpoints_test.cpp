// The statistics reply's cache headers: max-age as the snapshot ages, no-store and Retry-After.
#include "front/endpoints.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/raw_http.hpp"
#include "support/test_server.hpp"
#include "support/test_upstream.hpp"

namespace qstats::front {
namespace {

using namespace std::chrono_literals;
using namespace qstats::testing;

// What handleStats answers on this thread now, as the client reads it; nothing when it parked
// the request instead.
std::optional<rawReply> answer(stats::server& s, stats::freshCopy& mine, bool head = false) {
    httpd::replyWriter w;
    httpd::requestView request;
    request.method = head ? "HEAD" : "GET";
    handleStats(s, mine, w, request);
    if (w.takeWaiting()) return std::nullopt;
    httpd::wireReply out;
    w.serialize(out, {.version = 11, .headRequest = head, .keepAlive = true, .date = "*"});
    return parseReply(out.head + std::string(out.body), head);
}

class statsCacheHeaders : public ::testing::Test {
protected:
    testUpstream upstream;
    manualClock clock;
    std::unique_ptr<stats::server> s = newTestServer(upstream.url(), 10s, clock);
    stats::freshCopy mine;
};

// A cache in front may keep the snapshot for the whole seconds it has left, never past the
// moment the service itself would refresh it.
TEST_F(statsCacheHeaders, aSnapshotSaysHowManyWholeSecondsItStaysFresh) {
    ASSERT_TRUE(s->getStats());
    struct reading {
        std::chrono::nanoseconds age;
        const char* cacheControl;
    };
    const reading readings[] = {
        {0s, "public, max-age=10"},      {1ns, "public, max-age=9"},
        {500ms, "public, max-age=9"},    {1s, "public, max-age=9"},
        {1s + 1ns, "public, max-age=8"}, {9s, "public, max-age=1"},
        {9s + 1ns, "public, max-age=0"}, {10s - 1ns, "public, max-age=0"},
    };
    for (const reading& r : readings) {
        SCOPED_TRACE(r.age.count());
        clock.set(r.age);
        for (bool head : {false, true}) {
            auto got = answer(*s, mine, head);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->status, 200);
            EXPECT_EQ(got->header("Cache-Control"), r.cacheControl);
            EXPECT_EQ(got->header("Access-Control-Allow-Origin"), "*");
            if (!head) {
                EXPECT_EQ(got->body, statsJson(sampleStats()) + "\n");
            }
        }
    }
    EXPECT_EQ(upstream.requestCount(), 1u);
    // Stale: the request waits for a refresh.
    clock.set(10s);
    EXPECT_FALSE(answer(*s, mine));
}

TEST_F(statsCacheHeaders, aFailureIsNeverToBeKeptAndABackOffSaysHowLongItLasts) {
    upstream.enqueue(statusReply("HTTP/1.1 429 Too Many Requests", {{"Retry-After", "3"}}));
    ASSERT_FALSE(s->getStats());
    struct reading {
        std::chrono::nanoseconds at;
        const char* retryAfter;
    };
    for (const reading& r :
         {reading{0s, "3"}, reading{1ns, "3"}, reading{2s, "1"}, reading{3s - 1ns, "1"}}) {
        SCOPED_TRACE(r.at.count());
        clock.set(r.at);
        auto got = answer(*s, mine);
        ASSERT_TRUE(got) << "a request during a back-off waits for the refresh thread";
        EXPECT_EQ(got->status, 500);
        EXPECT_EQ(got->header("Cache-Control"), "no-store");
        EXPECT_EQ(got->header("Retry-After"), r.retryAfter);
        EXPECT_EQ(got->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(got->body, "{\"error\":\"bad status: 429 Too Many Requests\"}\n");
    }
    EXPECT_EQ(upstream.requestCount(), 1u);
    // Once it has ended, the request waits for the exchange it needs.
    clock.set(3s);
    EXPECT_FALSE(answer(*s, mine));
}

}  // namespace
}  // namespace qstats::front
