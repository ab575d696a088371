// The statistics source over an upstream that alternates success and failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "stats/stats.hpp"
#include "support/test_server.hpp"
#include "support/test_upstream.hpp"

namespace qstats::stats {
namespace {

using namespace std::chrono_literals;
using namespace qstats::testing;
using ::testing::HasSubstr;

constexpr auto kTTL = std::chrono::seconds(10);

// Odd requests succeed with figures that name the request; even ones fail, each failure
// kind in turn.
scriptedReply alternating(const recordedRequest& request) {
    const auto n = static_cast<std::int64_t>(request.number);
    if (n % 2 == 1) return statsReply(PunishmentStats{true, n, n, n, n, n});
    switch (n / 2 % 3) {
        case 0:
            return statusReply("HTTP/1.1 503 Service Unavailable");
        case 1: {
            scriptedReply cut = statsReply();
            cut.declaredLength = cut.body.front().bytes.size();
            cut.body.front().bytes.resize(10);
            cut.ending = bodyEnding::reset;
            return cut;
        }
        default: {
            scriptedReply refused;
            refused.body = {{R"({"success":false,"staff_total":1})"}};
            return refused;
        }
    }
}

// A server on the flapping upstream whose clock moves only when the test moves it.
class flappingUpstream : public ::testing::Test {
protected:
    void SetUp() override {
        upstream.setResponder(alternating);
        s = newTestServer(upstream.url(), kTTL, clock);
    }
    void ageOut() { clock.advance(kTTL); }

    testUpstream upstream{{.threads = 2, .recordRequests = false}};
    manualClock clock;
    std::unique_ptr<server> s;
    freshCopy mine;
};

TEST_F(flappingUpstream, eachOutcomeIsServedAsItCameAndNoFailureOutlivesTheNextSuccess) {
    constexpr int kRounds = 24;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        auto got = s->getStats();
        if (round % 2 == 1) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ((*got)->record.StaffTotal, round) << "a stale snapshot was served";
            // Cached: readers share it until it ages out, without asking the upstream.
            const snapshotPtr* fresh = s->tryFreshStats(mine);
            EXPECT_EQ(fresh ? *fresh : nullptr, *got);
            auto again = s->getStats();
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *got);
            ageOut();
        } else {
            ASSERT_FALSE(got);
            const char* expected[] = {"bad status: 503", "Connection reset by peer",
                                      "quorbex api reported failure"};
            EXPECT_THAT(got.error().message, HasSubstr(expected[round / 2 % 3]));
            // The failure left nothing to serve: the next read asks the upstream again.
            EXPECT_FALSE(s->tryFreshStats(mine));
        }
        EXPECT_EQ(upstream.requestCount(), std::size_t(round));
    }
}

// Many readers at once while the upstream flaps and the clock moves: every outcome is a
// snapshot that a success delivered or one of the failures, never a mix.
TEST_F(flappingUpstream, concurrentReadersSeeOnlyWholeOutcomes) {
    std::atomic<int> successes{0}, failures{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                auto got = s->getStats();
                if (got) {
                    const auto& v = (*got)->record;
                    bool whole = v.Success && v.WatchdogLastMinute % 2 == 1 &&
                                 v.StaffTotal == v.WatchdogLastMinute;
                    ++(whole ? successes : wrong);
                } else {
                    ++failures;
                }
                if (i % 5 == 0) ageOut();
            }
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(successes.load(), 0);
    EXPECT_GT(failures.load(), 0);
    EXPECT_EQ(successes + failures, 6 * 40);
}

}  // namespace
}  // namespace qstats::stats
