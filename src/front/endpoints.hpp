// The service's two request handlers: liveness and statistics.
#pragma once

#include "http/reply.hpp"
#include "http/router.hpp"
#include "stats/stats.hpp"

namespace qstats::front {

// "/health": status 200, "Content-Type: application/json", the 15 bytes {"status":"ok"}.
// Touches no shared state; any thread.
void handleHealth(http::replyWriter& w, const http::requestView& r);

// "/api/stats": the current snapshot as JSON plus a line feed, with
// "Access-Control-Allow-Origin: *"; or, when getStats fails, status 500 with the
// plain-text body {"error":<quoted message>} and a line feed. A fresh snapshot is
// answered right here; a request that has to wait for a refresh is parked on its I/O
// thread (server::awaitStats) and answered there once the refresh has ended, so that the
// I/O thread never blocks. Any I/O thread.
void handleStats(stats::server& s, http::replyWriter& w, const http::requestView& r);

}  // namespace qstats::front
