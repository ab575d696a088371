// The figures of the running process that Prometheus client libraries export as standard.
#include "metrics/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/number.hpp"

namespace qstats::metrics {

namespace {

// A whole small file of /proc; nothing when it cannot be read.
std::optional<std::string> readSmallFile(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    // Reads until end of file, since a single read may return less than the whole. A failed read
    // discards what was gathered, so callers do not get part of a file.
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The fields of /proc/self/stat after the command name (which may hold blanks and
// parentheses, so it ends at the last ')'): field 3 of proc(5), the state, comes first.
std::vector<std::string_view> statFields(std::string_view text) {
    // The fields are views into `text`, so the caller must keep that string alive while it uses
    // them.
    std::vector<std::string_view> fields;
    std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return fields;
    std::string_view rest = text.substr(close + 1);
    while (!rest.empty()) {
        std::size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        // The last field may have no separator after it; `end` is then npos, substr takes the
        // rest, and the loop finishes.
        std::size_t end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return fields;
}

// Field N of proc(5) (counted from 1) among statFields().
std::optional<std::uint64_t> statField(const std::vector<std::string_view>& fields, std::size_t n) {
    // The lower limit is tested first because n - 3 is unsigned and would wrap for a smaller n.
    // Field 14, for example, is at index 11.
    if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
    return base::parseNumber<std::uint64_t>(fields[n - 3]);
}

std::optional<std::uint64_t> countOpenFds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    // Listing the directory takes a descriptor of its own, which shows up in the listing; it is
    // left out so that the measurement does not count itself.
    std::string own = std::to_string(::dirfd(dir));
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != ".." && name != own) ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace

// A figure whose source fails stays empty while the rest are still filled in.
processFigures readProcessFigures() {
    processFigures figures;
    if (auto stat = readSmallFile("/proc/self/stat")) {
        auto fields = statFields(*stat);
        auto utime = statField(fields, 14), stime = statField(fields, 15);
        long ticks = ::sysconf(_SC_CLK_TCK);
        // Both times are in clock ticks: 250 user and 50 system ticks at 100 a second make 3
        // seconds.
        if (utime && stime && ticks > 0)
            figures.cpuSeconds = static_cast<double>(*utime + *stime) / static_cast<double>(ticks);
        figures.virtualBytes = statField(fields, 23);
        long page = ::sysconf(_SC_PAGESIZE);
        // Field 24 counts pages, whereas field 23 above is already in bytes: 10 pages of 4096
        // bytes give 40960.
        if (auto pages = statField(fields, 24); pages && page > 0)
            figures.residentBytes = *pages * static_cast<std::uint64_t>(page);
    }
    figures.openFds = countOpenFds();
    rlimit limit{};
    // Takes the soft limit, the one the kernel enforces, not the hard limit up to which it may be
    // raised.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) figures.maxFds = limit.rlim_cur;
    return figures;
}

// Adds the process's start, counted in ticks since boot, to the boot time in Unix seconds. If any
// part cannot be read or parsed, the result is `fallback`.
double processStartTime(double fallback) {
    auto stat = readSmallFile("/proc/self/stat");
    auto system = readSmallFile("/proc/stat");
    long ticks = ::sysconf(_SC_CLK_TCK);
    if (!stat || !system || ticks <= 0) return fallback;
    auto started = statField(statFields(*stat), 22);  // ticks after boot
    // The leading line feed ties the match to the start of a line. The 7 added below is the length
    // of this search text, which leaves the view at the first digit.
    std::size_t at = system->find("\nbtime ");
    if (!started || at == std::string::npos) return fallback;
    std::string_view line = std::string_view(*system).substr(at + 7);
    auto boot = base::parseNumber<std::uint64_t>(line.substr(0, line.find('\n')));
    if (!boot) return fallback;
    // A boot time of 1000 and a start at 250 ticks, at 100 ticks a second, give 1002.5.
    return static_cast<double>(*boot) + static_cast<double>(*started) / static_cast<double>(ticks);
}

}  // namespace qstats::metrics
