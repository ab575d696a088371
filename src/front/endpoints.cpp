// The service's two request handlers: liveness and statistics.
#include "front/endpoints.hpp"

#include "base/quote.hpp"

namespace qstats::front {

namespace {

const httpd::fixedHead& healthHead() {
    static const httpd::fixedHead kHead(200, {{"Content-Type", "application/json"}});
    return kHead;
}

const httpd::fixedHead& statsHead() {
    static const httpd::fixedHead kHead(
        200, {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}});
    return kHead;
}

// The reply for one outcome of getStats.
void writeStatsReply(httpd::replyWriter& w, base::fallible<stats::snapshotPtr> outcome) {
    if (!outcome) {
        std::string body = R"({"error":)";
        base::appendQuoted(body, outcome.error().message);
        body.push_back('}');
        return httpd::replyError(w, 500, body);
    }
    // The body was written when the snapshot was fetched. The writer keeps the snapshot
    // (moved in: one count on its shared reference, not two) for as long as it sends it; the
    // view is taken first, since the move may happen before the other argument is read.
    const std::string_view body = (*outcome)->body;
    w.writeFixed(statsHead(), body, std::move(*outcome));
}

// A statistics request that found no fresh snapshot: parked on its connection's I/O thread
// while it waits among the refresh's callers, and answered there with its outcome.
class waitingStatsRequest final : public httpd::waitingReply, private stats::statsWaiter {
public:
    explicit waitingStatsRequest(stats::server& s) : s_(s) {}

private:
    void wait(httpd::resumer r) override {
        resumer_ = std::move(r);
        s_.awaitStats(*this);
    }
    // On the refresh thread; the last touch of this object there.
    void outcomeReady() override { resumer_.resume(); }
    void writeReply(httpd::replyWriter& w) override { writeStatsReply(w, std::move(outcome())); }
    void clientFinished() override { s_.waiveExchange(*this); }
    bool abandon() override { return s_.withdraw(*this); }

    stats::server& s_;
    httpd::resumer resumer_;
};

}  // namespace

void handleHealth(httpd::replyWriter& w, const httpd::requestView&) {
    w.writeFixed(healthHead(), R"({"status":"ok"})");
}

void handleStats(stats::server& s, stats::freshCopy& mine, httpd::replyWriter& w,
                 const httpd::requestView&) {
    if (const stats::snapshotPtr* fresh = s.tryFreshStats(mine)) {
        // The thread's copy outlives this reply, which is sent (or its unsent rest copied)
        // before this thread handles another request: the body needs no owner.
        return w.writeFixed(statsHead(), (*fresh)->body);
    }
    w.park(std::make_unique<waitingStatsRequest>(s));
}

}  // namespace qstats::front
