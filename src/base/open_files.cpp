// The process's limit on open file descriptors (RLIMIT_NOFILE): raising it and reading it.
#include "base/open_files.hpp"

namespace qstats::base {

std::optional<rlim_t> raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur < limit.rlim_max) {
        // Refused only by a security module, or where nr_open was lowered below the hard
        // limit after it was set; either way nothing has changed.
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

std::optional<rlim_t> openFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    return limit.rlim_cur;
}

}  // namespace qstats::base
