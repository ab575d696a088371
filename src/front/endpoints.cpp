// The service's two request handlers: liveness and statistics.
#include "front/endpoints.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/quote.hpp"

namespace qstats::front {

namespace {

const httpd::fixedHead& healthHead() {
    static const httpd::fixedHead kHead(200, {{"Content-Type", "application/json"}});
    return kHead;
}

// The most max-age that a 200 says: the service keeps a snapshot 10 s, so each of its whole
// seconds left, 0 to 10, has a head, formatted once. A longer lifetime's first seconds would
// get 10, which only has a cache ask sooner.
constexpr std::int64_t kMostMaxAge = 10;

// The 200's head for a snapshot that stays fresh `freshFor` more (whole seconds, rounded
// down): a cache in front never keeps it past the moment the service itself would refresh it.
// Formatting the head per request instead would cost a reply built header by header, 88 ns
// against 9 ns for a fixed one, which the I/O thread keeps whole (the micro-benchmarks).
const httpd::fixedHead& statsHead(std::chrono::seconds freshFor) {
    static const auto kHeads = [] {
        std::array<std::optional<httpd::fixedHead>, kMostMaxAge + 1> heads;
        for (std::int64_t n = 0; n <= kMostMaxAge; ++n) {
            const std::string cacheControl = "public, max-age=" + std::to_string(n);
            heads[n].emplace(200,
                             std::initializer_list<std::pair<std::string_view, std::string_view>>{
                                 {"Content-Type", "application/json"},
                                 {"Access-Control-Allow-Origin", "*"},
                                 {"Cache-Control", cacheControl}});
        }
        return heads;
    }();
    return *kHeads[std::clamp<std::int64_t>(freshFor.count(), 0, kMostMaxAge)];
}

// The 500 of a failed refresh: never to be kept by a cache, and with the whole seconds that a
// back-off has left, when it is one, so that clients and caches in front wait as long.
void writeFailure(httpd::replyWriter& w, const base::failure& error,
                  std::optional<std::chrono::seconds> retryAfter) {
    w.setHeader("Cache-Control", "no-store");
    if (retryAfter) w.setHeader("Retry-After", std::to_string(retryAfter->count()));
    std::string body = R"({"error":)";
    base::appendQuoted(body, error.message);
    body.push_back('}');
    httpd::replyError(w, 500, body);
}

// The reply for one outcome of getStats, and the back-off whose failure it is, if any.
void writeStatsReply(const stats::server& s, httpd::replyWriter& w,
                     base::fallible<stats::snapshotPtr> outcome, const stats::backOffPtr& backOff) {
    if (!outcome)
        return writeFailure(w, outcome.error(), backOff ? s.backOffLeft(*backOff) : std::nullopt);
    // The body was written when the snapshot was fetched. The writer keeps the snapshot
    // (moved in: one count on its shared reference, not two) for as long as it sends it; the
    // view is taken first, since the move may happen before the other argument is read.
    const std::string_view body = (*outcome)->body;
    const httpd::fixedHead& head = statsHead(s.freshFor(**outcome));
    w.writeFixed(head, body, std::move(*outcome));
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
    void writeReply(httpd::replyWriter& w) override {
        writeStatsReply(s_, w, std::move(outcome()), backOff());
    }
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
        // before this thread handles another request: the body needs no owner. freshFor reads
        // the clock once more: handleStats with the serialising went from 38-48 ns to 64 ns in
        // a micro-benchmark, against microseconds per request; having tryFreshStats hand out the
        // age it read would save that at the cost of a wider interface.
        return w.writeFixed(statsHead(s.freshFor(**fresh)), (*fresh)->body);
    }
    // While the upstream asked for a wait, the answer is known: no need to queue for it.
    if (std::optional<std::chrono::seconds> left = s.tryBackOff(mine))
        return writeFailure(w, mine.backOff->error, left);
    w.park(std::make_unique<waitingStatsRequest>(s));
}

}  // namespace qstats::front
