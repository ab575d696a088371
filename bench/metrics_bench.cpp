// Micro-benchmarks of the metrics: what counting costs a request, and what a scrape costs.
#include <benchmark/benchmark.h>

#include "front/endpoints.hpp"
#include "metrics/exporter.hpp"
#include "metrics/traffic.hpp"

namespace {

using namespace qstats;
using namespace qstats::stats;
using namespace qstats::front;

// What the main port's session adds to each answered request with metrics on.
void countAnsweredRequest(benchmark::State& state) {
    metrics::trafficTally tally({"/health", "/api/stats"});
    // Through the router's observer pointer, as the session calls it.
    http::trafficObserver* observer = &tally;
    benchmark::DoNotOptimize(observer);
    for (auto _ : state) observer->answered(1, 200);
    benchmark::DoNotOptimize(tally.sum());
}
BENCHMARK(countAnsweredRequest);

// One scrape's text, with /proc read, after traffic on a few routes and codes.
void buildScrape(benchmark::State& state) {
    metrics::exporter e(http::boundListener(-1, false, ":0"), 0);
    auto stats = newServer("k", std::chrono::seconds(10), {});
    http::routeTable router;
    router.handle("/health", handleHealth);
    router.handle("/api/stats", [](http::replyWriter&, const http::requestView&) {});
    e.watch(router, *stats);
    router.observer()->answered(0, 200);
    router.observer()->answered(1, 500);
    router.observer()->answered(http::kNotFoundAnswer, 404);
    for (auto _ : state) benchmark::DoNotOptimize(e.scrape());
}
BENCHMARK(buildScrape);

}  // namespace
