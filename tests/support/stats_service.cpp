// The service binary started against a test upstream, on a port of its own.
#include "support/stats_service.hpp"

#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/number.hpp"

#include "support/raw_http.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {

namespace {

// The port of a "HOST:PORT" setting, or 0.
int portOf(const std::string& address) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return 0;
    return base::parseNumber<int>(std::string_view(address).substr(colon + 1)).value_or(0);
}

}  // namespace

statsService::statsService(const std::string& binary, const std::string& upstreamUrl,
                           childLimits limits, const std::map<std::string, std::string>& moreEnv) {
    // PORT=0: the service binds a port the kernel picks, found below from /proc. A port picked
    // here and handed over could be taken in between (another test's client connections use
    // the same range), and the service would then exit while another listener answered.
    std::map<std::string, std::string> env{{"TZ", "UTC"},
                                           {"QUORBEX_API_KEY", kServiceKey},
                                           {"QUORBEX_API_URL", upstreamUrl},
                                           {"SSL_CERT_FILE", testUpstream::caFile().string()},
                                           {"no_proxy", "*"},
                                           {"PORT", "0"}};
    env.insert(moreEnv.begin(), moreEnv.end());
    int metricsPort =
        moreEnv.contains("QUORBEX_METRICS_ADDR") ? portOf(moreEnv.at("QUORBEX_METRICS_ADDR")) : 0;
    process_ = std::make_unique<serviceProcess>(binary, env, dir_.path(), limits);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
        if (process_->waitExit(std::chrono::milliseconds(0))) break;
        // The child may hold this process's listening sockets too (a test upstream's, until
        // its exec closes them, or for good where they lack close-on-exec).
        std::set<int> ours = listeningPorts(::getpid()).value_or(std::set<int>{});
        for (int port : listeningPorts(process_->pid()).value_or(std::set<int>{}))
            if (port != metricsPort && !ours.contains(port)) port_ = port;
        if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0)
        throw std::runtime_error("the service did not start: " + process_->stderrText());
}

double scrapeSample(int metricsPort, const std::string& series) {
    auto reply = exchange(metricsPort, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
    if (!reply || reply->status != 200) return -1;
    std::istringstream lines(reply->body);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
    return -1;
}

}  // namespace qstats::testing
