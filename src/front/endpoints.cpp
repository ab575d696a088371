// The service's two request handlers: liveness and statistics.
#include "front/endpoints.hpp"

#include "base/quote.hpp"

namespace qstats::front {

namespace {

const http::fixedHead& healthHead() {
    static const http::fixedHead kHead(200, {{"Content-Type", "application/json"}});
    return kHead;
}

const http::fixedHead& statsHead() {
    static const http::fixedHead kHead(
        200, {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}});
    return kHead;
}

// The reply for one outcome of getStats.
void writeStatsReply(http::replyWriter& w, base::fallible<stats::snapshotPtr> outcome) {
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

// A statistics request that found no fresh snapshot: parked on its connection's I/O thread
// while it waits among the refresh's callers, and answered there with its outcome. One whose
// client resets leaves the queue; one whose client stops sending waives an exchange of its
// own (it may still read the outcome). Either comes from the I/O thread and races with the
// refresh thread's telling; the server decides under its lock (server::withdraw).
class parkedStatsRequest final : public http::parkedReply, private stats::statsWaiter {
public:
    explicit parkedStatsRequest(stats::server& s) : s_(s) {}

private:
    void wait() override { s_.awaitStats(*this); }
    void outcomeReady() override { resume(); }
    void writeReply(http::replyWriter& w) override { writeStatsReply(w, std::move(outcome())); }
    bool withdraw() override { return s_.withdraw(*this); }
    void inputEnded() override { s_.waiveExchange(*this); }

    stats::server& s_;
};

}  // namespace

void handleHealth(http::replyWriter& w, const http::requestView&) {
    w.writeFixed(healthHead(), R"({"status":"ok"})");
}

void handleStats(stats::server& s, http::replyWriter& w, const http::requestView&) {
    if (const stats::snapshotPtr* fresh = s.tryFreshStats()) {
        // The thread's copy outlives this reply, which is serialised before this thread
        // handles another request: the body needs no owner.
        return w.writeFixed(statsHead(), (*fresh)->body);
    }
    w.park(std::make_unique<parkedStatsRequest>(s));
}

}  // namespace qstats::front
