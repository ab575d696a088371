// The service's two request handlers: liveness and statistics.
#include "endpoints.hpp"

#include "base/quote.hpp"

namespace qstats {

namespace {

const http::fixedHead& healthHead() {
    static const http::fixedHead head(200, {{"Content-Type", "application/json"}});
    return head;
}

const http::fixedHead& statsHead() {
    static const http::fixedHead head(
        200, {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}});
    return head;
}

// The reply for one outcome of getStats.
void writeStatsReply(http::replyWriter& w, base::fallible<snapshotPtr> outcome) {
    if (!outcome) {
        std::string body = R"({"error":)";
        base::appendQuoted(body, outcome.error().message);
        body.push_back('}');
        return http::replyError(w, 500, body);
    }
    // The body was written when the snapshot was fetched. The writer keeps the snapshot
    // (moved in: one count on its shared reference, not two) for as long as it sends it; the
    // view is taken first, since the move may happen before the other argument is read.
    const std::string_view body = (*outcome)->body;
    w.writeFixed(statsHead(), body, std::move(*outcome));
}

}  // namespace

void handleHealth(http::replyWriter& w, const http::requestView&) {
    w.writeFixed(healthHead(), R"({"status":"ok"})");
}

void handleStats(server& s, http::replyWriter& w, const http::requestView&) {
    if (const snapshotPtr* fresh = s.tryFreshStats()) {
        // The thread's copy outlives this reply, which is serialised before this thread
        // handles another request: the body needs no owner.
        return w.writeFixed(statsHead(), (*fresh)->body);
    }
    // The ticket goes with the job, once it has written the reply (or if it never runs).
    w.offload([&s, ticket = s.awaitOutcome()](http::replyWriter& w) {
        writeStatsReply(w, s.getStats());
    });
}

}  // namespace qstats
