// The statistics source while the upstream asks for a wait: a 429 or 503 with Retry-After.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "http/date.hpp"
#include "stats/stats.hpp"
#include "support/test_server.hpp"
#include "support/test_upstream.hpp"

namespace qstats::stats {
namespace {

using namespace std::chrono_literals;
using namespace qstats::testing;

// Drives the statistics source on a manual clock while the scripted upstream answers with
// failures, some of which ask for a wait. A usable Retry-After on a 429 or 503 becomes a back-off:
// until it ends, callers get the same failure without an exchange, and each such answer adds to
// exchangesWithheld. The tests go in by the non-blocking tryBackOff, the blocking getStats and the
// waiter objects of awaitStats, and compare upstream request counts to see which calls made an
// exchange.
constexpr auto kTTL = 10s;
const std::string k429 = "bad status: 429 Too Many Requests";

// A 429 (or `statusLine`) with these fields.
scriptedReply asksToWait(std::vector<std::pair<std::string, std::string>> fields,
                         std::string statusLine = "HTTP/1.1 429 Too Many Requests") {
    return statusReply(std::move(statusLine), std::move(fields));
}

// The reply's Date: a year behind this machine's clock, as an upstream's clock may be.
std::time_t upstreamNow() {
    // 365 days in seconds. A date 2 s after this lies long past by the machine's clock, so a wait
    // worked out from that clock instead of the reply's Date would come out as none.
    return std::time(nullptr) - 365 * 24 * 3600;
}

class statsBackOff : public ::testing::Test {
protected:
    // The tests also call this inside their loops to get a new source without the last case's
    // back-off or snapshot. The clock and the upstream's request count are not reset by it.
    void SetUp() override { s = newTestServer(upstream.url(), kTTL, clock); }
    void setClock(std::chrono::nanoseconds sinceStart) { clock.set(sinceStart); }
    // What the fast path of an I/O thread finds: a back-off's seconds left, or none.
    std::optional<std::chrono::seconds> backOffLeft() {
        // A back-off matters only where there is no fresh snapshot to serve, so that is checked
        // first.
        EXPECT_FALSE(s->tryFreshStats(mine));
        return s->tryBackOff(mine);
    }

    // Declared before s, together with the clock, so that both outlive the source that uses them.
    testUpstream upstream;
    manualClock clock;
    std::unique_ptr<server> s;
    freshCopy mine;
};

TEST_F(statsBackOff, aRetryAfterHoldsBackEveryExchangeUntilItsMoment) {
    struct testCase {
        const char* name;
        scriptedReply reply;
        std::string error;
    };
    const testCase cases[] = {
        {"a 429 asking for 2 s", asksToWait({{"Retry-After", "2"}}), k429},
        {"a 503 asking for 2 s",
         asksToWait({{"Retry-After", "2"}}, "HTTP/1.1 503 Service Unavailable"),
         "bad status: 503 Service Unavailable"},
        // Read against the reply's Date, whatever this machine's clock says.
        {"a 429 asking for a date 2 s after its Date",
         asksToWait({{"Date", http::formatDate(upstreamNow())},
                     {"Retry-After", http::formatDate(upstreamNow() + 2)}}),
         k429},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setClock(0s);
        // Only the first exchange gets this reply; the one after the wait gets the upstream's
        // default and succeeds.
        upstream.enqueue(c.reply);
        const std::size_t before = upstream.requestCount();
        auto first = s->getStats();
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().message, c.error);
        ASSERT_EQ(backOffLeft(), 2s);
        EXPECT_EQ(mine.backOff->error.message, c.error);

        // Every caller until then gets that failure, without an exchange: on the fast path,
        // and the one that waits for the refresh thread.
        setClock(1500ms);
        EXPECT_EQ(backOffLeft(), 1s);  // rounded up
        auto waited = s->getStats();
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error().message, c.error);
        // A single nanosecond left still rounds up to 1 s, so a caller is never told to wait 0 s
        // while the back-off holds.
        setClock(2s - 1ns);
        EXPECT_EQ(backOffLeft(), 1s);
        EXPECT_EQ(upstream.requestCount(), before + 1);
        // Four answers came from the back-off: three through backOffLeft, at 0 s, 1.5 s and just
        // before 2 s, and one through getStats. The first getStats made the exchange and is not
        // counted.
        EXPECT_EQ(s->exchangesWithheld(), 4u);

        // The first caller at the moment makes the next exchange.
        setClock(2s);
        EXPECT_EQ(backOffLeft(), std::nullopt);
        auto next = s->getStats();
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(upstream.requestCount(), before + 2);
        EXPECT_EQ(s->exchangesWithheld(), 4u);
    }
}

TEST_F(statsBackOff, aFailureThatAsksForNoWaitIsNotKept) {
    struct testCase {
        const char* name;
        scriptedReply reply;
    };
    // Neither of two Retry-After fields is used, even when they agree on 60. The 502 carries a
    // good value, but only a 429 or 503 may ask for a wait.
    const testCase cases[] = {
        {"a 429 without Retry-After", asksToWait({})},
        {"a wait of zero", asksToWait({{"Retry-After", "0"}})},
        {"a malformed value", asksToWait({{"Retry-After", "soon"}})},
        {"a negative one", asksToWait({{"Retry-After", "-5"}})},
        {"two values", asksToWait({{"Retry-After", "60"}, {"Retry-After", "60"}})},
        {"a date in the past", asksToWait({{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}})},
        {"a date before the reply's Date",
         asksToWait({{"Date", http::formatDate(upstreamNow())},
                     {"Retry-After", http::formatDate(upstreamNow() - 1)}})},
        {"another status", asksToWait({{"Retry-After", "60"}}, "HTTP/1.1 502 Bad Gateway")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Queued twice because both calls below make an exchange, and both must meet the same
        // failure.
        upstream.enqueue(c.reply);
        upstream.enqueue(c.reply);
        const std::size_t before = upstream.requestCount();
        EXPECT_FALSE(s->getStats());
        EXPECT_EQ(backOffLeft(), std::nullopt);
        // The next call tries again at once.
        EXPECT_FALSE(s->getStats());
        EXPECT_EQ(upstream.requestCount(), before + 2);
        EXPECT_EQ(s->exchangesWithheld(), 0u);
    }
}

TEST_F(statsBackOff, aLongerWaitIsCappedAtFiveMinutes) {
    // The first asks for a day, 86400 s. The second has too many digits for a 64-bit integer and
    // must still count as a long wait, not as a malformed value. The third is a day after the
    // reply's own Date.
    const std::vector<std::pair<std::string, std::string>> fields[] = {
        {{"Retry-After", "86400"}},
        {{"Retry-After", "99999999999999999999999999"}},
        {{"Date", http::formatDate(upstreamNow())},
         {"Retry-After", http::formatDate(upstreamNow() + 24 * 3600)}},
        // Without a Date, against this machine's clock when the reply came.
        {{"Retry-After", http::formatDate(std::time(nullptr) + 24 * 3600)}},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.back().second);
        SetUp();
        setClock(0s);
        upstream.enqueue(asksToWait(f));
        const std::size_t before = upstream.requestCount();
        EXPECT_FALSE(s->getStats());
        EXPECT_EQ(backOffLeft(), kMaxBackOff);
        // One nanosecond before the end the source still answers without an exchange; at the end
        // itself the next one is made.
        setClock(kMaxBackOff - 1ns);
        EXPECT_FALSE(s->getStats());
        EXPECT_EQ(upstream.requestCount(), before + 1);
        setClock(kMaxBackOff);
        ASSERT_TRUE(s->getStats());
        EXPECT_EQ(upstream.requestCount(), before + 2);
    }
}

// Told once; any thread may wait for that.
class waiter final : public statsWaiter {
public:
    // False if nothing came within 5 s. The predicate also covers an outcome that arrived before
    // this call, whose notification would otherwise be missed.
    bool waitTold() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 5s, [this] { return told_; });
    }
    // Holds a placeholder failure until the outcome arrives, so it means something only after
    // waitTold has returned true.
    base::fallible<snapshotPtr> got{base::failure{}};
    backOffPtr gotBackOff;

private:
    // Called by the source when the outcome is there. told_ is set last and under the same lock,
    // so a test that saw waitTold succeed finds both results complete.
    void outcomeReady() override {
        std::lock_guard lock(mu_);
        got = std::move(outcome());
        gotBackOff = backOff();
        told_ = true;
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool told_ = false;
};

TEST_F(statsBackOff, everyCallerWaitingWhenTheWaitIsAskedForGetsItsFailure) {
    // A lifetime of zero too: the back-off holds whatever the lifetime.
    for (auto ttl : {kTTL, 0s}) {
        SCOPED_TRACE(ttl.count());
        // A new source for each lifetime, so the back-off of the first round does not carry into
        // the second.
        s = newTestServer(upstream.url(), ttl, clock);
        const std::size_t before = upstream.requestCount();
        // Holds the upstream's reply back until open(), which keeps the exchange in flight while
        // the other waiters join.
        replyGate gate;
        upstream.setResponder(gate.responder(asksToWait({{"Retry-After", "60"}})));
        constexpr int kWaiting = 12;
        std::vector<std::unique_ptr<waiter>> w;
        // Each waiter is allocated on its own because its mutex makes it immovable, and its
        // address must stay the same while the source refers to it.
        for (int i = 0; i < kWaiting; ++i) w.push_back(std::make_unique<waiter>());
        s->awaitStats(*w[0]);
        // The other callers may join only once the first one's exchange has reached the upstream,
        // so that they wait on it.
        ASSERT_TRUE(upstream.waitForRequests(before + 1, 5s));
        for (int i = 1; i < kWaiting; ++i) s->awaitStats(*w[i]);
        gate.open();
        for (int i = 0; i < kWaiting; ++i) {
            ASSERT_TRUE(w[i]->waitTold()) << i;
            ASSERT_FALSE(w[i]->got) << i;
            EXPECT_EQ(w[i]->got.error().message, k429) << i;
            ASSERT_TRUE(w[i]->gotBackOff) << i;
            // The clock has not moved since the reply, so the full 60 s are left.
            EXPECT_EQ(s->backOffLeft(*w[i]->gotBackOff), 60s) << i;
        }
        EXPECT_EQ(upstream.requestCount(), before + 1);
        // Of the 12 callers one caused the exchange, and the other 11 count as withheld.
        EXPECT_EQ(s->exchangesWithheld(), std::uint64_t{kWaiting - 1});
        EXPECT_EQ(s->requestsWaiting(), 0);
        setClock(60s);
        // Takes the place of the gated 429, which the next exchange would otherwise get again.
        upstream.setDefaultReply(statsReply());
        ASSERT_TRUE(s->getStats());
        // Back to the start for the source of the next round.
        setClock(0s);
    }
}

}  // namespace
}  // namespace qstats::stats
