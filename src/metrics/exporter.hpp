// The metrics listener: what it reports of the service, and the one route that reports it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "httpd/listener.hpp"
#include "httpd/router.hpp"
#include "metrics/exchanges.hpp"
#include "metrics/sharing.hpp"
#include "metrics/traffic.hpp"
#include "stats/stats.hpp"

namespace qstats::metrics {

// Serves "/metrics" on a listener of its own, in the Prometheus text format: the main port's
// traffic, the statistics source's exchanges, snapshot and waiting callers, and the process.
// Start-up makes one when QUORBEX_METRICS_ADDR is set; it lives for the whole process.
class exporter {
public:
    // Parses the setting's value (see http::parseListenAddress) and binds its socket, which
    // listens from then on. Fails with a text that says what is wrong: the form of the
    // address, its lookup, or the socket calls. Start-up only.
    static base::fallible<std::unique_ptr<exporter>> open(std::string_view address);

    exporter(http::boundListener socket, double startTime);
    exporter(const exporter&) = delete;
    exporter& operator=(const exporter&) = delete;

    // For serverOptions::onExchange: counts the source's exchanges.
    stats::exchangeObserver exchangeRecorder();
    // Counts the traffic that `router` serves (the main port's, with its routes registered),
    // told through trafficRecorder(), and reads `stats` at each scrape; `stats` must outlive
    // the serving. Once, before serving.
    void watch(const httpd::routeTable& router, const stats::server& stats);
    // For shareSettings::onStep: counts the calls to the shared snapshots.
    stats::shareObserver shareRecorder();
    // Reports `share`'s calls and whether it shares now; `share` must outlive the serving.
    // Once, before serving, only when snapshots are shared.
    void watchShare(const stats::redisShare& share) { share_ = &share; }
    // For listenAndServe: what the main port's connections tell their traffic to. After
    // watch(); lives as long as the exporter.
    httpd::trafficObserver* trafficRecorder() { return traffic_.get(); }
    // The socket with the router of "/metrics", for listenAndServe. Once, after watch().
    httpd::extraListener listener();

    // The text of one scrape. It reads counters and copies kept for it: it takes no lock of
    // the statistics source and never waits for an exchange. Any thread.
    std::string scrape() const;

private:
    std::optional<http::boundListener> socket_;
    const double startTime_;
    exchangeTally exchanges_;
    std::unique_ptr<trafficTally> traffic_;
    const stats::server* stats_ = nullptr;
    shareTally sharing_;
    const stats::redisShare* share_ = nullptr;
    httpd::routeTable router_;
};

// "/metrics": GET and HEAD get `e`'s scrape with the format's Content-Type; other methods
// 405 with "Allow: GET, HEAD". The thread of the connection.
void handleMetrics(const exporter& e, httpd::replyWriter& w, const httpd::requestView& r);

}  // namespace qstats::metrics
