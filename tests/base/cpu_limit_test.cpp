// The cgroup CPU quota read from a cgroup tree laid out in a temporary directory, and the
// thread plan that it makes with the affinity mask and the open-file limit.
#include "base/cpu_limit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace qstats::base {
namespace {

using qstats::testing::tempDir;

// The process's own mounts that every case has, whatever its cgroups.
const std::string kRootMount = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

// A mountinfo line for a cgroup2 mount. `root` is the directory of the hierarchy that is mounted
// and `point` is where it appears, so a cgroup's path has to be taken relative to `root` before it
// is looked up below `point`.
std::string v2Mount(const std::string& root = "/", const std::string& point = "/sys/fs/cgroup") {
    return "30 22 0:26 " + root + " " + point +
           " rw,nosuid,nodev,noexec shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
}

// The same for a v1 hierarchy, whose controllers stand in the super options at the end of the
// line. The mount point's name is set apart from them, so a case can give the two independently.
std::string v1Mount(const std::string& root, const std::string& point,
                    const std::string& controllers) {
    return "33 32 0:30 " + root + " " + point + " rw,relatime shared:9 - cgroup cgroup rw," +
           controllers + "\n";
}

// Files below the root, by path.
using tree = std::map<std::string, std::string>;

// The paths must be relative, because `root / path` would drop `root` for an absolute one and
// write to the real system.
void layOut(const std::filesystem::path& root, const tree& files) {
    for (const auto& [path, text] : files) {
        const std::filesystem::path file = root / path;
        // An ofstream creates no directories. For a file at the top, such as "cpu.max", the parent
        // is the root itself, and nothing is left to create.
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on file before
        // anything reads it.
        std::ofstream(file) << text;
    }
}

TEST(cgroupCpuQuota, isTheSmallestQuotaUpToTheMountRootAndCapsTheThreads) {
    // Four CPUs with gaps in their numbers, so a plan that pinned to 0 to 3 instead of the mask's
    // own CPUs would fail.
    const std::vector<int> mask = {2, 3, 5, 7};
    struct testCase {
        const char* name;
        tree files;
        std::optional<unsigned> quota;
        unsigned threads;  // with `mask`; pinned exactly when there is no quota
    };
    // A quota is runtime over period, rounded up: 250000 / 100000 is 2.5, so 3. In the case where
    // the smallest wins, the levels give 3, 5 and 100000 / 50000 = 2, so the period must be read
    // at each level. The quota at the top of the range is the largest signed 64-bit number, which
    // adding to before the division would overflow. In the nested v1 case the cpuacct mount comes
    // first and has no quota files, so matching "cpu" as a mere prefix would miss the limit of 3.
    const testCase cases[] = {
        {"v2, no limit",
         {{"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", kRootMount + v2Mount()},
          {"sys/fs/cgroup/cpu.max", "max 100000\n"}},
         std::nullopt,
         4},
        {"v2, one and a half CPUs, rounded up",
         {{"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", kRootMount + v2Mount()},
          {"sys/fs/cgroup/cpu.max", "150000 100000\n"}},
         2,
         2},
        {"v2, a fifth of a CPU is still one",
         {{"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", kRootMount + v2Mount()},
          {"sys/fs/cgroup/cpu.max", "20000 100000\n"}},
         1,
         1},
        {"v2, a quota above the mask",
         {{"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", kRootMount + v2Mount()},
          {"sys/fs/cgroup/cpu.max", "1600000 100000\n"}},
         16,
         4},
        {"v2, a quota at the top of the range, capped at the largest count",
         {{"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", kRootMount + v2Mount()},
          {"sys/fs/cgroup/cpu.max", "9223372036854775807 100000\n"}},
         std::numeric_limits<unsigned>::max(),
         4},
        {"v2, nested: the pod's limit over the container's none",
         {{"proc/self/cgroup", "0::/kubepods/pod1/ctr\n"},
          {"proc/self/mountinfo", kRootMount + v2Mount()},
          {"sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/kubepods/pod1/cpu.max", "250000 100000\n"},
          {"sys/fs/cgroup/kubepods/cpu.max", "max 100000\n"}},
         3,
         3},
        {"v2, nested: the smallest wins, wherever it is",
         {{"proc/self/cgroup", "0::/a/b\n"},
          {"proc/self/mountinfo", kRootMount + v2Mount()},
          {"sys/fs/cgroup/a/b/cpu.max", "300000 100000\n"},
          {"sys/fs/cgroup/a/cpu.max", "500000 100000\n"},
          {"sys/fs/cgroup/cpu.max", "100000 50000\n"}},
         2,
         2},
        {"v2, a limit above the mount's root is not ours to see",
         {{"proc/self/cgroup", "0::/outer/ctr\n"},
          {"proc/self/mountinfo", kRootMount + v2Mount("/outer")},
          {"sys/fs/cgroup/ctr/cpu.max", "max 100000\n"},
          {"cpu.max", "100000 100000\n"}},
         std::nullopt,
         4},
        {"v1, a container's own mount",
         {{"proc/self/cgroup", "5:cpu,cpuacct:/docker/abc\n4:memory:/docker/abc\n"},
          {"proc/self/mountinfo",
           kRootMount + v1Mount("/docker/abc", "/sys/fs/cgroup/cpu,cpuacct", "cpu,cpuacct") +
               v1Mount("/docker/abc", "/sys/fs/cgroup/memory", "memory")},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "50000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         1,
         1},
        {"v1, nested below the host's mount",
         {{"proc/self/cgroup", "3:cpu:/kubepods/pod1/ctr\n"},
          {"proc/self/mountinfo", kRootMount + v1Mount("/", "/sys/fs/cgroup/cpuacct", "cpuacct") +
                                      v1Mount("/", "/sys/fs/cgroup/cpu", "cpu")},
          {"sys/fs/cgroup/cpu/kubepods/pod1/ctr/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu/kubepods/pod1/ctr/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_quota_us", "300000\n"},
          {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_period_us", "100000\n"}},
         3,
         3},
        {"v1, no limit",
         {{"proc/self/cgroup", "3:cpu:/\n"},
          {"proc/self/mountinfo", kRootMount + v1Mount("/", "/sys/fs/cgroup/cpu", "cpu")},
          {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         std::nullopt,
         4},
        {"hybrid: the v1 hierarchy with the cpu controller is the one that counts",
         {{"proc/self/cgroup", "1:cpu:/\n0::/\n"},
          {"proc/self/mountinfo", kRootMount + v1Mount("/", "/sys/fs/cgroup/cpu", "cpu") +
                                      v2Mount("/", "/sys/fs/cgroup/unified")},
          {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/unified/cpu.max", "100000 100000\n"}},
         2,
         2},
        {"a blank in the mount point, written as \\040",
         {{"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", kRootMount + v2Mount("/", "/cg\\040roups")},
          {"cg roups/cpu.max", "200000 100000\n"}},
         2,
         2},
        {"no cgroup files at all", {}, std::nullopt, 4},
        {"a cgroup without a mount",
         {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kRootMount}},
         std::nullopt,
         4},
        {"a quota not understood",
         {{"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", kRootMount + v2Mount()},
          {"sys/fs/cgroup/cpu.max", "lots 100000\n"}},
         std::nullopt,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew inside the loop: a file left from an earlier case could give a quota to the
        // case that has no cgroup files.
        tempDir root;
        layOut(root.path(), c.files);
        // The mount points in the files are absolute, yet they must be looked up below this root;
        // otherwise the test machine's own cgroups would decide the result.
        const std::optional<unsigned> quota = cgroupCpuQuota(root.path());
        EXPECT_EQ(quota, c.quota);
        const threadPlan plan = planThreads(mask, quota);
        EXPECT_EQ(plan.count, c.threads);
        // Any quota leaves the threads unpinned, even one of 16 that does not lower the count
        // below the mask's four CPUs.
        EXPECT_EQ(plan.cpus, quota ? std::vector<int>{} : mask);
    }
}

TEST(planThreads, withoutAMaskTakesTheSystemsCountUnpinned) {
    // hardware_concurrency() may return 0 when the count is not known, and the plan must still
    // have one thread.
    const unsigned system = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(planThreads({}, std::nullopt).count, system);
    EXPECT_TRUE(planThreads({}, std::nullopt).cpus.empty());
    // A quota of 1 gives the same answer on every machine, since the system's count is at least 1
    // here.
    EXPECT_EQ(planThreads({}, 1).count, 1u);
}

// The expected count is the descriptors over 8, then over the 5 that a thread takes, both rounded
// down, but at least 1 and at most what mask and quota allow. With 1,024 that is 128 / 5 = 25;
// with 599 it is 74 / 5 = 14, one short of the 15 CPUs; with 16 it is 2 / 5 = 0, raised to 1.
TEST(planThreads, takesNoMoreThanAnEighthOfTheDescriptors) {
    std::vector<int> fifteen(15);
    std::ranges::generate(fifteen, [cpu = 0]() mutable { return cpu++; });
    std::vector<int> many(128);
    std::ranges::generate(many, [cpu = 0]() mutable { return cpu++; });
    // All 64 bits set: even an eighth of it, shared out by fives, is far above 128 threads.
    constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};
    struct testCase {
        std::string name;
        // A reference, so the vectors above must outlive the cases.
        const std::vector<int>& mask;
        std::optional<unsigned> quota;
        descriptorBudget descriptors;
        unsigned threads;
        // True only where neither the quota nor the descriptors lower the count: with 14 threads
        // for 15 CPUs the plan must name no CPU at all.
        bool pinned;
    };
    const testCase cases[] = {
        // 64 / 8 = 8 descriptors: one thread of 5, where 15 took 75 and left none.
        {"64 descriptors, 15 CPUs", fifteen, std::nullopt, {64, 5}, 1, false},
        {"fewer than one thread takes", fifteen, std::nullopt, {16, 5}, 1, false},
        {"no descriptors known to be free", fifteen, std::nullopt, {0, 5}, 1, false},
        {"1,024 descriptors, 128 CPUs", many, std::nullopt, {1024, 5}, 25, false},
        {"just enough for each CPU", fifteen, std::nullopt, {15 * 5 * 8, 5}, 15, true},
        {"one short of that", fifteen, std::nullopt, {15 * 5 * 8 - 1, 5}, 14, false},
        {"no limit", many, std::nullopt, {kUnlimited, 5}, 128, true},
        {"a quota below the budget", fifteen, 2, {1024, 5}, 2, false},
        {"a budget below the quota", fifteen, 12, {128, 5}, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const threadPlan plan = planThreads(c.mask, c.quota, c.descriptors);
        EXPECT_EQ(plan.count, c.threads);
        EXPECT_EQ(plan.cpus, c.pinned ? c.mask : std::vector<int>{});
    }
}

TEST(affinityCpus, areTheCpusThisThreadMayRunOnAndOneCanBePinnedTo) {
    const std::vector<int> cpus = affinityCpus();
    // Ends the test here when the list is empty, since back() below needs an element.
    ASSERT_FALSE(cpus.empty());
    EXPECT_TRUE(std::ranges::is_sorted(cpus));
    // Pinning changes the calling thread alone, so it is tried on a thread of its own and the
    // test's thread keeps its full mask. The join lets the lambda use `cpus` by reference and must
    // come before the temporary thread object is destroyed, which would otherwise end the process.
    std::thread([&] {
        // The CPU comes from the thread's own mask, which a new thread inherits. A failed ASSERT
        // returns from the lambda only, so the check after the join still runs.
        ASSERT_TRUE(pinThisThread(cpus.back()));
        EXPECT_EQ(affinityCpus(), std::vector<int>{cpus.back()});
    }).join();
    EXPECT_EQ(affinityCpus(), cpus);  // the other thread's pin is its own
}

}  // namespace
}  // namespace qstats::base
