// The statistics source: one upstream exchange at a time, the cache's lifetime, failures.
#include "stats/stats.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "support/test_server.hpp"
#include "support/test_upstream.hpp"

namespace qstats::stats {
namespace {

using namespace std::chrono_literals;
using namespace qstats::testing;
using ::testing::Matcher;
using ::testing::StartsWith;

constexpr auto kTTL = std::chrono::seconds(10);

// A server on the test upstream whose clock moves only when the test says so.
class statsSource : public ::testing::Test {
protected:
    std::unique_ptr<server> make(std::chrono::nanoseconds ttl = kTTL) {
        return newTestServer(upstream.url(), ttl, clock);
    }
    void setClock(std::chrono::nanoseconds sinceStart) { clock.set(sinceStart); }

    testUpstream upstream;
    manualClock clock;
    freshCopy mine;  // this thread's copy of the fresh snapshot, for tryFreshStats
};

// `reply` given after `delay`.
scriptedReply delayed(std::chrono::milliseconds delay, scriptedReply reply = statsReply()) {
    reply.headDelay = delay;
    return reply;
}

scriptedReply bodyReply(std::string body) {
    scriptedReply r;
    r.body = {bodyPiece{std::move(body)}};
    return r;
}

TEST_F(statsSource, firstCallFetchesAndLaterCallsWithinTheLifetimeShareTheSnapshot) {
    auto s = make();
    auto first = s->getStats();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)->record, sampleStats());
    EXPECT_EQ((*first)->body, statsJson(sampleStats()) + "\n");
    setClock(kTTL - 1ns);
    auto second = s->getStats();
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get());
    ASSERT_TRUE(s->tryFreshStats(mine));
    EXPECT_EQ(s->tryFreshStats(mine)->get(), first->get());
    EXPECT_EQ(upstream.requestCount(), 1u);

    auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v2/punishmentstats");
    EXPECT_THAT(requests[0].values("Api-Key"), ::testing::ElementsAre("the-key"));
}

TEST_F(statsSource, anAgeOfExactlyTheLifetimeIsStale) {
    auto s = make();
    ASSERT_TRUE(s->getStats());
    setClock(kTTL);
    EXPECT_FALSE(s->tryFreshStats(mine));
    ASSERT_TRUE(s->getStats());
    EXPECT_EQ(upstream.requestCount(), 2u);
}

TEST_F(statsSource, aLifetimeOfZeroOrLessRefreshesEveryCall) {
    for (auto ttl : {0ns, -1ns}) {
        auto s = make(ttl);
        std::size_t before = upstream.requestCount();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->getStats());
        EXPECT_EQ(upstream.requestCount(), before + 3);
    }
}

TEST_F(statsSource, theLifetimeCountsFromTheEndOfTheExchange) {
    auto s = make();
    // The clock moves 5 s on while the upstream answers.
    upstream.setResponder([this](const recordedRequest&) {
        setClock(5s);
        return statsReply();
    });
    ASSERT_TRUE(s->getStats());
    setClock(14s);  // 14 s after the start, 9 s after the end
    ASSERT_TRUE(s->getStats());
    EXPECT_EQ(upstream.requestCount(), 1u);
    setClock(15s);
    ASSERT_TRUE(s->getStats());
    EXPECT_EQ(upstream.requestCount(), 2u);
}

TEST_F(statsSource, failuresAreReportedAndNeverCached) {
    struct testCase {
        std::string name;
        scriptedReply reply;
        Matcher<const std::string&> error;
    };
    const testCase cases[] = {
        {"success false", bodyReply(R"({"success":false,"staff_total":1})"),
         "quorbex api reported failure"},
        {"success missing", bodyReply(R"({"staff_total":1})"), "quorbex api reported failure"},
        {"success null", bodyReply(R"({"success":null})"), "quorbex api reported failure"},
        {"null body", bodyReply("null"), "quorbex api reported failure"},
        {"repeated key, last false", bodyReply(R"({"success":true,"success":false})"),
         "quorbex api reported failure"},
        {"empty body", bodyReply(""), "EOF"},
        {"white space body", bodyReply(" \r\n\t"), "EOF"},
        {"cut inside the object", bodyReply(R"({"success":tr)"), "unexpected EOF"},
        {"fraction", bodyReply(R"({"success":true,"staff_total":12.0})"),
         StartsWith("cannot read number 12.0")},
        {"exponent", bodyReply(R"({"success":true,"staff_total":1e3})"),
         StartsWith("cannot read number 1e3")},
        {"quoted count", bodyReply(R"({"success":true,"staff_total":"12"})"),
         StartsWith("cannot read string")},
        {"too large", bodyReply(R"({"success":true,"staff_total":9223372036854775808})"),
         StartsWith("cannot read number 9223372036854775808")},
        {"204",
         [] {
             auto r = statusReply("HTTP/1.1 204 No Content");
             return r;
         }(),
         "bad status: 204 No Content"},
        {"503 with a good body",
         [] {
             auto r = statsReply();
             r.statusLine = "HTTP/1.1 503 Service Unavailable";
             return r;
         }(),
         "bad status: 503 Service Unavailable"},
        // The error goes to every client: an upstream that echoes the key does not leak it.
        {"status text with the key", statusReply("HTTP/1.1 401 the-key is not a key"),
         "bad status: 401 *** is not a key"},
        {"redirect target with the key",
         statusReply("HTTP/1.1 302 Found", {{"Location", "https://elsewhere.test/?k=the-key"}}),
         ::testing::AllOf(::testing::HasSubstr("k=***"),
                          ::testing::Not(::testing::HasSubstr("the-key")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make();
        upstream.enqueue(c.reply);
        std::size_t before = upstream.requestCount();
        auto got = s->getStats();
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().message, c.error);
        EXPECT_FALSE(s->tryFreshStats(mine));
        // The next call tries again at once, and the default reply succeeds.
        auto next = s->getStats();
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(upstream.requestCount(), before + 2);
    }
}

TEST_F(statsSource, acceptedBodies) {
    struct testCase {
        std::string body;
        PunishmentStats want;
    };
    const testCase cases[] = {
        {R"({"success":true,"extra":[1,{"a":2}],"staff_total":-7})",
         {.Success = true, .StaffTotal = -7}},
        {R"({"SUCCESS":true,"Watchdog_LastMinute":3,"STAFF_ROLLINGDAILY":4})",
         {.Success = true, .WatchdogLastMinute = 3, .StaffRollingDaily = 4}},
        {R"({"success":true,"watchdog_total":null}garbage after)", {.Success = true}},
        {R"( {"success":true,"watchdog_total":-9223372036854775808})",
         {.Success = true, .WatchdogTotal = INT64_MIN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto s = make();
        upstream.enqueue(bodyReply(c.body));
        auto got = s->getStats();
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ((*got)->record, c.want);
    }
}

TEST_F(statsSource, aBodyThatStallsAfterACompleteValueIsAnsweredAtOnce) {
    auto s = make();
    scriptedReply stalling = statsReply();
    stalling.framing = bodyFraming::closeDelimited;
    stalling.ending = bodyEnding::stall;  // the value is complete; the connection stays open
    upstream.enqueue(stalling);
    auto started = monoClock::now();
    auto got = s->getStats();
    ASSERT_TRUE(got) << got.error().message;
    // Far below the 10 s limit that waiting for the end of the body would run into.
    EXPECT_LT(monoClock::now() - started, 5s);
}

TEST_F(statsSource, unreachableUpstreamGivesTheClientsError) {
    int port = testUpstream().port();  // listened a moment ago, closed now
    auto s = newTestServer("https://127.0.0.1:" + std::to_string(port), kTTL, clock);
    auto got = s->getStats();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message, StartsWith("Get \"https://127.0.0.1:" + std::to_string(port) +
                                                "/v2/punishmentstats\": "));
}

TEST_F(statsSource, aFailureAfterSuccessDropsTheOldSnapshot) {
    auto s = make();
    ASSERT_TRUE(s->getStats());
    setClock(kTTL);
    upstream.enqueue(statusReply("HTTP/1.1 500 Internal Server Error"));
    EXPECT_FALSE(s->getStats());
    setClock(0s);  // even an age that would be fresh: nothing is kept
    EXPECT_FALSE(s->tryFreshStats(mine));
    ASSERT_TRUE(s->getStats());
    EXPECT_EQ(upstream.requestCount(), 3u);
}

PunishmentStats figures(std::int64_t n) {
    return PunishmentStats{true, n, n, n, n, n};
}

// The fresh read answers from the caller's copy of the snapshot while it is fresh; an aged
// copy gives way (and lets go of its snapshot), and the refreshed snapshot replaces it.
TEST_F(statsSource, theCallersCopyOfTheFreshSnapshotAnswersUntilItAgesOut) {
    auto s = make();
    auto staffTotal = [&] {
        const snapshotPtr* fresh = s->tryFreshStats(mine);
        return fresh ? (*fresh)->record.StaffTotal : -1;
    };
    EXPECT_EQ(staffTotal(), -1);  // nothing fetched yet, and the fast read fetches nothing
    upstream.enqueue(statsReply(figures(1)));
    ASSERT_TRUE(s->getStats());
    EXPECT_EQ(staffTotal(), 1);
    EXPECT_EQ(staffTotal(), 1);  // from the copy
    const std::size_t requests = upstream.requestCount();

    setClock(kTTL);
    EXPECT_EQ(staffTotal(), -1);
    EXPECT_FALSE(mine.stats) << "an aged copy keeps its snapshot alive";
    upstream.enqueue(statsReply(figures(3)));
    ASSERT_TRUE(s->getStats());
    EXPECT_EQ(staffTotal(), 3);
    EXPECT_EQ(upstream.requestCount(), requests + 1);
}

TEST_F(statsSource, concurrentCallersOnAnEmptyEntryShareOneExchange) {
    auto s = make();
    upstream.enqueue(delayed(300ms));
    constexpr int kCallers = 16;
    std::vector<std::future<base::fallible<snapshotPtr>>> calls;
    for (int i = 0; i < kCallers; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return s->getStats(); }));
    std::vector<snapshotPtr> got;
    for (auto& c : calls) {
        auto r = c.get();
        ASSERT_TRUE(r) << r.error().message;
        got.push_back(*r);
    }
    EXPECT_EQ(upstream.requestCount(), 1u);
    for (const auto& g : got) EXPECT_EQ(g.get(), got.front().get());
}

TEST_F(statsSource, concurrentCallersOnAFailingUpstreamEachMakeTheirOwnExchangeInTurn) {
    auto s = make();
    std::mutex arrivalsMu;
    std::vector<monoClock::time_point> arrivals;
    upstream.setResponder([&](const recordedRequest&) {
        std::lock_guard lock(arrivalsMu);
        arrivals.push_back(monoClock::now());
        return delayed(100ms, statusReply("HTTP/1.1 502 Bad Gateway"));
    });
    constexpr int kCallers = 5;
    std::vector<std::future<base::fallible<snapshotPtr>>> calls;
    for (int i = 0; i < kCallers; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return s->getStats(); }));
    for (auto& c : calls) {
        auto r = c.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "bad status: 502 Bad Gateway");
    }
    ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(kCallers));
    // One after another: each request arrives only after the previous reply (100 ms) ended.
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        EXPECT_GE(arrivals[i] - arrivals[i - 1], 100ms);
}

TEST_F(statsSource, aRefreshHoldsTheLockSoFreshReadsWaitForItsResult) {
    auto s = make();
    auto old = s->getStats();
    ASSERT_TRUE(old);
    setClock(kTTL);  // stale

    upstream.enqueue(
        delayed(400ms, statsReply(PunishmentStats{.Success = true, .StaffTotal = 42})));
    auto refresh = std::async(std::launch::async, [&] { return s->getStats(); });
    ASSERT_TRUE(upstream.waitForRequests(2, 5s));  // the refresh is inside its exchange

    // Even with the clock turned back, so that the old entry looks fresh, a read cannot
    // get past the refresh: the fast try fails and a waiting read gets the new snapshot.
    setClock(1s);
    EXPECT_FALSE(s->tryFreshStats(mine));
    auto waiting = s->getStats();
    auto refreshed = refresh.get();
    ASSERT_TRUE(waiting && refreshed);
    EXPECT_EQ(waiting->get(), refreshed->get());
    EXPECT_EQ((*waiting)->record.StaffTotal, 42);
    EXPECT_EQ(upstream.requestCount(), 2u);
}

TEST_F(statsSource, eachExchangeIsToldWithItsOutcomeAndHowLongItTookOnTheServersClock) {
    struct Case {
        std::string name;
        scriptedReply reply;
        exchangeOutcome outcome;
    };
    // The client's own failure, after the response header: the body's.
    scriptedReply cut = bodyReply(R"({"success":tru)");
    cut.declaredLength = 500;
    cut.ending = bodyEnding::reset;
    scriptedReply switching = statsReply();
    switching.statusLine = "HTTP/1.1 101 Switching Protocols";
    // A head that the client refuses is no response: the sink never sees it.
    scriptedReply twoLengths = statsReply();
    twoLengths.framing = bodyFraming::byHeaders;
    twoLengths.headers.emplace_back("Content-Length", "1");
    twoLengths.headers.emplace_back("Content-Length", "2");
    const Case cases[] = {
        {"success", statsReply(), exchangeOutcome::ok},
        {"503", statusReply("HTTP/1.1 503 Service Unavailable"), exchangeOutcome::badStatus},
        {"success false", bodyReply(R"({"success":false})"), exchangeOutcome::reportedFailure},
        {"empty body", bodyReply(""), exchangeOutcome::body},
        {"cut inside the object", bodyReply(R"({"success":tr)"), exchangeOutcome::body},
        {"quoted count", bodyReply(R"({"success":true,"staff_total":"12"})"),
         exchangeOutcome::body},
        {"reset in the body", cut, exchangeOutcome::body},
        {"redirect elsewhere",
         statusReply("HTTP/1.1 302 Found", {{"Location", "https://elsewhere.test/x"}}),
         exchangeOutcome::transport},
        {"101 with a good record after it", switching, exchangeOutcome::badStatus},
        {"two Content-Length values", twoLengths, exchangeOutcome::transport},
    };
    std::vector<std::pair<exchangeOutcome, std::chrono::nanoseconds>> told;
    auto s = newTestServer(upstream.url(), 0ns, clock,
                           [&](exchangeOutcome o, auto took) { told.emplace_back(o, took); });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The exchange takes as long as the clock moves while the upstream answers.
        auto took = std::chrono::milliseconds(100 + i);
        upstream.setResponder([&, i, took](const recordedRequest&) {
            clock.advance(took);
            return cases[i].reply;
        });
        told.clear();
        auto got = s->getStats();
        EXPECT_EQ(got.has_value(), cases[i].outcome == exchangeOutcome::ok);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].first, cases[i].outcome);
        EXPECT_EQ(told[0].second, took);
    }

    // No response at all.
    int port = testUpstream().port();  // listened a moment ago, closed now
    told.clear();
    auto unreachable =
        newTestServer("https://127.0.0.1:" + std::to_string(port), kTTL, clock,
                      [&](exchangeOutcome o, auto took) { told.emplace_back(o, took); });
    EXPECT_FALSE(unreachable->getStats());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, exchangeOutcome::transport);
}

TEST_F(statsSource, theSnapshotsAgeIsThereWhileTheEntryHoldsOneAndNeedsNoLock) {
    auto s = make();
    EXPECT_FALSE(s->snapshotAge());
    setClock(2s);
    ASSERT_TRUE(s->getStats());
    setClock(5s);
    EXPECT_EQ(s->snapshotAge(), 3s);

    // Read while a refresh holds the lock for its whole exchange.
    setClock(kTTL + 2s);
    upstream.enqueue(delayed(300ms, statusReply("HTTP/1.1 500 Internal Server Error")));
    auto refresh = std::async(std::launch::async, [&] { return s->getStats(); });
    ASSERT_TRUE(upstream.waitForRequests(2, 5s));
    EXPECT_EQ(s->snapshotAge(), kTTL);
    EXPECT_FALSE(refresh.get());
    // The failed refresh dropped the snapshot.
    EXPECT_FALSE(s->snapshotAge());
}

// Records what it is told, and on which thread.
class recordingWaiter final : public statsWaiter {
public:
    explicit recordingWaiter(std::latch& told) : told_(told) {}

    base::fallible<snapshotPtr> got{base::failure{}};
    std::thread::id toldOn;

private:
    void outcomeReady() override {
        got = std::move(outcome());
        toldOn = std::this_thread::get_id();
        told_.count_down();
    }
    std::latch& told_;
};

// Waiters that one test registers: the first alone, the rest from `kThreads` threads at
// once once the upstream has the first one's request.
struct waiterCrowd {
    static constexpr int kThreads = 3;
    static constexpr int kPerThread = 4;
    static constexpr int kCount = 1 + kThreads * kPerThread;

    std::latch told{kCount};
    std::vector<std::unique_ptr<recordingWaiter>> waiters;
    std::vector<std::thread::id> registeredOn;

    waiterCrowd() {
        for (int i = 0; i < kCount; ++i) waiters.push_back(std::make_unique<recordingWaiter>(told));
    }
    // Registers them all; false if the first one's exchange never began.
    bool await(server& s, const testUpstream& upstream) {
        const std::size_t before = upstream.requestCount();
        s.awaitStats(*waiters[0]);
        registeredOn.push_back(std::this_thread::get_id());
        if (!upstream.waitForRequests(before + 1, 5s)) return false;
        std::vector<std::jthread> threads;
        std::mutex mu;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) s.awaitStats(*waiters[1 + t * kPerThread + i]);
                std::lock_guard lock(mu);
                registeredOn.push_back(std::this_thread::get_id());
            });
        }
        return true;
    }
    recordingWaiter& operator[](int i) { return *waiters[i]; }
};

TEST_F(statsSource, waitersFromSeveralThreadsAreToldOneExchangesSnapshotOnTheRefreshThread) {
    auto s = make();
    upstream.enqueue(delayed(300ms));
    waiterCrowd crowd;
    ASSERT_TRUE(crowd.await(*s, upstream));
    crowd.told.wait();
    EXPECT_EQ(upstream.requestCount(), 1u);
    ASSERT_TRUE(crowd[0].got) << crowd[0].got.error().message;
    for (int i = 0; i < waiterCrowd::kCount; ++i) {
        ASSERT_TRUE(crowd[i].got) << i;
        EXPECT_EQ(crowd[i].got->get(), crowd[0].got->get()) << i;
        // Never within awaitStats, on the caller's thread: on the one refresh thread.
        EXPECT_EQ(crowd[i].toldOn, crowd[0].toldOn) << i;
        EXPECT_THAT(crowd.registeredOn, ::testing::Not(::testing::Contains(crowd[i].toldOn)));
    }
    // A caller that comes later finds the snapshot fresh.
    auto later = s->getStats();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->get(), crowd[0].got->get());
}

TEST_F(statsSource, aFailureGoesOnlyToItsOwnWaiterAndTheNextWaiterExchangesAgain) {
    auto s = make();
    upstream.enqueue(delayed(300ms, statusReply("HTTP/1.1 502 first attempt")));
    upstream.enqueue(delayed(100ms));
    waiterCrowd crowd;
    ASSERT_TRUE(crowd.await(*s, upstream));
    crowd.told.wait();
    // The first waiter's exchange failed, and only it hears so; the second waiter's
    // exchange succeeded, and it and everyone after it share that snapshot.
    ASSERT_FALSE(crowd[0].got);
    EXPECT_EQ(crowd[0].got.error().message, "bad status: 502 first attempt");
    for (int i = 1; i < waiterCrowd::kCount; ++i) {
        ASSERT_TRUE(crowd[i].got) << i << ": " << crowd[i].got.error().message;
        EXPECT_EQ(crowd[i].got->get(), crowd[1].got->get()) << i;
    }
    EXPECT_EQ(upstream.requestCount(), 2u);
}

TEST_F(statsSource, aLifetimeOfZeroGivesEveryWaiterAnExchangeOfItsOwn) {
    auto s = make(0ns);
    upstream.enqueue(delayed(100ms));
    waiterCrowd crowd;
    ASSERT_TRUE(crowd.await(*s, upstream));
    crowd.told.wait();
    std::set<const snapshot*> distinct;
    for (int i = 0; i < waiterCrowd::kCount; ++i) {
        ASSERT_TRUE(crowd[i].got) << i;
        distinct.insert(crowd[i].got->get());
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(waiterCrowd::kCount));
    EXPECT_EQ(upstream.requestCount(), static_cast<std::size_t>(waiterCrowd::kCount));
}

TEST_F(statsSource, destroyingTheServerTellsEveryWaiterFirst) {
    auto s = make();
    upstream.enqueue(delayed(200ms));
    waiterCrowd crowd;
    ASSERT_TRUE(crowd.await(*s, upstream));
    s.reset();
    EXPECT_TRUE(crowd.told.try_wait());
    for (int i = 0; i < waiterCrowd::kCount; ++i) EXPECT_TRUE(crowd[i].got) << i;
}

TEST_F(statsSource, aCallerCountsAsWaitingFromItsCallUntilItIsTold) {
    auto s = make();
    EXPECT_EQ(s->requestsWaiting(), 0);
    replyGate gate;
    upstream.setResponder(gate.responder(statsReply()));
    waiterCrowd crowd;
    ASSERT_TRUE(crowd.await(*s, upstream));
    // The first is inside its exchange, the others wait for its outcome: all count.
    EXPECT_EQ(s->requestsWaiting(), waiterCrowd::kCount);
    gate.open();
    crowd.told.wait();
    EXPECT_EQ(s->requestsWaiting(), 0);
}

// Waiters that take themselves back (withdraw) or want no exchange of their own
// (waiveExchange): what a parked request does when its client resets or stops sending.

// Records whether and what it is told; any thread may wait for that.
class tellableWaiter final : public statsWaiter {
public:
    // Waits up to `limit` to be told; false if it was not.
    bool waitTold(std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mu_);
        return toldCv_.wait_for(lock, limit, [this] { return told_; });
    }
    bool told() {
        std::lock_guard lock(mu_);
        return told_;
    }
    // What it was told: the snapshot's staff total, or the error text.
    std::string got() {
        std::lock_guard lock(mu_);
        if (!got_) return got_.error().message;
        return "staff " + std::to_string((*got_)->record.StaffTotal);
    }

private:
    void outcomeReady() override {
        std::lock_guard lock(mu_);
        got_ = std::move(outcome());
        told_ = true;
        toldCv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable toldCv_;
    bool told_ = false;
    base::fallible<snapshotPtr> got_{base::failure{}};
};

// The first request's reply (`first`) held back until `gate` opens; every later request
// fails with "502 attempt N", N counting from 1 for the first. It owns what it uses, so it
// may outlive the test's locals.
responderFn heldThenAttempts(const replyGate& gate, scriptedReply first) {
    return [held = gate.responder(std::move(first)),
            count = std::make_shared<std::atomic<int>>(0)](const recordedRequest& request) {
        int attempt = ++*count;
        if (attempt == 1) return held(request);
        return statusReply("HTTP/1.1 502 attempt " + std::to_string(attempt));
    };
}

const std::string kAttempt1 = "bad status: 502 attempt 1";

TEST_F(statsSource, aWithdrawnWaiterIsNeverToldAndTheOthersKeepTheirOrder) {
    // Waiter 0 makes the first exchange, held back; 1 to 4 queue behind it, some withdraw,
    // and every one left makes its own exchange in its turn.
    struct testCase {
        std::set<int> withdrawn;
        std::vector<std::string> expected;  // what 0 to 4 are told; "" for the withdrawn
    };
    const testCase cases[] = {
        {{1},
         {kAttempt1, "", "bad status: 502 attempt 2", "bad status: 502 attempt 3",
          "bad status: 502 attempt 4"}},
        {{2, 3}, {kAttempt1, "bad status: 502 attempt 2", "", "", "bad status: 502 attempt 3"}},
        {{4},
         {kAttempt1, "bad status: 502 attempt 2", "bad status: 502 attempt 3",
          "bad status: 502 attempt 4", ""}},
        {{1, 2, 3, 4}, {kAttempt1, "", "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.withdrawn));
        auto s = make();
        const std::size_t before = upstream.requestCount();
        replyGate gate;
        upstream.setResponder(heldThenAttempts(gate, statusReply("HTTP/1.1 502 attempt 1")));
        std::vector<std::unique_ptr<tellableWaiter>> w;
        for (int i = 0; i < 5; ++i) w.push_back(std::make_unique<tellableWaiter>());
        s->awaitStats(*w[0]);
        ASSERT_TRUE(upstream.waitForRequests(before + 1, 5s));
        for (int i = 1; i < 5; ++i) s->awaitStats(*w[i]);
        // Its exchange runs: too late to take it back.
        EXPECT_FALSE(s->withdraw(*w[0]));
        for (int i : c.withdrawn) {
            EXPECT_TRUE(s->withdraw(*w[i])) << i;
            // Gone at once: the server must never touch it again (AddressSanitizer checks).
            w[i].reset();
        }
        EXPECT_EQ(s->requestsWaiting(), 5 - static_cast<std::int64_t>(c.withdrawn.size()));
        gate.open();
        for (int i = 0; i < 5; ++i) {
            if (!w[i]) continue;
            ASSERT_TRUE(w[i]->waitTold()) << i;
            EXPECT_EQ(w[i]->got(), c.expected[i]) << i;
            // Told: too late to take it back.
            EXPECT_FALSE(s->withdraw(*w[i])) << i;
        }
        EXPECT_EQ(upstream.requestCount() - before, 5 - c.withdrawn.size());
        EXPECT_EQ(s->requestsWaiting(), 0);
    }
}

TEST_F(statsSource, aWaiverGetsTheOutcomeThatCameBeforeItsTurnAndPassesTheTurnOn) {
    // Waiter 0 makes the first exchange; 1, 2 and 4 waive theirs while they wait, 3 and 5 do
    // not.
    const std::set<int> waiving = {1, 2, 4};
    struct testCase {
        const char* name;
        scriptedReply first;
        std::vector<std::string> expected;  // what 0 to 5 are told
        std::size_t exchanges;
    };
    const std::string kAttempt2 = "bad status: 502 attempt 2";
    const std::string kAttempt3 = "bad status: 502 attempt 3";
    const testCase cases[] = {
        {"the exchanges fail",
         statusReply("HTTP/1.1 502 attempt 1"),
         {kAttempt1, kAttempt1, kAttempt1, kAttempt2, kAttempt2, kAttempt3},
         3},
        {"the first succeeds", statsReply(PunishmentStats{.Success = true, .StaffTotal = 9}),
         std::vector<std::string>(6, "staff 9"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make();
        const std::size_t before = upstream.requestCount();
        replyGate gate;
        upstream.setResponder(heldThenAttempts(gate, c.first));
        std::vector<std::unique_ptr<tellableWaiter>> w;
        for (int i = 0; i < 6; ++i) w.push_back(std::make_unique<tellableWaiter>());
        s->awaitStats(*w[0]);
        ASSERT_TRUE(upstream.waitForRequests(before + 1, 5s));
        // Its exchange runs whatever it says now.
        s->waiveExchange(*w[0]);
        for (int i = 1; i < 6; ++i) {
            s->awaitStats(*w[i]);
            if (waiving.contains(i)) s->waiveExchange(*w[i]);
        }
        gate.open();
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(w[i]->waitTold()) << i;
            EXPECT_EQ(w[i]->got(), c.expected[i]) << i;
        }
        EXPECT_EQ(upstream.requestCount() - before, c.exchanges);
        EXPECT_EQ(s->requestsWaiting(), 0);
        // With nobody waiting, the last outcome is nobody's to pass on.
        setClock(std::chrono::hours(1));
        tellableWaiter alone;
        s->awaitStats(alone);
        s->waiveExchange(alone);
        ASSERT_TRUE(alone.waitTold());
        EXPECT_EQ(alone.got(), "bad status: 502 attempt " + std::to_string(c.exchanges + 1));
        EXPECT_EQ(upstream.requestCount() - before, c.exchanges + 1);
        setClock(0ns);
    }
}

TEST_F(statsSource, withdrawalsRacingTheRefreshThreadEndEachWaiterExactlyOnce) {
    // Every caller its own exchange (a lifetime of zero), so the refresh thread takes them one
    // at a time while another thread withdraws them, some after waiving: each is either
    // withdrawn or told, never both, never neither. ThreadSanitizer checks the hand-over.
    auto s = make(0ns);
    constexpr int kRounds = 20;
    constexpr int kWaiters = 24;
    int withdrawnInAll = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<tellableWaiter>> w;
        for (int i = 0; i < kWaiters; ++i) w.push_back(std::make_unique<tellableWaiter>());
        std::vector<char> withdrawn(kWaiters, 0);
        for (auto& waiter : w) s->awaitStats(*waiter);
        std::thread leaver([&] {
            for (int i = 0; i < kWaiters; ++i) {
                if (i % 3 == 0) s->waiveExchange(*w[i]);
                withdrawn[i] = s->withdraw(*w[i]);
                std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 4)));
            }
        });
        leaver.join();
        for (int i = 0; i < kWaiters; ++i) {
            if (withdrawn[i]) {
                ++withdrawnInAll;
                continue;
            }
            ASSERT_TRUE(w[i]->waitTold()) << "round " << round << ", waiter " << i;
        }
        // Nothing goes to a withdrawn one later either: all the others have been told.
        for (int i = 0; i < kWaiters; ++i) {
            if (withdrawn[i]) {
                EXPECT_FALSE(w[i]->told()) << "round " << round << ", waiter " << i;
            }
        }
        EXPECT_EQ(s->requestsWaiting(), 0);
    }
    std::printf("withdrawn %d of %d waiters\n", withdrawnInAll, kRounds * kWaiters);
}

}  // namespace
}  // namespace qstats::stats
