// The service binary started against a test upstream, on a port of its own.
#include "support/stats_service.hpp"

#include <stdexcept>

#include "support/test_upstream.hpp"

namespace qstats::testing {

statsService::statsService(const std::string& binary, const std::string& upstreamUrl,
                           childLimits limits, const std::map<std::string, std::string>& moreEnv)
    : port_(freePort()) {
    std::map<std::string, std::string> env{{"TZ", "UTC"},
                                           {"QUORBEX_API_KEY", kServiceKey},
                                           {"QUORBEX_API_URL", upstreamUrl},
                                           {"SSL_CERT_FILE", testUpstream::caFile().string()},
                                           {"no_proxy", "*"},
                                           {"PORT", std::to_string(port_)}};
    env.insert(moreEnv.begin(), moreEnv.end());
    process_ = std::make_unique<serviceProcess>(binary, env, dir_.path(), limits);
    if (!process_->waitListening(port_, std::chrono::seconds(10)))
        throw std::runtime_error("the service did not start: " + process_->stderrText());
}

}  // namespace qstats::testing
