// How many arenas glibc's allocator gives the service's threads.
#include "base/malloc_arenas.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace qstats::base {

void limitMallocArenas() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") ||
        (tunables &&
         std::string_view(tunables).find("glibc.malloc.arena_max") != std::string_view::npos))
        return;
    (void)::mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace qstats::base
