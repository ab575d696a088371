// The listening side of the HTTP server: the socket(s), the accept loops, the I/O threads.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "http/listen_address.hpp"
#include "http/router.hpp"

namespace qstats::http {

// Turns the port setting into a number: a decimal port or a service name that the
// system's service table resolves. Fails with a text naming the address and the cause.
Result<std::uint16_t> resolvePort(std::string_view port);

// The number of I/O threads: one per CPU that the process may run on, no more than its
// cgroup's CPU quota allows.
unsigned ioThreadCount();

// A socket bound at start-up and the router that serves it (which must outlive the serving).
struct extraListener {
    boundListener socket;
    const Router* router;
};

// Listens on ":<port>" (every local IPv4 and IPv6 address) and serves `router` on
// ioThreadCount() I/O threads, each with its own listening socket (SO_REUSEPORT) and event
// loop; without a quota, each thread is pinned to a CPU of the affinity mask of its own.
// Each of `extra` is accepted on the first I/O thread and served there, by its own router,
// with the same connections and accept retries. Tells the routers' observers
// (Router::setObserver) of accepts and accept failures.
// Does not return while serving; returns the error when listening fails or when
// accepting fails for a reason that is not temporary (out of descriptors, say, is
// temporary: it is logged and retried after a growing pause). Call once per process.
Result<void> listenAndServe(std::string_view port, const Router& router,
                            std::vector<extraListener> extra = {});

}  // namespace qstats::http
