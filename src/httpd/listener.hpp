// The listening side of the HTTP server: the sockets, the I/O threads, the descriptor budget.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "http/listen_address.hpp"
#include "httpd/router.hpp"
#include "httpd/traffic_observer.hpp"

namespace qstats::httpd {

// A socket bound at start-up, the router that serves it, and what is told of its traffic
// (null: nobody); both must outlive the serving.
struct extraListener {
    http::boundListener socket;
    const routeTable* router;
    trafficObserver* observer = nullptr;
};

// Listens on `host` (in numeric form, as http::lookupListenHost gives it; empty: every local
// IPv4 and IPv6 address) at `port` (a number or a service name) and serves `router` on one I/O
// thread per CPU that the process may run on, no more than its cgroup's CPU quota allows and
// than take an eighth of the open-file limit, each with its own listening socket
// (SO_REUSEPORT) and event loop (ioThread); with a thread for each CPU of the affinity mask
// and no quota, each thread is pinned to a CPU of its own. Each of `extra` is accepted on the
// first I/O thread and served there, by its own router, with the same connections and accept
// retries. Tells `observer` (null: nobody; else it must outlive the serving) of the main
// port's accepts, accept failures, requests and closes, and each extra listener's observer of
// its own.
// Does not return while serving; returns the error when listening fails or when
// accepting fails for a reason that is not temporary (out of descriptors, say, is
// temporary: it is logged and retried after a growing pause). Requests that wait then are
// not waited for. Call once per process.
base::fallible<void> listenAndServe(std::string_view host, std::string_view port,
                                    const routeTable& router, trafficObserver* observer,
                                    std::vector<extraListener> extra = {});

}  // namespace qstats::httpd
