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

void writeStatsReply(http::ReplyWriter& w, const Result<statsPtr>& outcome) {
    if (outcome) {
        // The snapshot's body was written when it was fetched; the writer holds a reference.
        std::string_view body = snapshotBody(*outcome);
        if (!body.empty()) return w.writeFixed(statsHead(), body, *outcome);
    }
    if (!outcome) {
        std::string body = R"({"error":)";
        appendQuoted(body, outcome.error().message);
        body.push_back('}');
        return http::replyError(w, 500, body);
    }
    w.setHeader("Content-Type", "application/json");
    w.setHeader("Access-Control-Allow-Origin", "*");
    std::string body;
    body.reserve(192);
    appendStatsJson(body, **outcome);
    body.push_back('\n');
    w.write(body);
}

void handleStats(server& s, http::ReplyWriter& w, const http::Request&) {
    if (auto fresh = s.tryFreshStats()) {
        // Moved into the writer: one count on the snapshot's shared reference, not two.
        std::string_view body = snapshotBody(*fresh);
        if (!body.empty()) return w.writeFixed(statsHead(), body, std::move(*fresh));
        return writeStatsReply(w, *fresh);
    }
    w.offload([&s](http::ReplyWriter& w) { writeStatsReply(w, s.getStats()); });
}

}  // namespace qstats
