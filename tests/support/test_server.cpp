// A statistics source on the local test upstream, aged by a clock that the test moves.
#include "support/test_server.hpp"

#include <cstdlib>

namespace qstats::testing {

std::unique_ptr<stats::server> newTestServer(std::string apiUrl, std::chrono::nanoseconds ttl,
                                             const manualClock& clock,
                                             stats::exchangeObserver onExchange) {
    stats::serverOptions options;
    options.onExchange = std::move(onExchange);
    return newTestServer(std::move(apiUrl), ttl, clock, std::move(options));
}

std::unique_ptr<stats::server> newTestServer(std::string apiUrl, std::chrono::nanoseconds ttl,
                                             const manualClock& clock,
                                             stats::serverOptions options) {
    // The client reads both when it is made.
    ::setenv("no_proxy", "*", 1);
    ::setenv("SSL_CERT_FILE", testUpstream::caFile().c_str(), 1);
    options.apiUrl = std::move(apiUrl);
    options.now = [&clock] { return clock.now(); };
    return stats::newServer("the-key", ttl, std::move(options));
}

}  // namespace qstats::testing
