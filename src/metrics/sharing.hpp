// Counts of the calls that refreshes made to the snapshots the replicas share, by step and outcome.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "metrics/exposition.hpp"
#include "stats/shared_snapshot.hpp"

namespace qstats::metrics {

// What the shared snapshot store reports of its calls (shareSettings::onStep). One refresh
// runs at a time, so there is one writer at a time; scrapes read beside it without a lock.
// Any thread.
class shareTally {
public:
    void record(stats::shareStep step, stats::shareOutcome outcome);

    // Writes quorbex_stats_snapshot_sharing_calls_total, every step with each outcome it can
    // have (0 until it happens), and quorbex_stats_snapshot_sharing_up (`sharing`: 1 or 0).
    void write(exposition& out, bool sharing) const;

private:
    std::array<std::array<std::atomic<std::uint64_t>, stats::kShareOutcomes>, stats::kShareSteps>
        counts_{};
};

}  // namespace qstats::metrics
