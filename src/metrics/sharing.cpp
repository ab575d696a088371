// Counts of the calls that refreshes made to the snapshots the replicas share, by step and outcome.
#include "metrics/sharing.hpp"

#include <vector>

namespace qstats::metrics {

namespace {

using stats::shareOutcome;
using stats::shareStep;

// One step's row in a scrape. `outcomes` decides which series are written, not which are counted:
// record() takes any pair, but one missing from this list never shows. An outcome that a step
// newly gains must therefore be added to its list.
struct stepLabels {
    shareStep step;
    std::string_view name;
    std::vector<shareOutcome> outcomes;
};

// The outcomes each step can end with, in the order a scrape shows them.
const stepLabels kStepLabels[] = {
    {shareStep::read,
     "read",
     {shareOutcome::hit, shareOutcome::backOff, shareOutcome::miss, shareOutcome::invalid,
      shareOutcome::unavailable, shareOutcome::refused}},
    {shareStep::lock,
     "lock",
     {shareOutcome::won, shareOutcome::lost, shareOutcome::snapshot, shareOutcome::backOff,
      shareOutcome::unavailable, shareOutcome::refused}},
    {shareStep::wait,
     "wait",
     {shareOutcome::snapshot, shareOutcome::backOff, shareOutcome::released, shareOutcome::timeout,
      shareOutcome::invalid, shareOutcome::unavailable, shareOutcome::refused}},
    {shareStep::write,
     "write",
     {shareOutcome::ok, shareOutcome::unavailable, shareOutcome::refused}},
    {shareStep::release,
     "release",
     {shareOutcome::ok, shareOutcome::unavailable, shareOutcome::refused}},
};

// Each step is shown: one added to shareStep and here, but not counted in kShareSteps, would
// have its counts written past the table's end.
static_assert(std::size(kStepLabels) == stats::kShareSteps);

// These texts become label values, so changing one starts a new series and leaves queries on the
// old one without data. An enumerator added without a case here would be shown as "unknown".
std::string_view outcomeLabel(shareOutcome outcome) {
    switch (outcome) {
        case shareOutcome::hit:
            return "hit";
        case shareOutcome::miss:
            return "miss";
        case shareOutcome::invalid:
            return "invalid";
        case shareOutcome::won:
            return "won";
        case shareOutcome::lost:
            return "lost";
        case shareOutcome::snapshot:
            return "snapshot";
        case shareOutcome::backOff:
            return "back_off";
        case shareOutcome::released:
            return "released";
        case shareOutcome::timeout:
            return "timeout";
        case shareOutcome::ok:
            return "ok";
        case shareOutcome::unavailable:
            return "unavailable";
        case shareOutcome::refused:
            return "refused";
    }
    return "unknown";
}

}  // namespace

// The enum values are the table's indexes and are not checked, so `step` must lie below
// kShareSteps and `outcome` below kShareOutcomes. Relaxed order is enough: each counter stands
// alone and no other data is read on the strength of it.
void shareTally::record(shareStep step, shareOutcome outcome) {
    counts_[static_cast<std::size_t>(step)][static_cast<std::size_t>(outcome)].fetch_add(
        1, std::memory_order_relaxed);
}

// `sharing` is asked of the store by the caller, so this object holds nothing but counts and needs
// no pointer to the store.
void shareTally::write(exposition& out, bool sharing) const {
    metricFamily calls =
        out.family("quorbex_stats_snapshot_sharing_calls_total", metricKind::counter,
                   "Calls that refreshes made to the snapshots the replicas share in Redis, by "
                   "step (read, lock, wait, write, release) and how each ended.");
    // The cells are loaded one after another, not as a snapshot: a call recorded during the loop
    // shows if its cell is still to come and otherwise waits for the next scrape.
    for (const stepLabels& s : kStepLabels) {
        for (shareOutcome o : s.outcomes) {
            // The cell is found by the enum values, not by the position in kStepLabels, so
            // reordering that table changes only the order of the lines.
            std::uint64_t n =
                counts_[static_cast<std::size_t>(s.step)][static_cast<std::size_t>(o)].load(
                    std::memory_order_relaxed);
            calls.sample({{"step", s.name}, {"outcome", outcomeLabel(o)}}, n);
        }
    }
    // The branches are unsigned because braces refuse a narrowing conversion: an int not known at
    // compile time would not compile here. The named type also selects the integer overload of
    // sample().
    out.family("quorbex_stats_snapshot_sharing_up", metricKind::gauge,
               "1 while snapshots are shared through Redis, 0 from trouble with it until a "
               "refresh gets through without.")
        .sample({}, std::uint64_t{sharing ? 1u : 0u});
}

}  // namespace qstats::metrics
