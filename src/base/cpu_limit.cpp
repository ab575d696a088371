// The CPUs this process may use (its affinity mask, its cgroup's CPU quota) and the thread
// plan they make.
#include "base/cpu_limit.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include "base/number.hpp"

namespace qstats::base {

namespace {

namespace fs = std::filesystem;

// Threads take at most one in this many descriptors of the limit. The rest are for what the
// threads serve: the clients' connections, the upstream's, the metrics listener. At a quarter
// each thread would have room for 15 clients, 3 for each descriptor it costs, and threads
// beyond what the traffic keeps busy buy nothing; an eighth leaves room for 35 each. With a
// limit of 1,024 (where the hard one is no higher) and 5 descriptors a thread that is 25
// threads and about 900 descriptors left, where a thread for each CPU of a 128-CPU host
// would leave a third.
constexpr std::uint64_t kThreadDescriptorShare = 8;

// The cgroup of this process in the hierarchy that holds the cpu controller.
struct cgroupPlace {
    bool v2 = false;
    std::string path;  // from the hierarchy's root, "/" or "/a/b"
};

// Where that hierarchy is mounted: `root` is the hierarchy's directory seen at `point`.
struct cgroupMount {
    std::string root;
    std::string point;
};

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool hasItem(std::string_view commaList, std::string_view item) {
    return std::ranges::count(split(commaList, ','), item) > 0;
}

std::optional<std::string> firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return line;
}

// proc/self/cgroup has one "id:controllers:path" line per hierarchy; v2's is "0::path". The
// cpu controller sits in one hierarchy only: a v1 one that lists it, else the v2 one.
std::optional<cgroupPlace> findPlace(const fs::path& root) {
    std::ifstream in(root / "proc/self/cgroup");
    std::optional<cgroupPlace> v2;
    for (std::string line; std::getline(in, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (hasItem(controllers, "cpu")) return cgroupPlace{false, path};
        if (line.starts_with("0::")) v2 = cgroupPlace{true, path};
    }
    return v2;
}

// mountinfo writes a blank, tab, line feed and backslash in a path as \040, \011, \012, \134.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned byte = 0;
        const char* digits = text.data() + i + 1;
        if (text[i] == '\\' && text.size() - i >= 4 &&
            std::from_chars(digits, digits + 3, byte, 8).ptr == digits + 3 && byte < 256) {
            out += static_cast<char>(byte);
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A mount line: "id parent major:minor root point options [optional...] - type source
// super-options". The first mount of the hierarchy whose root holds the cgroup.
std::optional<cgroupMount> findMount(const fs::path& root, const cgroupPlace& place) {
    std::ifstream in(root / "proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string_view> fields = split(line, ' ');
        auto dash = std::ranges::find(fields, std::string_view("-"));
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const std::string_view type = dash[1];
        const std::string_view options = dash[3];
        const bool fits =
            place.v2 ? type == "cgroup2" : type == "cgroup" && hasItem(options, "cpu");
        if (!fits) continue;
        cgroupMount mount{unescape(fields[3]), unescape(fields[4])};
        const bool holds = mount.root == "/" || place.path == mount.root ||
                           place.path.starts_with(mount.root + "/");
        if (holds) return mount;
    }
    return std::nullopt;
}

// The quota that the cgroup directory `dir` sets, in whole CPUs; nothing for none.
std::optional<unsigned> levelQuota(const fs::path& dir, bool v2) {
    std::optional<std::int64_t> quota, period;
    if (v2) {
        // "max 100000" or "150000 100000"
        std::optional<std::string> line = firstLine(dir / "cpu.max");
        if (!line) return std::nullopt;
        std::vector<std::string_view> parts = split(*line, ' ');
        if (parts.size() != 2) return std::nullopt;
        quota = parseNumber<std::int64_t>(parts[0]);
        period = parseNumber<std::int64_t>(parts[1]);
    } else {
        if (auto line = firstLine(dir / "cpu.cfs_quota_us"))
            quota = parseNumber<std::int64_t>(*line);
        if (auto line = firstLine(dir / "cpu.cfs_period_us"))
            period = parseNumber<std::int64_t>(*line);
    }
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    // Rounded up without forming quota + period, which overflows for a quota near INT64_MAX
    // (the kernel caps what it takes, but the files are read as they are).
    const std::int64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    return static_cast<unsigned>(
        std::clamp<std::int64_t>(cpus, 1, std::numeric_limits<unsigned>::max()));
}

}  // namespace

std::optional<unsigned> cgroupCpuQuota(const fs::path& root) {
    std::optional<cgroupPlace> place = findPlace(root);
    if (!place) return std::nullopt;
    std::optional<cgroupMount> mount = findMount(root, *place);
    if (!mount) return std::nullopt;

    // The cgroup's directory below the mount point, then each parent up to the mount point.
    std::string_view below =
        std::string_view(place->path).substr(mount->root == "/" ? 0 : mount->root.size());
    std::vector<std::string_view> levels;
    for (std::string_view part : split(below, '/')) {
        if (part == "." || part == "..") return std::nullopt;  // not under the mount
        if (!part.empty()) levels.push_back(part);
    }
    fs::path dir = root / fs::path(mount->point).relative_path();
    for (std::string_view level : levels) dir /= level;

    std::optional<unsigned> smallest;
    for (std::size_t depth = levels.size() + 1; depth-- > 0; dir = dir.parent_path()) {
        std::optional<unsigned> quota = levelQuota(dir, place->v2);
        if (quota && (!smallest || *quota < *smallest)) smallest = quota;
    }
    return smallest;
}

std::vector<int> affinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

threadPlan planThreads(const std::vector<int>& mask, std::optional<unsigned> quota,
                       std::optional<descriptorBudget> descriptors) {
    const unsigned cpus = mask.empty() ? std::max(1u, std::thread::hardware_concurrency())
                                       : static_cast<unsigned>(mask.size());
    threadPlan plan;
    plan.count = std::max(1u, quota ? std::min(cpus, *quota) : cpus);
    if (descriptors) {
        const std::uint64_t affordable =
            descriptors->limit / kThreadDescriptorShare / std::max(1u, descriptors->perThread);
        plan.count = static_cast<unsigned>(std::clamp<std::uint64_t>(affordable, 1, plan.count));
    }
    // Under a quota the threads share CPU time rather than CPUs; pinned, one that the
    // scheduler would move off a throttled or busy CPU could not go. Fewer threads than
    // CPUs are left unpinned for the same reason: each may then use any CPU of the mask.
    if (!quota && !mask.empty() && plan.count == mask.size()) plan.cpus = mask;
    return plan;
}

bool pinThisThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

}  // namespace qstats::base
