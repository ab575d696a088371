// The metrics listener: what it reports of the service, and the one route that reports it.
#include "metrics/exporter.hpp"

#include <chrono>

#include "metrics/exposition.hpp"
#include "metrics/process.hpp"

#ifndef QSTATS_VERSION
// Used when the build passes no version of its own. Either way the text becomes the "version"
// label of quorbex_stats_build_info.
#define QSTATS_VERSION "unknown"
#endif

namespace qstats::metrics {

namespace {

// `t` is a copy taken by trafficTally::sum(), which leaves out zero counts: a route and code pair
// has no series until its first request.
void writeTraffic(exposition& out, const trafficTally::totals& t) {
    metricFamily requests =
        out.family("quorbex_stats_http_requests_total", metricKind::counter,
                   "Requests answered on the main port, by route (/api/stats, /health, redirect, "
                   "not_found) and status code.");
    for (const auto& r : t.requests) {
        // kOtherCode is 0, which would read as a status of its own, so it becomes "other": a 404
        // gives "404", while a 418, not in kCodes, gives "other". The string is a named local
        // because the label only views it while the sample is written.
        std::string code = r.code == trafficTally::kOtherCode ? "other" : std::to_string(r.code);
        requests.sample({{"route", r.route}, {"code", code}}, r.count);
    }
    out.family("quorbex_stats_http_connections_open", metricKind::gauge,
               "Client connections of the main port being served now.")
        .sample({}, t.open);
    out.family("quorbex_stats_http_connections_accepted_total", metricKind::counter,
               "Connections accepted on the main port.")
        .sample({}, t.accepted);
    out.family("quorbex_stats_http_accept_errors_total", metricKind::counter,
               "Accepts on the main port that failed, those retried after a pause included.")
        .sample({}, t.acceptErrors);
}

void writeUpstream(exposition& out, const exchangeTally::totals& t) {
    metricFamily exchanges =
        out.family("quorbex_stats_upstream_exchanges_total", metricKind::counter,
                   "Exchanges with the upstream API, by outcome: ok, bad_status (not 200), "
                   "transport (no response), body (a 200 with a body that failed) and "
                   "reported_failure (success not true).");
    // The index is both the enum value and the position in t.outcomes, so the two must stay in
    // step. Zeros are written too, so the series of each outcome exists from the first scrape.
    for (std::size_t i = 0; i < exchangeTally::kOutcomes; ++i) {
        auto outcome = static_cast<stats::exchangeOutcome>(i);
        exchanges.sample({{"outcome", exchangeTally::outcomeLabel(outcome)}}, t.outcomes[i]);
    }
    // The buckets go in as counted, each alone; histogram() adds them up. There are 12 counts for
    // the 11 bounds, the last being what took longer than 10 s.
    out.family("quorbex_stats_upstream_exchange_duration_seconds", metricKind::histogram,
               "How long whole upstream exchanges took, from the request to the end of the "
               "body.")
        .histogram(exchangeTally::kBounds, t.buckets, t.seconds);
}

void writeSource(exposition& out, const stats::server& stats) {
    metricFamily age =
        out.family("quorbex_stats_snapshot_age_seconds", metricKind::gauge,
                   "Age of the cached statistics snapshot; absent while there is none.");
    // Without a snapshot the HELP and TYPE lines still stand and only the sample is left out,
    // since an age of 0 would claim a snapshot fetched just now. The conversion keeps fractions:
    // 1500 ms is written as 1.5.
    if (auto seconds = stats.snapshotAge())
        age.sample({}, std::chrono::duration<double>(*seconds).count());
    // The count is signed but the sample is not: a reading of -1 would convert to
    // 18446744073709551615, so anything below zero is shown as 0.
    std::int64_t waiting = stats.requestsWaiting();
    out.family("quorbex_stats_stats_requests_waiting", metricKind::gauge,
               "Statistics requests waiting for the outcome of a refresh now.")
        .sample({}, static_cast<std::uint64_t>(waiting > 0 ? waiting : 0));
    out.family("quorbex_stats_upstream_exchanges_withheld_total", metricKind::counter,
               "Upstream exchanges not made because the upstream asked to wait (a 429 or 503 "
               "with Retry-After): statistics requests answered with that reply's failure "
               "instead.")
        .sample({}, stats.exchangesWithheld());
}

// `startTime` is handed in because it is worked out once, in open(), and must not vary between
// scrapes; the other figures are read anew each time.
void writeProcess(exposition& out, double startTime) {
    processFigures p = readProcessFigures();
    if (p.cpuSeconds) {
        out.family("process_cpu_seconds_total", metricKind::counter,
                   "User and system CPU time spent, in seconds.")
            .sample({}, *p.cpuSeconds);
    }
    // `value` refers to a member of `p` and copies nothing, so the table must not outlive `p`.
    struct figure {
        const char* name;
        const char* help;
        const std::optional<std::uint64_t>& value;
    };
    const figure figures[] = {
        {"process_resident_memory_bytes", "Resident memory size in bytes.", p.residentBytes},
        {"process_virtual_memory_bytes", "Virtual memory size in bytes.", p.virtualBytes},
        {"process_open_fds", "Open file descriptors.", p.openFds},
        {"process_max_fds", "The most file descriptors the process may open.", p.maxFds},
    };
    for (const figure& f : figures) {
        // A figure that could not be read loses its whole family, HELP and TYPE included, and the
        // others are still written.
        if (f.value) out.family(f.name, metricKind::gauge, f.help).sample({}, *f.value);
    }
    out.family("process_start_time_seconds", metricKind::gauge,
               "Start time of the process since the Unix epoch, in seconds.")
        .sample({}, startTime);
}

}  // namespace

// The steps run in order and the first failure is returned with its own error, so an exporter
// exists only once its socket is bound.
base::fallible<std::unique_ptr<exporter>> exporter::open(std::string_view address) {
    auto parsed = http::parseListenAddress(address);
    if (!parsed) return parsed.error();
    auto socket = http::listenAt(*parsed);
    if (!socket) return socket.error();
    // The wall clock, not a steady one, because the start time counts from the Unix epoch. It is
    // only the fallback: processStartTime() prefers what /proc tells.
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // On the heap, so that the exporter keeps its address when the pointer is moved: the route
    // handler and the recorders hold `this`.
    return std::make_unique<exporter>(std::move(*socket), processStartTime(now));
}

exporter::exporter(http::boundListener socket, double startTime)
    : socket_(std::move(socket)), startTime_(startTime) {
    // Registered here, so the route is in place before listener() can hand out the router. The
    // handler captures `this`, which stays right because the exporter can be neither copied nor
    // moved.
    router_.handle("/metrics", [this](httpd::replyWriter& w, const httpd::requestView& r) {
        handleMetrics(*this, w, r);
    });
}

// The observer holds a bare `this`, so the exporter must outlive whatever calls it. It works
// without watch(), as the tally is a plain member.
stats::exchangeObserver exporter::exchangeRecorder() {
    return [this](stats::exchangeOutcome outcome, std::chrono::nanoseconds took) {
        exchanges_.record(outcome, took);
    };
}

stats::shareObserver exporter::shareRecorder() {
    return [this](stats::shareStep step, stats::shareOutcome outcome) {
        sharing_.record(step, outcome);
    };
}

// The route paths are read now and label the counters by position, so a route added to `router`
// afterwards would have no label of its own. Until this runs, trafficRecorder() returns null and
// scrapes leave out the traffic and source families.
void exporter::watch(const httpd::routeTable& router, const stats::server& stats) {
    traffic_ = std::make_unique<trafficTally>(router.routePaths());
    stats_ = &stats;
}

httpd::extraListener exporter::listener() {
    // The socket moves out, but the router goes by address and stays owned here, so the exporter
    // must outlive the listener. The dereference needs socket_ to be still set, which holds for
    // the first call only.
    httpd::extraListener l{std::move(*socket_), &router_};
    socket_.reset();
    return l;
}

// Each part writes its families completely before the next begins, as the format wants a family's
// lines together. The traffic, source and sharing parts appear only once watch() or watchShare()
// has set their pointers; the exchange counts are always written, at 0 if nothing was recorded.
std::string exporter::scrape() const {
    exposition out;
    // The value is spelled as std::uint64_t because a plain 1 is an int, which converts equally
    // well to both overloads of sample() and would not compile.
    out.family("quorbex_stats_build_info", metricKind::gauge,
               "The service's version, as a label; the value is always 1.")
        .sample({{"version", QSTATS_VERSION}}, std::uint64_t{1});
    if (traffic_) writeTraffic(out, traffic_->sum());
    writeUpstream(out, exchanges_.sum());
    if (stats_) writeSource(out, *stats_);
    if (share_) sharing_.write(out, share_->sharing());
    writeProcess(out, startTime_);
    return out.take();
}

void handleMetrics(const exporter& e, httpd::replyWriter& w, const httpd::requestView& r) {
    // HEAD takes the same path as GET, so it costs a full scrape too.
    if (r.method != "GET" && r.method != "HEAD") {
        // Set ahead of the error reply, since a header has to be in place before the reply is
        // written.
        w.setHeader("Allow", "GET, HEAD");
        return httpd::replyError(w, 405, "405 method not allowed");
    }
    w.setHeader("Content-Type", kExpositionContentType);
    w.write(e.scrape());
}

}  // namespace qstats::metrics
