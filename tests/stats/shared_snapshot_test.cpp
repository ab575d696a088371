// Snapshots shared through a real redis-server: one exchange for the replicas, and each way
// Redis can fail them.
#include "stats/shared_snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "support/redis_server.hpp"
#include "support/test_server.hpp"
#include "support/test_upstream.hpp"

namespace qstats::stats {
namespace {

using namespace std::chrono_literals;
using namespace qstats::testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

// Runs replicas that share snapshots through a real redis-server, with a scripted upstream behind
// them. A refresh reads the shared value; on a miss it asks for the turn, then either makes the
// exchange, stores the result and gives the turn back, or waits for what the holder brings. Each
// replica has its own clock and its own record of steps and log lines, while Redis and the
// upstream are common to the fixture, so the request count covers the replicas together. The tests
// compare that record, the keys in Redis and the request count.
constexpr auto kTTL = std::chrono::seconds(10);

using stepList = std::vector<std::pair<shareStep, shareOutcome>>;

// One replica's statistics source on the shared test upstream and Redis, on its own clock,
// with what its sharing said and did.
struct replica {
    // Moves only this replica's own view of time. Lifetimes in Redis run in real time, so
    // advancing this clock makes the local copy stale without expiring a key.
    manualClock clock;
    std::shared_ptr<redisShare> share;
    std::unique_ptr<server> source;

    // Returns a copy made under the lock, so a test can compare it while a refresh on another
    // thread may still be appending.
    stepList steps() const {
        std::lock_guard lock(mu);
        return steps_;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu);
        return lines_;
    }
    // The snapshot after the clock moved on by `by`: a refresh when that makes it stale.
    base::fallible<snapshotPtr> getStatsAfter(std::chrono::nanoseconds by) {
        // Moving on by exactly kTTL is enough: a copy whose age equals its lifetime is already
        // stale.
        clock.advance(by);
        return source->getStats();
    }

    // Guards both lists below, which the share's callbacks append to; mutable so that the const
    // readers can take it.
    mutable std::mutex mu;
    stepList steps_;
    std::vector<std::string> lines_;
};

class sharedSnapshots : public ::testing::Test {
protected:
    // Builds a replica on the fixture's Redis and upstream. The timeouts are short so that failure
    // cases end quickly, and a retryPause of zero lets the first refresh after trouble try Redis
    // again at once. Passing another password gives a replica that Redis turns away.
    std::unique_ptr<replica> make(std::function<void(shareSettings&)> adjust = {},
                                  const std::string& password = kRedisPassword) {
        auto r = std::make_unique<replica>();
        redisEndpoint endpoint{"127.0.0.1", static_cast<std::uint16_t>(redis.port()), "", password,
                               0};
        shareSettings settings;
        settings.timeouts = {200ms, 200ms};
        // The longest a replica holds the turn, and also the bound on how long another waits for
        // it.
        settings.lockLifetime = 3s;
        settings.pollInterval = 5ms;
        settings.retryPause = 0s;
        // A plain pointer is enough, because the replica lives on the heap and keeps its address
        // when r is returned to the test.
        settings.log = [p = r.get()](std::string_view line) {
            std::lock_guard lock(p->mu);
            p->lines_.emplace_back(line);
        };
        settings.onStep = [p = r.get()](shareStep step, shareOutcome outcome) {
            std::lock_guard lock(p->mu);
            p->steps_.emplace_back(step, outcome);
        };
        // Has to come after the callbacks are set and before settings is moved away: a test may
        // then copy the recorder in s.onStep and wrap it with a step of its own.
        if (adjust) adjust(settings);
        // Owned by the replica as well as handed to the source, so tests can drive beforeExchange
        // and afterExchange directly or ask whether sharing is on.
        r->share = std::make_shared<redisShare>(endpoint, kTTL, std::move(settings));
        serverOptions options;
        options.share = r->share;
        r->source = newTestServer(upstream.url(), kTTL, r->clock, std::move(options));
        return r;
    }
    // Waits up to 5 s until `key` exists in Redis.
    bool waitForKey(const std::string& key) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            // EXISTS answers with the number of keys found, given here as text, so one existing
            // key reads as "1".
            if (redis.command({"EXISTS", key}) == "1") return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // GoogleTest builds a new fixture for each test, so keys and request counts start afresh
    // there. Within a test that loops over cases they carry over, which is why the loops clear
    // keys and compare counts with one saved before.
    redisServer redis;
    testUpstream upstream;
};

// These must be the names the share itself uses; otherwise the values the tests plant or look up
// would be keys no replica touches.
const std::string kSnapshotKey = "quorbex-stats:snapshot";
const std::string kLockKey = "quorbex-stats:lock";

TEST_F(sharedSnapshots, aReplicaTakesAnotherOnesFreshSnapshotAgedByRedisAlone) {
    auto a = make();
    auto b = make();
    auto first = a->source->getStats();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(redis.command({"GET", kSnapshotKey}), statsJson(sampleStats()));
    EXPECT_EQ(redis.command({"EXISTS", kLockKey}), "0");  // the turn was given back
    EXPECT_THAT(a->steps(), ElementsAre(Pair(shareStep::read, shareOutcome::miss),
                                        Pair(shareStep::lock, shareOutcome::won),
                                        Pair(shareStep::write, shareOutcome::ok),
                                        Pair(shareStep::release, shareOutcome::ok)));

    // Its copy has 3 s left, by Redis's expiry; b's clock has not moved at all.
    redis.command({"PEXPIRE", kSnapshotKey, "3000"});
    // With 3 s left of a 10 s lifetime, b takes the copy as 7 s old, though its own clock still
    // stands at the start.
    auto taken = b->source->getStats();
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ((*taken)->record, sampleStats());
    // The served body ends in a newline that the JSON stored in Redis does not have.
    EXPECT_EQ((*taken)->body, statsJson(sampleStats()) + "\n");
    EXPECT_EQ(upstream.requestCount(), 1u);
    // A hit ends the refresh at the read: b never asks for the turn.
    EXPECT_THAT(b->steps(), ElementsAre(Pair(shareStep::read, shareOutcome::hit)));
    freshCopy mine;
    // Still fresh at 2.5 s and stale at 3 s, counted from the moment b took the copy. The half
    // second between them allows for the real time that passed after PEXPIRE and before b's read,
    // which shortens what was left.
    b->clock.set(2500ms);
    EXPECT_TRUE(b->source->tryFreshStats(mine));
    b->clock.set(3s);
    EXPECT_FALSE(b->source->tryFreshStats(mine));
}

TEST_F(sharedSnapshots, replicasRefreshingAtOnceMakeOneExchangeBetweenThem) {
    auto a = make();
    auto b = make();
    scriptedReply slow = statsReply();
    // Keeps a's exchange open long enough for b to arrive while the turn is held.
    slow.headDelay = 300ms;
    upstream.setDefaultReply(slow);
    auto fromA = std::async(std::launch::async, [&] { return a->source->getStats(); });
    // Without this wait b could be first to ask for the turn, and the steps expected of it below
    // would be a's.
    ASSERT_TRUE(waitForKey(kLockKey));
    auto fromB = b->source->getStats();
    auto gotA = fromA.get();
    ASSERT_TRUE(gotA) << gotA.error().message;
    ASSERT_TRUE(fromB) << fromB.error().message;
    EXPECT_EQ((*fromB)->record, (*gotA)->record);
    EXPECT_EQ(upstream.requestCount(), 1u);
    // Having lost the turn, b polls until a's snapshot appears and takes it, so it neither writes
    // nor releases anything.
    EXPECT_THAT(b->steps(), ElementsAre(Pair(shareStep::read, shareOutcome::miss),
                                        Pair(shareStep::lock, shareOutcome::lost),
                                        Pair(shareStep::wait, shareOutcome::snapshot)));
}

TEST_F(sharedSnapshots, aTurnAskedForJustAfterAnotherReplicaStoredItsSnapshotBringsThatOne) {
    // Stored between this replica's read and its asking for the turn, as the replica that
    // held the turn a moment ago does.
    auto r = make([this](shareSettings& s) {
        // The recorder is captured by value because s.onStep is being replaced by the very
        // function that calls it.
        s.onStep = [this, record = s.onStep](shareStep step, shareOutcome outcome) {
            record(step, outcome);
            // The miss is reported before the turn is asked for, so the SET lands exactly between
            // the two. Its 5 s lifetime is within kTTL, as a lifetime set by a replica would be.
            if (step == shareStep::read && outcome == shareOutcome::miss)
                redis.command({"SET", kSnapshotKey, statsJson(sampleStats()), "PX", "5000"});
        };
    });
    auto got = r->source->getStats();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)->record, sampleStats());
    EXPECT_EQ(upstream.requestCount(), 0u);
    // The turn was granted, but a snapshot came with it, so it is given back at once with no
    // exchange and no write.
    EXPECT_THAT(r->steps(), ElementsAre(Pair(shareStep::read, shareOutcome::miss),
                                        Pair(shareStep::lock, shareOutcome::snapshot),
                                        Pair(shareStep::release, shareOutcome::ok)));
    EXPECT_EQ(redis.command({"EXISTS", kLockKey}), "0");
}

TEST_F(sharedSnapshots, aTurnAnotherClientMadeSomethingElseIsNotTroubleWithRedis) {
    // While this replica held the turn, another client made its key a list: the turn is no
    // longer this replica's to give back, and Redis refused nothing, so sharing goes on.
    struct testCase {
        std::string name;
        std::pair<shareStep, shareOutcome> holding;  // when the key is made a list
        bool storedFirst;  // another replica's snapshot came between the read and the turn
        stepList steps;
        std::size_t exchanges;
    };
    const testCase cases[] = {
        {"given back at once, a snapshot having come with it",
         {shareStep::lock, shareOutcome::snapshot},
         true,
         {{shareStep::read, shareOutcome::miss},
          {shareStep::lock, shareOutcome::snapshot},
          {shareStep::release, shareOutcome::ok}},
         0},
        {"given back after this replica's exchange",
         {shareStep::lock, shareOutcome::won},
         false,
         {{shareStep::read, shareOutcome::miss},
          {shareStep::lock, shareOutcome::won},
          {shareStep::write, shareOutcome::ok},
          {shareStep::release, shareOutcome::ok}},
         1},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the snapshot and the list the previous case left. A leftover snapshot would turn
        // the next case's first read into a hit.
        redis.command({"FLUSHALL"});
        auto r = make([&](shareSettings& s) {
            s.onStep = [&, record = s.onStep](shareStep step, shareOutcome outcome) {
                record(step, outcome);
                if (c.storedFirst && step == shareStep::read && outcome == shareOutcome::miss)
                    redis.command({"SET", kSnapshotKey, statsJson(sampleStats()), "PX", "5000"});
                // Runs while the replica holds the turn and before it gives it back. The DEL is
                // needed because RPUSH on a key that holds a string fails with WRONGTYPE.
                if (std::pair(step, outcome) == c.holding) {
                    redis.command({"DEL", kLockKey});
                    redis.command({"RPUSH", kLockKey, "someone-else"});
                }
            };
        });
        std::size_t before = upstream.requestCount();
        auto got = r->source->getStats();
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ((*got)->record, sampleStats());
        EXPECT_EQ(upstream.requestCount(), before + c.exchanges);
        // The release is still reported as ok, although the key is now a list that the replica
        // must leave alone.
        EXPECT_THAT(r->steps(), ElementsAreArray(c.steps));
        EXPECT_TRUE(r->share->sharing());
        EXPECT_THAT(r->lines(), IsEmpty());
        EXPECT_EQ(redis.command({"GET", kSnapshotKey}), statsJson(sampleStats()));
        EXPECT_EQ(redis.command({"TYPE", kLockKey}), "list");  // left as the other client made it
    }
}

TEST_F(sharedSnapshots, aFailedExchangeIsNotSharedAndPassesTheTurnOn) {
    auto a = make();
    auto b = make();
    scriptedReply failing = statusReply("HTTP/1.1 500 Internal Server Error");
    failing.headDelay = 300ms;
    // Used for one request only; the exchange b makes afterwards gets the default reply and
    // succeeds.
    upstream.enqueue(failing);
    auto fromA = std::async(std::launch::async, [&] { return a->source->getStats(); });
    // Makes sure that a, not b, gets the failing reply and is the one holding the turn.
    ASSERT_TRUE(waitForKey(kLockKey));
    auto fromB = b->source->getStats();
    auto gotA = fromA.get();
    ASSERT_FALSE(gotA);
    EXPECT_EQ(gotA.error().message, "bad status: 500 Internal Server Error");
    ASSERT_TRUE(fromB) << fromB.error().message;
    EXPECT_EQ((*fromB)->record, sampleStats());
    // One failed exchange by a and one good one by b.
    EXPECT_EQ(upstream.requestCount(), 2u);
    EXPECT_THAT(a->steps(), Contains(Pair(shareStep::release, shareOutcome::ok)));
    // A failure leaves nothing in Redis, so b sees the turn given up without a snapshot and has to
    // ask for it itself.
    EXPECT_THAT(a->steps(), Not(Contains(Pair(shareStep::write, shareOutcome::ok))));
    EXPECT_THAT(b->steps(), ElementsAre(Pair(shareStep::read, shareOutcome::miss),
                                        Pair(shareStep::lock, shareOutcome::lost),
                                        Pair(shareStep::wait, shareOutcome::released),
                                        Pair(shareStep::lock, shareOutcome::won),
                                        Pair(shareStep::write, shareOutcome::ok),
                                        Pair(shareStep::release, shareOutcome::ok)));
}

TEST_F(sharedSnapshots, aBackOffIsSharedUpToTheCapAndTheReplicasWaitingTakeIt) {
    auto withCap = [](shareSettings& s) { s.maxBackOff = 60s; };
    auto a = make(withCap);
    auto b = make(withCap);
    auto c = make(withCap);
    // a's exchange (the share alone: the turn, then what the exchange brought), b waiting.
    ASSERT_FALSE(a->share->beforeExchange().snapshot);
    ASSERT_EQ(redis.command({"EXISTS", kLockKey}), "1");
    // On its own thread, because the call blocks for as long as a holds the turn.
    auto fromB = std::async(std::launch::async, [&] { return b->share->beforeExchange(); });
    // Gives b time to read, lose the turn and start waiting. Were the back-off stored before b's
    // read, b would find it there and the wait would go untested.
    std::this_thread::sleep_for(50ms);
    const sharedBackOff asked{base::fail("bad status: 429 Too Many Requests"), 90s};
    // A null snapshot with a back-off stands for an exchange that failed with a request to wait;
    // the call stores the back-off for the others.
    a->share->afterExchange(nullptr, 0ns, &asked);

    // A braced list is evaluated from left to right, so b's result is in before c starts. By then
    // the back-off is stored, and c finds it on its first read.
    for (const sharedFound& found : {fromB.get(), c->share->beforeExchange()}) {
        ASSERT_TRUE(found.backOff);
        EXPECT_FALSE(found.snapshot);
        EXPECT_EQ(found.backOff->error.message, "bad status: 429 Too Many Requests");
        EXPECT_LE(found.backOff->left, 60s);  // the cap, not the 90 s asked for
        // Leaves 10 s of slack for the real time between storing the back-off and reading it.
        EXPECT_GT(found.backOff->left, 50s);
    }
    EXPECT_THAT(b->steps(), ElementsAre(Pair(shareStep::read, shareOutcome::miss),
                                        Pair(shareStep::lock, shareOutcome::lost),
                                        Pair(shareStep::wait, shareOutcome::backOff)));
    EXPECT_THAT(c->steps(), ElementsAre(Pair(shareStep::read, shareOutcome::backOff)));
    // The share was called directly and no source was asked, so nothing went upstream.
    EXPECT_EQ(upstream.requestCount(), 0u);

    // Without a cap, back-offs are neither stored nor taken.
    redis.command({"FLUSHALL"});
    // Made without withCap, so maxBackOff keeps its default, with which back-offs are not shared.
    auto uncapped = make();
    ASSERT_FALSE(uncapped->share->beforeExchange().backOff);
    uncapped->share->afterExchange(nullptr, 0ns, &asked);
    EXPECT_EQ(redis.command({"EXISTS", "quorbex-stats:backoff"}), "0");
}

TEST_F(sharedSnapshots, aTurnNoReplicaWillGiveBackIsWaitedForOnlyWithinItsBound) {
    struct testCase {
        std::string name;
        std::vector<std::string> set;  // the turn as someone else left it
        // When above zero, the turn is set again after this long, as if its holder kept it.
        std::chrono::milliseconds renewAfter;
        shareOutcome waitEnds;
        std::chrono::milliseconds atLeast;
    };
    // The replica's bound is 500 ms. A turn of 400 ms runs out within it and counts as released.
    // One of 500 ms set again after 300 ms would last until 800 ms, so the wait times out first. A
    // turn with no expiry, or with more left than the bound, is not waited for at all; the last
    // lifetime is even too many milliseconds for a signed 64-bit count of nanoseconds.
    const testCase cases[] = {
        {"a replica gone while it held the turn",
         {"PX", "400"},
         0ms,
         shareOutcome::released,
         300ms},
        {"held past the bound", {"PX", "500"}, 300ms, shareOutcome::timeout, 500ms},
        {"no lifetime", {}, 0ms, shareOutcome::invalid, 0ms},
        {"a longer lifetime than replicas take", {"PX", "60000"}, 0ms, shareOutcome::invalid, 0ms},
        {"a lifetime of ages", {"PX", "9000000000000000"}, 0ms, shareOutcome::invalid, 0ms},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's exchange may have stored a snapshot, and a hit on it would skip the
        // turn altogether.
        redis.command({"DEL", kSnapshotKey});
        auto r = make([](shareSettings& s) { s.lockLifetime = 500ms; });
        std::vector<std::string> set = {"SET", kLockKey, "someone-else"};
        set.insert(set.end(), c.set.begin(), c.set.end());
        redis.command(set);
        std::size_t before = upstream.requestCount();
        auto start = std::chrono::steady_clock::now();
        // Runs beside the test's thread, which has to set the turn again while the replica waits.
        auto got = std::async(std::launch::async, [&] { return r->source->getStats(); });
        if (c.renewAfter > 0ms) {
            std::this_thread::sleep_for(c.renewAfter);
            // A repeated SET replaces the key and starts its lifetime anew.
            redis.command(set);
        }
        auto stats = got.get();
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(stats) << stats.error().message;
        // However the wait ends, the replica makes its own exchange rather than fail its caller.
        EXPECT_EQ(upstream.requestCount(), before + 1);
        EXPECT_THAT(r->steps(), Contains(Pair(shareStep::wait, c.waitEnds)));
        EXPECT_GE(took, c.atLeast);
        // Far below the 60 s one of the turns would last, so a replica that waited it out would be
        // noticed.
        EXPECT_LT(took, 3s);
        // Some of these turns would outlive the case.
        redis.command({"DEL", kLockKey});
    }
}

TEST_F(sharedSnapshots, troubleWithRedisFallsBackToTheUpstreamAndIsLoggedOnceEachWay) {
    const std::string wrongPassword = "the-wrong-password";
    struct testCase {
        std::string name;
        std::string password;
        std::function<void()> fail;
        std::function<void()> mend;
        std::pair<shareStep, shareOutcome> failingStep;
        std::string cause;
    };
    // Two kinds of trouble: unavailable when no answer comes, by a refused connection or a
    // timeout, and refused when Redis answers with an error. The cause is the start of what the
    // log line must say after the server's address.
    const testCase cases[] = {
        {"down",
         kRedisPassword,
         [&] { redis.stop(); },
         [&] { redis.start(); },
         {shareStep::read, shareOutcome::unavailable},
         "connect: Connection refused"},
        {"not answering",
         kRedisPassword,
         [&] { redis.pause(); },
         [&] { redis.resume(); },
         {shareStep::read, shareOutcome::unavailable},
         "no reply within 200 ms"},
        {"full",
         kRedisPassword,
         [&] {
             // One byte is exceeded at once, so Redis answers with its out-of-memory error.
             redis.command({"CONFIG", "SET", "maxmemory", "1"});
         },
         [&] {
             // Zero means no limit.
             redis.command({"CONFIG", "SET", "maxmemory", "0"});
         },
         {shareStep::read, shareOutcome::refused},
         "GETRANGE: OOM command not allowed"},
        {"refusing the password",
         wrongPassword,
         [] {},
         [&] {
             // Mended on the server's side: Redis now accepts the password this replica has been
             // sending all along.
             redis.command({"CONFIG", "SET", "requirepass", wrongPassword});
         },
         {shareStep::read, shareOutcome::refused},
         "AUTH: WRONGPASS"},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before c.fail(), while Redis still answers, and keeps a snapshot of the
        // previous case from being found.
        redis.command({"FLUSHALL"});
        auto r = make({}, c.password);
        std::size_t before = upstream.requestCount();
        c.fail();
        auto start = std::chrono::steady_clock::now();
        auto alone = r->source->getStats();
        // One connect and a command timeout at most, far from the 3 s a turn is waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        ASSERT_TRUE(alone) << alone.error().message;
        EXPECT_EQ((*alone)->record, sampleStats());
        EXPECT_EQ(upstream.requestCount(), before + 1);
        EXPECT_THAT(r->steps(), Contains(Pair(c.failingStep.first, c.failingStep.second)));
        EXPECT_FALSE(r->share->sharing());
        ASSERT_TRUE(r->getStatsAfter(kTTL));  // still in trouble: no second line
        EXPECT_EQ(upstream.requestCount(), before + 2);

        c.mend();
        // The clock moves on by another kTTL because a fresh local copy would be served without
        // touching Redis, and sharing could not resume.
        ASSERT_TRUE(r->getStatsAfter(kTTL));
        EXPECT_TRUE(r->share->sharing());
        std::string where = "redis 127.0.0.1:" + std::to_string(redis.port());
        auto lines = r->lines();
        // Three refreshes give two lines: the first failure logs the stop, the second adds
        // nothing, and the good one logs the return. The check must end the test, since both lines
        // are indexed below.
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_THAT(lines[0], HasSubstr("snapshot sharing stopped: " + where + ": " + c.cause));
        EXPECT_EQ(lines[1], "snapshot sharing resumed: " + where);
        for (const std::string& line : lines) {
            EXPECT_THAT(line, Not(HasSubstr(kRedisPassword)));
            EXPECT_THAT(line, Not(HasSubstr(wrongPassword)));
        }
        // Back where it started, for the next case.
        if (c.password != kRedisPassword)
            redis.command({"CONFIG", "SET", "requirepass", kRedisPassword});
    }
}

TEST_F(sharedSnapshots, afterTroubleRefreshesLeaveRedisAloneForThePause) {
    // Long enough that the pause cannot end during the test.
    auto r = make([](shareSettings& s) { s.retryPause = std::chrono::hours(1); });
    redis.stop();
    ASSERT_TRUE(r->source->getStats());
    // Redis is back before the second refresh, so only the pause can explain why no step is taken.
    redis.start();
    std::size_t steps = r->steps().size();
    ASSERT_TRUE(r->getStatsAfter(kTTL));
    EXPECT_EQ(r->steps().size(), steps);
    // Both refreshes went to the upstream; during the pause callers still get statistics, just not
    // shared ones.
    EXPECT_EQ(upstream.requestCount(), 2u);
    EXPECT_FALSE(r->share->sharing());
    // Only the line about the stop: without a successful try there is nothing to log as resumed.
    EXPECT_EQ(r->lines().size(), 1u);
}

}  // namespace
}  // namespace qstats::stats
