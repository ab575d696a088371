// The traffic tally: counts from every thread by route and code, and sums taken beside them.
#include "metrics/traffic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qstats::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;

TEST(trafficTally, sumsWhatEveryThreadCountedByRouteAndCode) {
    trafficTally tally({"/health", "/api/stats"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&tally] {
            for (int i = 0; i < 3; ++i) tally.connectionAccepted();
            tally.connectionClosed();
            tally.acceptFailed();
            tally.answered(0, 200);
            tally.answered(1, 500);
            tally.answered(1, 200);
            tally.answered(1, 200);
            tally.answered(httpd::kRedirectAnswer, 301);
            tally.answered(httpd::kNotFoundAnswer, 404);
        });
    }
    for (auto& t : threads) t.join();
    auto totals = tally.sum();
    EXPECT_EQ(totals.accepted, 12u);
    EXPECT_EQ(totals.acceptErrors, 4u);
    EXPECT_EQ(totals.open, 8u);
    EXPECT_THAT(totals.requests,
                ElementsAre(FieldsAre("/health", 200, 4u), FieldsAre("/api/stats", 200, 8u),
                            FieldsAre("/api/stats", 500, 4u), FieldsAre("redirect", 301, 4u),
                            FieldsAre("not_found", 404, 4u)));
}

TEST(trafficTally, codesTheRoutesDoNotAnswerCountAsOther) {
    trafficTally tally({"/r"});
    for (int code : {204, 200, 418, 500, 0, 599, 200}) tally.answered(0, code);  // 0: no status
    tally.answered(httpd::kRedirectAnswer, 308);
    EXPECT_THAT(tally.sum().requests,
                ElementsAre(FieldsAre("/r", 200, 2u), FieldsAre("/r", 500, 1u),
                            FieldsAre("/r", trafficTally::kOtherCode, 4u),
                            FieldsAre("redirect", trafficTally::kOtherCode, 1u)));
}

TEST(trafficTally, twoTalliesOnOneThreadKeepTheirOwnCounts) {
    trafficTally first({"/a"}), second({"/a"});
    first.answered(0, 200);
    second.answered(0, 200);
    second.answered(0, 200);
    first.answered(0, 200);
    first.answered(0, 200);
    EXPECT_THAT(first.sum().requests, ElementsAre(FieldsAre("/a", 200, 3u)));
    EXPECT_THAT(second.sum().requests, ElementsAre(FieldsAre("/a", 200, 2u)));
}

// What ThreadSanitizer checks: sums taken while the threads count.
TEST(trafficTally, sumsTakenWhileThreadsCountNeverGoBackwards) {
    trafficTally tally({"/health"});
    constexpr int kThreads = 4, kConnections = 50000;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kConnections; ++i) {
                tally.connectionAccepted();
                tally.answered(0, 200);
                tally.connectionClosed();
            }
            ++done;
        });
    }
    std::uint64_t lastAnswered = 0, lastAccepted = 0;
    for (int sums = 0; done < kThreads || sums == 0; ++sums) {
        auto totals = tally.sum();
        std::uint64_t answered = totals.requests.empty() ? 0 : totals.requests.front().count;
        EXPECT_GE(answered, lastAnswered);
        EXPECT_GE(totals.accepted, lastAccepted);
        lastAnswered = answered;
        lastAccepted = totals.accepted;
    }
    for (auto& t : threads) t.join();
    auto totals = tally.sum();
    EXPECT_EQ(totals.accepted, std::uint64_t{kThreads} * kConnections);
    EXPECT_EQ(totals.open, 0u);
    EXPECT_THAT(totals.requests, ElementsAre(FieldsAre("/health", 200, totals.accepted)));
}

}  // namespace
}  // namespace qstats::metrics
