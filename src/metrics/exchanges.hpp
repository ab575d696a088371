// Counts of the upstream exchanges by outcome, and a histogram of how long they took.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "stats/stats.hpp"

namespace qstats::metrics {

// What the statistics source reports of its exchanges (serverOptions::onExchange). One
// exchange runs at a time, so there is one writer at a time; scrapes read beside it without
// a lock, and may see an exchange in some of the figures before the others. Any thread.
class exchangeTally {
public:
    // The upper bounds of the duration buckets, in seconds: 5 ms to 10 s (the time limit).
    static constexpr std::array<double, 11> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                       0.5,   1,    2.5,   5,    10};
    static constexpr std::size_t kOutcomes = 5;

    void record(stats::exchangeOutcome outcome, std::chrono::nanoseconds took);

    struct totals {
        std::array<std::uint64_t, kOutcomes> outcomes{};  // by stats::exchangeOutcome
        // Each bucket alone (not cumulative); the last holds what took longer than 10 s.
        std::array<std::uint64_t, kBounds.size() + 1> buckets{};
        double seconds = 0;  // all exchanges together
    };
    totals sum() const;

    // The label value of an outcome: "ok", "bad_status", "transport", "body",
    // "reported_failure".
    static std::string_view outcomeLabel(stats::exchangeOutcome outcome);

private:
    std::array<std::atomic<std::uint64_t>, kOutcomes> outcomes_{};
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
    std::atomic<std::uint64_t> nanoseconds_{0};
};

}  // namespace qstats::metrics
