// The service's entry: settings from the environment, the routes, then serving for good.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/environment.hpp"
#include "base/log.hpp"
#include "base/malloc_arenas.hpp"
#include "base/open_files.hpp"
#include "front/endpoints.hpp"
#include "front/envfile.hpp"
#include "front/settings.hpp"
#include "http/listen_address.hpp"
#include "httpd/listener.hpp"
#include "httpd/router.hpp"
#include "metrics/exporter.hpp"
#include "stats/redis_url.hpp"
#include "stats/shared_snapshot.hpp"
#include "stats/stats.hpp"
#include "stats/upstream.hpp"

namespace {

constexpr auto kCacheTTL = std::chrono::seconds(10);

}  // namespace

int main() {
    using namespace qstats;
    using namespace qstats::front;
    using namespace qstats::stats;

    base::limitMallocArenas();

    // Each connection is a descriptor, and the common soft limit of 1,024 is often far below
    // the hard one. Nothing here uses select(), whose sets end at descriptor 1,023, and the
    // service starts no other program that might inherit the raised limit. The I/O threads
    // are planned on the limit in force afterwards.
    (void)base::raiseOpenFileLimit();

    // A missing, unreadable or malformed .env changes nothing and is not reported.
    (void)applyEnvFile();

    std::string apiKey = base::environmentValue("QUORBEX_API_KEY");
    if (apiKey.empty()) base::fatal("QUORBEX_API_KEY is required");

    std::string port = portSetting();
    // Every local address unless one is asked for (loopback, behind a proxy on this machine).
    // A name is looked up here, once, so that each I/O thread's socket binds the same address.
    std::string hostSetting = listenHostSetting();
    auto host = http::lookupListenHost(hostSetting);
    if (!host) base::fatal(std::string(kListenHostVariable) + ": " + host.error().message);

    serverOptions options;
    if (std::string apiUrl = base::environmentValue("QUORBEX_API_URL"); !apiUrl.empty()) {
        auto parsed = parseApiUrl(apiUrl);
        if (!parsed) base::fatal("QUORBEX_API_URL: " + parsed.error().message);
        options.apiUrl = std::move(*parsed);
    }

    // Off unless asked for: without it each replica keeps its snapshots to itself, and
    // nothing of the sharing runs. Redis is not contacted before the first refresh.
    std::optional<redisEndpoint> redis;
    if (std::string redisUrl = base::environmentValue("QUORBEX_REDIS_URL"); !redisUrl.empty()) {
        auto parsed = parseRedisUrl(redisUrl);
        if (!parsed) base::fatal("QUORBEX_REDIS_URL: " + parsed.error().message);
        redis = std::move(*parsed);
    }

    // Off unless asked for: without it nothing more listens or logs, and the main port's
    // traffic is not counted. Its socket is bound here, so that an address that cannot be had
    // ends start-up as a bad setting does, before the main port is tried.
    std::string metricsAddress = base::environmentValue("QUORBEX_METRICS_ADDR");
    std::unique_ptr<metrics::exporter> exporter;
    if (!metricsAddress.empty()) {
        auto opened = metrics::exporter::open(metricsAddress);
        if (!opened) base::fatal("QUORBEX_METRICS_ADDR: " + opened.error().message);
        exporter = std::move(*opened);
        options.onExchange = exporter->exchangeRecorder();
    }

    std::shared_ptr<redisShare> share;
    if (redis) {
        shareSettings settings;
        settings.maxBackOff = kMaxBackOff;
        if (exporter) settings.onStep = exporter->shareRecorder();
        share = std::make_shared<redisShare>(*redis, kCacheTTL, std::move(settings));
        options.share = share;
    }

    // Said once here rather than only in every exchange's error: a machine without
    // ca-certificates serves nothing but 500s. Settings that end start-up are checked first;
    // the listening line stays the last before the listener's own error.
    if (trustedRoots roots = upstreamTrustedRoots(); !roots.warning.empty())
        base::logLine(roots.warning);

    // Lives for the whole process: the route below refers to it. Its refresh thread is the
    // first thread the process starts; a task limit may allow none.
    std::unique_ptr<server> stats;
    try {
        stats = newServer(std::move(apiKey), kCacheTTL, std::move(options));
    } catch (const std::system_error& e) {
        base::fatal("server error: refresh thread: pthread_create: " + e.code().message());
    } catch (const std::exception& e) {
        base::fatal(std::string("server error: ") + e.what());
    }

    httpd::routeTable& router = httpd::defaultRouter();
    router.handle("/health", handleHealth);
    router.handleEachThread("/api/stats", [&s = *stats] { return threadStatsHandler(s); });

    std::vector<httpd::extraListener> extra;
    httpd::trafficObserver* traffic = nullptr;
    if (exporter) {
        exporter->watch(router, *stats);
        traffic = exporter->trafficRecorder();
        extra.push_back(exporter->listener());
        if (share) exporter->watchShare(*share);
        base::logLine("metrics listening on " + metricsAddress);
    }
    if (redis) base::logLine("snapshots shared through redis " + describeEndpoint(*redis));

    base::logLine("api listening on " + hostSetting + ":" + port);
    base::fallible<void> served =
        httpd::listenAndServe(*host, port, router, traffic, std::move(extra));
    base::fatal("server error: " + served.error().message);
}
