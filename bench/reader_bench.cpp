// Micro-benchmark of the streaming snapshot reader on a large body, in MB/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "stats/stats_json.hpp"

namespace {

using namespace qstats;
using namespace qstats::stats;

// The record with a large member that the reader must check and skip, as an upstream that
// grew a field might send; about 4 MiB.
std::string largeBody() {
    std::string body = R"({"success":true,"history":[)";
    for (int i = 0; i < 200000; ++i) {
        if (i) body.push_back(',');
        body += R"({"at":)" + std::to_string(1700000000 + i) + R"(,"n":"x"})";
    }
    body += R"(],"watchdog_lastMinute":1,"watchdog_rollingDaily":2,"watchdog_total":3,)"
            R"("staff_rollingDaily":4,"staff_total":5})";
    return body;
}

void readLargeBody(benchmark::State& state) {
    const std::string body = largeBody();
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        stats::statsReader reader;
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            auto piece = std::string_view(body).substr(at, chunk);
            if (reader.feed(piece) != stats::statsReader::readProgress::needMore) break;
        }
        auto read = reader.finish();
        if (!read || read->StaffTotal != 5) state.SkipWithError("the body did not read back");
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(readLargeBody)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
