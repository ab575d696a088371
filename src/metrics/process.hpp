// The figures of the running process that Prometheus client libraries export as standard.
#pragma once

#include <cstdint>
#include <optional>

namespace qstats::metrics {

struct processFigures {
    // From /proc/self/stat; absent when it cannot be read.
    std::optional<double> cpuSeconds;  // user and system time
    std::optional<std::uint64_t> residentBytes;
    std::optional<std::uint64_t> virtualBytes;
    // Entries of /proc/self/fd (not counting the one that reads it), and the soft open-file
    // limit; each absent when it cannot be had.
    std::optional<std::uint64_t> openFds;
    std::optional<std::uint64_t> maxFds;
};

// Reads the figures now. A few small reads of /proc; never fails as a whole. Any thread.
processFigures readProcessFigures();

// When the process started, in seconds since the Unix epoch: from its start in
// /proc/self/stat and the boot time in /proc/stat, or `fallback` when either cannot be read
// (systemd's ProcSubset=pid hides /proc/stat). Any thread.
double processStartTime(double fallback);

}  // namespace qstats::metrics
