// The service's two request handlers: liveness and statistics.
#pragma once

#include "httpd/reply.hpp"
#include "httpd/router.hpp"
#include "stats/stats.hpp"

namespace qstats::front {

// "/health": status 200, "Content-Type: application/json", the 15 bytes {"status":"ok"}.
// Touches no shared state; any thread.
void handleHealth(httpd::replyWriter& w, const httpd::requestView& r);

// "/api/stats": the current snapshot as JSON plus a line feed, with
// "Access-Control-Allow-Origin: *" and "Cache-Control: public, max-age=N", N the whole
// seconds it stays fresh (rounded down); or, when getStats fails, status 500 with
// "Cache-Control: no-store" and the plain-text body {"error":<quoted message>} and a line
// feed, and during a back-off with "Retry-After" and the whole seconds it has left (rounded
// up). A fresh snapshot, and a back-off in force, are answered right here, through `mine`, the
// calling I/O thread's copy of them (server::tryFreshStats, server::tryBackOff); a request
// that has to wait for a refresh is parked on its I/O thread (server::awaitStats) and
// answered there once the refresh has ended, so that the I/O thread never blocks. A parked request
// whose client resets its connection is taken out of the queue; one whose client ends its sending
// side makes no exchange of its own (server::waiveExchange). Any I/O thread, each with its own
// `mine`.
void handleStats(stats::server& s, stats::freshCopy& mine, httpd::replyWriter& w,
                 const httpd::requestView& r);

// The "/api/stats" handler of one I/O thread: handleStats with the thread's own copy of the
// fresh snapshot. Made for each thread by the route's factory
// (httpd::routeTable::handleEachThread); called by that thread only.
class threadStatsHandler {
public:
    explicit threadStatsHandler(stats::server& s) : s_(&s) {}
    void operator()(httpd::replyWriter& w, const httpd::requestView& r) {
        handleStats(*s_, mine_, w, r);
    }

private:
    stats::server* s_;
    stats::freshCopy mine_;
};

}  // namespace qstats::front
