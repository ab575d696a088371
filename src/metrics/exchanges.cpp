// Counts of the upstream exchanges by outcome, and a histogram of how long they took.
#include "metrics/exchanges.hpp"

#include <algorithm>

namespace qstats::metrics {

namespace {

// The bounds in whole nanoseconds, so that a duration falls in its bucket exactly.
constexpr auto kBoundsNs = [] {
    // The bounds are seconds. The cast truncates, so 0.5 is added to round to the nearest
    // nanosecond; otherwise a product a hair below a whole number would lose one.
    std::array<std::int64_t, exchangeTally::kBounds.size()> ns{};
    for (std::size_t i = 0; i < ns.size(); ++i)
        ns[i] = static_cast<std::int64_t>(exchangeTally::kBounds[i] * 1e9 + 0.5);
    return ns;
}();

}  // namespace

// The three adds are atomic one by one but not as a group, and relaxed order suffices because no
// other data is published through them.
void exchangeTally::record(stats::exchangeOutcome outcome, std::chrono::nanoseconds took) {
    // A negative duration counts as zero; cast to unsigned below, it would add a huge number to
    // the sum.
    std::int64_t ns = std::max<std::int64_t>(0, took.count());
    outcomes_[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    // Finds the first bound not below ns, so upper bounds are inclusive. With bounds 100 and 200,
    // 100 goes to bucket 0, 101 to bucket 1 and 201 to bucket 2, the one past the last bound.
    std::size_t bucket =
        std::lower_bound(kBoundsNs.begin(), kBoundsNs.end(), ns) - kBoundsNs.begin();
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    nanoseconds_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

// Reads each counter separately, so a record() running meanwhile may show in one total and not yet
// in another. The buckets are separate counts, not cumulative ones.
exchangeTally::totals exchangeTally::sum() const {
    totals t;
    for (std::size_t i = 0; i < kOutcomes; ++i)
        t.outcomes[i] = outcomes_[i].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < buckets_.size(); ++i)
        t.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    // The sum is kept in whole nanoseconds, so adding loses nothing; only this conversion rounds.
    t.seconds = static_cast<double>(nanoseconds_.load(std::memory_order_relaxed)) / 1e9;
    return t;
}

std::string_view exchangeTally::outcomeLabel(stats::exchangeOutcome outcome) {
    switch (outcome) {
        case stats::exchangeOutcome::ok:
            return "ok";
        case stats::exchangeOutcome::badStatus:
            return "bad_status";
        case stats::exchangeOutcome::transport:
            return "transport";
        case stats::exchangeOutcome::body:
            return "body";
        case stats::exchangeOutcome::reportedFailure:
            return "reported_failure";
    }
    // Reached only by a value outside the cases above.
    return "unknown";
}

}  // namespace qstats::metrics
