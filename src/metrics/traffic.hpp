// Counts of the main port's connections and requests, in counters that every I/O thread shares.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "httpd/traffic_observer.hpp"

namespace qstats::metrics {

// Counts what the HTTP layer reports of one router's traffic: one relaxed atomic add per
// report on counters that every thread shares, one per route and status code. Thread-safe:
// reports may come from any number of threads at once, sum() from any thread beside them;
// neither takes a lock.
//
// Counting per thread, in blocks that only their owner writes, was measured and turned down
// (bench/metrics_bench.cpp, CPU time per count): alone, such a count took 8 ns and this one
// takes 4.4-4.8 ns; with 4 to 15 threads counting back to back the shared line makes this
// one take 21-106 ns, where a block's stayed at 8-9 ns, and amid 1.7 us of work per count
// 36-124 ns more than no count. That is about 1% of a request's 10-12 us, and the
// blocks took a registry, a thread cache and a fold over every thread's codes at each scrape.
class trafficTally final : public httpd::trafficObserver {
public:
    // The most routes a router may have here.
    static constexpr std::size_t kMaxRoutes = 6;
    // The status codes that routed requests are answered with: the handlers' 200 and 500, the
    // router's 301 and 404. Any other code is counted under kOtherCode.
    static constexpr std::array<int, 4> kCodes = {200, 301, 404, 500};
    // The code under which sum() reports the requests of any code not in kCodes.
    static constexpr int kOtherCode = 0;

    // `routePaths` label the router's routes in the order of their answer ids (at most
    // kMaxRoutes; more end the process); the router's redirect is labelled "redirect" and its
    // 404 "not_found".
    explicit trafficTally(std::vector<std::string> routePaths);
    trafficTally(const trafficTally&) = delete;
    trafficTally& operator=(const trafficTally&) = delete;

    void connectionAccepted() override;
    void acceptFailed() override;
    void connectionClosed() override;
    void answered(httpd::answerId answer, int status) override;

    struct requestCount {
        std::string route;
        int code = 0;  // kOtherCode for the rest
        std::uint64_t count = 0;
    };
    struct totals {
        // By route (in label order), then by code (in the order of kCodes, the rest last); no
        // zeros.
        std::vector<requestCount> requests;
        std::uint64_t accepted = 0;
        std::uint64_t acceptErrors = 0;
        std::uint64_t open = 0;  // accepted and not yet closed
    };
    // The counts so far. A report made meanwhile may or may not be in them, and the counters
    // are read one by one, so two of them need not be of the same instant; the open count
    // never goes below zero. Any thread.
    totals sum() const;

private:
    // Routes, then the redirect, then the 404; each row has the codes of kCodes, then the rest.
    static constexpr std::size_t kRows = kMaxRoutes + 2;
    static constexpr std::size_t kColumns = kCodes.size() + 1;

    std::vector<std::string> labels_;  // one a row
    std::array<std::array<std::atomic<std::uint64_t>, kColumns>, kRows> requests_{};
    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::uint64_t> acceptErrors_{0};
    std::atomic<std::uint64_t> closed_{0};
};

}  // namespace qstats::metrics
