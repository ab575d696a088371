// Counts of the main port's connections and requests, in counters that every I/O thread shares.
#include "metrics/traffic.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace qstats::metrics {

namespace {

void bump(std::atomic<std::uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

trafficTally::trafficTally(std::vector<std::string> routePaths) : labels_(std::move(routePaths)) {
    if (labels_.size() > kMaxRoutes)
        base::fatal("metrics: more routes than the traffic tally holds");
    labels_.resize(kMaxRoutes);
    labels_.push_back("redirect");
    labels_.push_back("not_found");
}

void trafficTally::connectionAccepted() {
    bump(accepted_);
}

void trafficTally::acceptFailed() {
    bump(acceptErrors_);
}

void trafficTally::connectionClosed() {
    // Release: a sum() that sees this close sees the accept before it (see sum()).
    closed_.fetch_add(1, std::memory_order_release);
}

void trafficTally::answered(httpd::answerId answer, int status) {
    // Routes have the ids below kMaxRoutes; the 404 is the only other answer beside the
    // redirect.
    const std::size_t row = answer < kMaxRoutes                ? answer
                            : answer == httpd::kRedirectAnswer ? kMaxRoutes
                                                               : kMaxRoutes + 1;
    const std::size_t column =
        static_cast<std::size_t>(std::find(kCodes.begin(), kCodes.end(), status) - kCodes.begin());
    bump(requests_[row][column]);
}

trafficTally::totals trafficTally::sum() const {
    totals t;
    // The close count first: every close it shows follows its accept on the same thread, which
    // the load after it therefore sees. The clamp guards a caller that broke that order.
    const std::uint64_t closed = closed_.load(std::memory_order_acquire);
    t.accepted = accepted_.load(std::memory_order_relaxed);
    t.acceptErrors = acceptErrors_.load(std::memory_order_relaxed);
    t.open = t.accepted >= closed ? t.accepted - closed : 0;
    for (std::size_t row = 0; row < kRows; ++row) {
        for (std::size_t column = 0; column < kColumns; ++column) {
            const std::uint64_t count = requests_[row][column].load(std::memory_order_relaxed);
            if (count == 0) continue;
            const int code = column < kCodes.size() ? kCodes[column] : kOtherCode;
            t.requests.push_back(requestCount{labels_[row], code, count});
        }
    }
    return t;
}

}  // namespace qstats::metrics
