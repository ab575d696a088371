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

}  // namespace

void handleHealth(http::replyWriter& w, const http::requestView&) {
    w.writeFixed(healthHead(), R"({"status":"ok"})");
}

void writeStatsReply(http::replyWriter& w, base::fallible<statsPtr> outcome) {
    if (!outcome) {
        std::string body = R"({"error":)";
        base::appendQuoted(body, outcome.error().message);
        body.push_back('}');
        return http::replyError(w, 500, body);
    }
    // The snapshot's body was written when it was fetched; the writer keeps the snapshot
    // (moved in: one count on its shared reference, not two) for as long as it sends it.
    if (std::string_view body = snapshotBody(*outcome); !body.empty())
        return w.writeFixed(statsHead(), body, std::move(*outcome));
    // A snapshot made anywhere but fetchStats carries no body; write one here.
    w.setHeader("Content-Type", "application/json");
    w.setHeader("Access-Control-Allow-Origin", "*");
    std::string body;
    body.reserve(192);
    appendStatsJson(body, **outcome);
    body.push_back('\n');
    w.write(body);
}

void handleStats(server& s, http::replyWriter& w, const http::requestView&) {
    if (const statsPtr* fresh = s.tryFreshStats()) {
        // The thread's copy outlives this reply, which is serialised before this thread
        // handles another request: the body needs no owner.
        if (std::string_view body = snapshotBody(*fresh); !body.empty())
            return w.writeFixed(statsHead(), body);
        return writeStatsReply(w, *fresh);
    }
    w.offload([&s](http::replyWriter& w) { writeStatsReply(w, s.getStats()); });
}

}  // namespace qstats
