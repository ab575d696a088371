// A statistics source on the local test upstream, aged by a clock that the test moves.
#include "support/test_server.hpp"

#include <cstdlib>

namespace qstats::testing {

std::unique_ptr<stats::server> newTestServer(std::string apiUrl, std::chrono::nanoseconds ttl,
                                             const manualClock& clock,
                                             stats::exchangeObserver onExchange) {
    // The client reads both when it is made.
    ::setenv("no_proxy", "*", 1);
    ::setenv("SSL_CERT_FILE", testUpstream::caFile().c_str(), 1);
    stats::serverOptions options;
    options.apiUrl = std::move(apiUrl);
    options.now = [&clock] { return clock.now(); };
    options.onExchange = std::move(onExchange);
    return stats::newServer("the-key", ttl, std::move(options));
}

}  // namespace qstats::testing
