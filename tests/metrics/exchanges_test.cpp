// The exchange tally: outcomes, and the bucket each duration falls in.
#include "metrics/exchanges.hpp"

#include <gtest/gtest.h>

namespace qstats::metrics {
namespace {

using namespace std::chrono_literals;

// Every case starts from an empty tally and records once, so exactly one bucket may hold 1 and the
// rest must stay 0.
TEST(exchangeTally, aDurationCountsInTheFirstBucketWhoseBoundItDoesNotExceed) {
    struct Case {
        std::chrono::nanoseconds took;
        std::size_t bucket;  // index into totals::buckets
    };
    // Bounds are inclusive: 5ms stays in bucket 0 and one nanosecond more moves to bucket 1. 10s
    // still fits bucket 10, and bucket 11 takes whatever is longer. A negative duration lands in
    // bucket 0.
    const Case cases[] = {
        {-1ns, 0},  {0ns, 0}, {5ms, 0},  {5ms + 1ns, 1},  {10ms, 1},
        {999ms, 7}, {1s, 7},  {10s, 10}, {10s + 1ns, 11}, {1h, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.took.count());
        exchangeTally tally;
        tally.record(stats::exchangeOutcome::ok, c.took);
        auto t = tally.sum();
        for (std::size_t i = 0; i < t.buckets.size(); ++i)
            EXPECT_EQ(t.buckets[i], i == c.bucket ? 1u : 0u) << "bucket " << i;
    }
}

TEST(exchangeTally, countsEachOutcomeAndAddsTheDurationsUp) {
    exchangeTally tally;
    tally.record(stats::exchangeOutcome::ok, 20ms);
    tally.record(stats::exchangeOutcome::transport, 10s + 500ms);
    tally.record(stats::exchangeOutcome::ok, 30ms);
    tally.record(stats::exchangeOutcome::reportedFailure, 1ms);
    auto t = tally.sum();
    // Slots follow the enumerators' numeric values: two ok in slot 0, one transport in slot 2, one
    // reportedFailure in slot 4.
    EXPECT_EQ(t.outcomes, (std::array<std::uint64_t, 5>{2, 0, 1, 0, 1}));
    // 20 + 10500 + 30 + 1 ms make 10551 ms, reported in seconds.
    EXPECT_DOUBLE_EQ(t.seconds, 10.551);
    const char* labels[] = {"ok", "bad_status", "transport", "body", "reported_failure"};
    // Reordering the enumerators without their labels fails here.
    for (std::size_t i = 0; i < exchangeTally::kOutcomes; ++i)
        EXPECT_EQ(exchangeTally::outcomeLabel(static_cast<stats::exchangeOutcome>(i)), labels[i]);
}

}  // namespace
}  // namespace qstats::metrics
