// A statistics source on the local test upstream, aged by a clock that the test moves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "stats/stats.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {

// A monotonic clock that stands still until the test sets or advances it, so that cache
// expiry is tested without sleeping. Any thread.
class manualClock {
public:
    stats::monoClock::time_point now() const {
        return stats::monoClock::time_point(std::chrono::nanoseconds(ns_.load()));
    }
    // Readings are offsets from an arbitrary start an hour after the clock's epoch.
    void set(std::chrono::nanoseconds sinceStart) { ns_ = (kStart + sinceStart).count(); }
    void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }

private:
    static constexpr std::chrono::nanoseconds kStart = std::chrono::hours(1);
    std::atomic<std::int64_t> ns_{kStart.count()};
};

// A server with the key "the-key" on the upstream at `apiUrl` (a testUpstream's url()),
// trusting the test CA and no proxy, its snapshots aged by `clock` (which must outlive it),
// telling `onExchange` of its exchanges.
std::unique_ptr<stats::server> newTestServer(std::string apiUrl, std::chrono::nanoseconds ttl,
                                             const manualClock& clock,
                                             stats::exchangeObserver onExchange = {});
// The same with `options` for the rest (its apiUrl and clock are set here).
std::unique_ptr<stats::server> newTestServer(std::string apiUrl, std::chrono::nanoseconds ttl,
                                             const manualClock& clock,
                                             stats::serverOptions options);

}  // namespace qstats::testing
