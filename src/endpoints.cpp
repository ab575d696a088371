// The service's two request handlers: liveness and statistics.
#include "endpoints.hpp"

#include "base/quote.hpp"

namespace qstats {

void handleHealth(http::ReplyWriter& w, const http::Request&) {
    w.setHeader("Content-Type", "application/json");
    w.write(R"({"status":"ok"})");
}

void writeStatsReply(http::ReplyWriter& w, const Result<statsPtr>& outcome) {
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
    if (auto fresh = s.tryFreshStats()) return writeStatsReply(w, *fresh);
    w.offload([&s](http::ReplyWriter& w) { writeStatsReply(w, s.getStats()); });
}

}  // namespace qstats
