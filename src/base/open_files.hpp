// The process's limit on open file descriptors (RLIMIT_NOFILE): raising it and reading it.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace qstats::base {

// Raises the soft open-file limit to the hard one, so that the service may use every
// descriptor that it is allowed (the soft limit is often 1,024 under a hard limit of a
// million or more). Returns the soft limit in force afterwards; nothing when it cannot be
// read. When the system refuses the change, the limit stays as it was. It changes the limit
// of the whole process, and children inherit it: call it at start-up, before anything counts
// on the limit. Any thread.
std::optional<rlim_t> raiseOpenFileLimit();

// The soft open-file limit in force (RLIM_INFINITY for none); nothing when it cannot be
// read. Any thread.
std::optional<rlim_t> openFileLimit();

}  // namespace qstats::base
