// How many arenas glibc's allocator gives the service's threads.
#pragma once

namespace qstats::base {

// The arenas the service's threads share. glibc gives each thread that allocates an arena of
// its own, up to eight per CPU, and reserves 64 MiB of address space for each: under an
// address-space cap (RLIMIT_AS: `ulimit -v`, `prlimit --as`) malloc then fails long before
// memory is used up. Under 256 MiB, 10,000 statistics requests at once on four I/O threads:
// with an arena per thread 4,840 to 5,002 were answered in 5 runs and the rest closed for a
// failed allocation, with two arenas all 10,000 (the load test addressSpace.*). A request
// allocates little, and that from its thread's cache (glibc's tcache) before any arena's
// lock: with wrk at 256 connections the CPU time per request was the same within the noise
// of a shared machine (6.2-7.1 us with two arenas, 5.9-7.1 us with one per thread, 3 rounds
// of /api/stats and /health).
inline constexpr int kMallocArenas = 2;

// Caps glibc's arenas at kMallocArenas, unless MALLOC_ARENA_MAX (or glibc.malloc.arena_max in
// GLIBC_TUNABLES) says how many. Call at start, before any thread is made.
void limitMallocArenas();

}  // namespace qstats::base
