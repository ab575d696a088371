// Micro-benchmarks of the metrics: what counting costs a request, and what a scrape costs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "front/endpoints.hpp"
#include "metrics/exporter.hpp"
#include "metrics/traffic.hpp"

namespace {

using namespace qstats;
using namespace qstats::stats;
using namespace qstats::front;

// What the main port's session adds to each answered request with metrics on, with 1, 4 and
// 15 threads answering on the same tally at once: every thread counts the same route and
// code back to back, so the threads contend as hard as they ever can (a real request takes
// 10-12 us between two counts).
void countAnsweredRequest(benchmark::State& state) {
    static std::unique_ptr<metrics::trafficTally> tally;
    // The setup and the teardown run on the first thread alone; every thread waits for the
    // other ones at the start of the loop and at its end.
    if (state.thread_index() == 0)
        tally = std::make_unique<metrics::trafficTally>(
            std::vector<std::string>{"/health", "/api/stats"});
    for (auto _ : state) {
        // Through the router's observer pointer, as the session calls it.
        httpd::trafficObserver* observer = tally.get();
        benchmark::DoNotOptimize(observer);
        observer->answered(1, 200);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        benchmark::DoNotOptimize(tally->sum());
        tally.reset();
    }
}
BENCHMARK(countAnsweredRequest)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

// The same count amid about a microsecond of work per request (a dependent chain of 1,000
// multiply-adds; a real request takes ten times as long), without the count (argument 0) and
// with it (1): the difference is what counting adds where the threads do something besides.
void countAmidWork(benchmark::State& state) {
    static std::unique_ptr<metrics::trafficTally> tally;
    if (state.thread_index() == 0)
        tally = std::make_unique<metrics::trafficTally>(
            std::vector<std::string>{"/health", "/api/stats"});
    const bool count = state.range(0) != 0;
    std::uint64_t x = static_cast<std::uint64_t>(state.thread_index()) + 1;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
        benchmark::DoNotOptimize(x);
        httpd::trafficObserver* observer = tally.get();
        benchmark::DoNotOptimize(observer);
        if (count) observer->answered(1, 200);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) tally.reset();
}
BENCHMARK(countAmidWork)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

// One scrape's text, with /proc read, after traffic on a few routes and codes.
void buildScrape(benchmark::State& state) {
    metrics::exporter e(http::boundListener(-1, false, 0, ":0"), 0);
    auto stats = newServer("k", std::chrono::seconds(10), {});
    httpd::routeTable router;
    router.handle("/health", handleHealth);
    router.handle("/api/stats", [](httpd::replyWriter&, const httpd::requestView&) {});
    e.watch(router, *stats);
    e.trafficRecorder()->answered(0, 200);
    e.trafficRecorder()->answered(1, 500);
    e.trafficRecorder()->answered(httpd::kNotFoundAnswer, 404);
    for (auto _ : state) benchmark::DoNotOptimize(e.scrape());
}
BENCHMARK(buildScrape);

}  // namespace
