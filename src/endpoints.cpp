// The service's two request handlers: liveness and statistics.
#include "endpoints.hpp"

#include "base/quote.hpp"

namespace qstats {

namespace {

const http::FixedHead& healthHead() {
    static const http::FixedHead head(200, {{"Content-Type", "application/json"}});
    return head;
}

const http::FixedHead& statsHead() {
    static const http::FixedHead head(
        200, {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}});
    return head;
}

}  // namespace

void handleHealth(http::ReplyWriter& w, const http::Request&) {
    w.writeFixed(healthHead(), R"({"status":"ok"})");
}

void writeStatsReply(http::ReplyWriter& w, Result<statsPtr> outcome) {
    if (!outcome) {
        std::string body = R"({"error":)";
        appendQuoted(body, outcome.error().message);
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

void handleStats(server& s, http::ReplyWriter& w, const http::Request&) {
    if (const statsPtr* fresh = s.tryFreshStats()) {
        // The thread's copy outlives this reply, which is serialised before this thread
        // handles another request: the body needs no owner.
        if (std::string_view body = snapshotBody(*fresh); !body.empty())
            return w.writeFixed(statsHead(), body);
        return writeStatsReply(w, *fresh);
    }
    // The ticket goes with the job, once it has written the reply (or if it never runs).
    w.offload([&s, ticket = s.awaitOutcome()](http::ReplyWriter& w) {
        writeStatsReply(w, s.getStats());
    });
}

}  // namespace qstats
