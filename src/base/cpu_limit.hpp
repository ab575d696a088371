// The CPUs this process may use (its affinity mask, its cgroup's CPU quota) and the thread
// plan they make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace qstats::base {

// The CPU quota of this process's cgroup in whole CPUs: quota / period rounded up, at least
// 1, the smallest among the cgroup and its ancestors up to the root of the cgroup mount, as
// container runtimes set it (a Kubernetes CPU limit, `docker run --cpus`). Found as
// container-aware runtimes find it, with every path below `root` (the file system root: "/"
// but in tests): the cgroup from proc/self/cgroup, its mount from proc/self/mountinfo, then
// cpu.max (cgroup v2) or cpu.cfs_quota_us and cpu.cfs_period_us (v1; the hierarchy holding
// the cpu controller wins where a v2 hierarchy exists beside it). Nothing when no level sets
// a quota ("max", -1), and when the files are missing or not understood: then the process
// has no quota that it can know of. Any thread.
std::optional<unsigned> cgroupCpuQuota(const std::filesystem::path& root);

// The CPUs of this thread's affinity mask in ascending order; empty when the mask cannot be
// read (more CPUs than a cpu_set_t holds). Any thread.
std::vector<int> affinityCpus();

// How many threads to run, and where.
struct threadPlan {
    unsigned count = 1;
    // The CPU of each thread, one each, when the mask gives each a CPU of its own, no quota
    // shares time out among them and no descriptor budget left CPUs without a thread; empty
    // otherwise (the scheduler places them).
    std::vector<int> cpus;
};

// The descriptors that the threads take: the open-file limit (openFileLimit()) and what each
// thread opens before it serves anything.
struct descriptorBudget {
    std::uint64_t limit = 0;
    unsigned perThread = 1;
};

// The thread plan for the CPUs of `mask` (affinityCpus(); when empty, the CPUs the system
// reports, unpinned) under `quota` (cgroupCpuQuota()): one thread per CPU of the mask, no
// more than the quota allows, and no more than take an eighth of the `descriptors` limit.
// Cannot fail; at least one thread, even where that one takes more. Any thread.
threadPlan planThreads(const std::vector<int>& mask, std::optional<unsigned> quota,
                       std::optional<descriptorBudget> descriptors = std::nullopt);

// Binds the calling thread to `cpu`. False when the system refuses (the CPU is not in the
// process's mask any more, say); the thread then runs where it did.
bool pinThisThread(int cpu);

}  // namespace qstats::base
