// The service's entry: settings from the environment, the routes, then serving for good.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "endpoints.hpp"
#include "envfile.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "metrics/exporter.hpp"
#include "stats.hpp"
#include "upstream.hpp"

namespace {

constexpr auto kCacheTTL = std::chrono::seconds(10);
constexpr const char* kDefaultPort = "8080";

// An unset variable reads as empty.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

int main() {
    using namespace qstats;

    // A missing, unreadable or malformed .env changes nothing and is not reported.
    (void)applyEnvFile();

    std::string apiKey = env("QUORBEX_API_KEY");
    if (apiKey.empty()) fatal("QUORBEX_API_KEY is required");

    std::string port = env("PORT");
    if (port.empty()) port = kDefaultPort;

    serverOptions options;
    if (std::string apiUrl = env("QUORBEX_API_URL"); !apiUrl.empty()) {
        auto parsed = parseApiUrl(apiUrl);
        if (!parsed) fatal("QUORBEX_API_URL: " + parsed.error().message);
        options.apiUrl = std::move(*parsed);
    }

    // Off unless asked for: without it nothing more listens or logs, and the main port's
    // traffic is not counted. Its socket is bound here, so that an address that cannot be had
    // ends start-up as a bad setting does, before the main port is tried.
    std::string metricsAddress = env("QUORBEX_METRICS_ADDR");
    std::unique_ptr<metrics::exporter> exporter;
    if (!metricsAddress.empty()) {
        auto opened = metrics::exporter::open(metricsAddress);
        if (!opened) fatal("QUORBEX_METRICS_ADDR: " + opened.error().message);
        exporter = std::move(*opened);
        options.onExchange = exporter->exchangeRecorder();
    }

    // Lives for the whole process: the route below refers to it.
    std::unique_ptr<server> stats = newServer(std::move(apiKey), kCacheTTL, std::move(options));

    http::Router& router = http::defaultRouter();
    router.handle("/health", handleHealth);
    router.handle("/api/stats", [&s = *stats](http::ReplyWriter& w, const http::Request& r) {
        handleStats(s, w, r);
    });

    std::vector<http::extraListener> extra;
    if (exporter) {
        exporter->watch(router, *stats);
        extra.push_back(exporter->listener());
        logLine("metrics listening on " + metricsAddress);
    }

    logLine("api listening on :" + port);
    Result<void> served = http::listenAndServe(port, router, std::move(extra));
    fatal("server error: " + served.error().message);
}
