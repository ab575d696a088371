// Counts of the main port's connections and requests, kept by each I/O thread on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/traffic.hpp"

namespace qstats::metrics {

// Counts what the HTTP layer reports of one router's traffic. Each thread that reports
// counts in a block of its own, written by it alone with plain loads and stores (no atomic
// read-modify-write, no line shared with another thread); sum() adds the blocks up. The
// request path takes no lock but on a thread's first report, which registers its block.
// Reports may come from any number of threads at once, sum() from any thread beside them.
class trafficTally final : public http::trafficObserver {
public:
    // The most routes a router may have here, and the most distinct status codes a route is
    // counted by on one thread (the service's routes answer with one or two); a further
    // code is counted under "other".
    static constexpr std::size_t kMaxRoutes = 6;
    static constexpr std::size_t kCodesPerRoute = 8;
    // The code under which sum() reports the requests of codes past kCodesPerRoute.
    static constexpr int kOtherCode = 0;

    // `routePaths` label the router's routes in the order of their answer ids (at most
    // kMaxRoutes; more end the process); the router's redirect is labelled "redirect" and its
    // 404 "not_found".
    explicit trafficTally(std::vector<std::string> routePaths);
    ~trafficTally() override;
    trafficTally(const trafficTally&) = delete;
    trafficTally& operator=(const trafficTally&) = delete;

    void connectionAccepted() override;
    void acceptFailed() override;
    void connectionClosed() override;
    void answered(http::answerId answer, int status) override;

    struct requestCount {
        std::string route;
        int code = 0;  // kOtherCode for the overflow
        std::uint64_t count = 0;
    };
    struct totals {
        std::vector<requestCount> requests;  // by route (in label order), then by code; no zeros
        std::uint64_t accepted = 0;
        std::uint64_t acceptErrors = 0;
        std::uint64_t open = 0;  // accepted and not yet closed
    };
    // The sums over every thread's block. A thread that counts meanwhile may or may not be
    // in them. Any thread; it waits at most for another sum() or a thread's registration.
    totals sum() const;

private:
    struct threadBlock;
    threadBlock& mine();
    threadBlock& registerThread();

    const std::uint64_t instance_;  // tells this tally's thread caches from another's
    std::vector<std::string> labels_;
    mutable std::mutex blocksMu_;
    std::vector<std::unique_ptr<threadBlock>> blocks_;  // guarded by blocksMu_
};

}  // namespace qstats::metrics
