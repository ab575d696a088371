// Micro-benchmarks of what a fresh request costs: routing, the reply, the JSON, the quoted form.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "base/quote.hpp"
#include "front/endpoints.hpp"
#include "http/path.hpp"
#include "httpd/reply.hpp"
#include "httpd/router.hpp"
#include "httpd/session.hpp"
#include "stats/stats_json.hpp"

namespace {

using namespace qstats;
using namespace qstats::stats;
using namespace qstats::front;

const stats::PunishmentStats kSample{true, 1234, 98765, 12345678, 4321, 7654321};

httpd::routeTable serviceLikeRouter() {
    httpd::routeTable router;
    router.handle("/health", handleHealth);
    router.handle("/api/stats", [](httpd::replyWriter& w, const httpd::requestView&) {
        w.setHeader("Content-Type", "application/json");
        w.setHeader("Access-Control-Allow-Origin", "*");
        w.write(stats::statsJson(kSample));
    });
    return router;
}

// Splitting the target and finding the route of a request line's path.
void routeRequestLine(benchmark::State& state) {
    httpd::routeTable table = serviceLikeRouter();
    httpd::threadRouter router(table);
    std::string_view target = "/health?probe=1";
    for (auto _ : state) {
        auto split = http::parseRequestTarget(target);
        httpd::requestView r{.method = "GET",
                             .target = target,
                             .path = split->path,
                             .query = split->query,
                             .hasQuery = split->hasQuery};
        httpd::replyWriter w;
        router.serve(w, r);
        benchmark::DoNotOptimize(w);
    }
}
BENCHMARK(routeRequestLine);

// The whole protocol core for one keep-alive request: parse, route, serialise.
void sessionRoundTrip(benchmark::State& state) {
    httpd::routeTable table = serviceLikeRouter();
    httpd::threadRouter router(table);
    httpd::requestPool pool;
    const httpd::sessionShared shared{.router = router, .pool = &pool};
    httpd::sessionCore session(shared);
    httpd::wireReply out;
    std::string_view request =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: b\r\n\r\n";
    for (auto _ : state) {
        out.clear();
        session.next(out, "Sat, 02 Jan 2027 10:00:00 GMT");  // read
        session.feed(request);
        session.next(out, "Sat, 02 Jan 2027 10:00:00 GMT");  // write
        benchmark::DoNotOptimize(out.body.data());
    }
    state.SetBytesProcessed(state.iterations() * request.size());
}
BENCHMARK(sessionRoundTrip);

// The wire form of a reply set header by header, as handlers without a fixed head do.
void buildReply(benchmark::State& state) {
    httpd::wireReply out;
    std::string body = stats::statsJson(kSample);
    for (auto _ : state) {
        httpd::replyWriter w;
        w.setHeader("Content-Type", "application/json");
        w.setHeader("Access-Control-Allow-Origin", "*");
        w.write(body);
        out.clear();
        w.serialize(out, {});
        benchmark::DoNotOptimize(out.head.data());
    }
}
BENCHMARK(buildReply);

// The same bytes from a head formatted once and a body written once, as /api/stats does: a
// thread's wireReply keeps them whole for the second, so this is the reply taken as it stands.
void buildFixedReply(benchmark::State& state) {
    static const httpd::fixedHead head(
        200, {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}});
    httpd::wireReply out;
    std::string body = stats::statsJson(kSample);
    for (auto _ : state) {
        httpd::replyWriter w;
        w.writeFixed(head, body);
        out.clear();
        w.serialize(out, {});
        benchmark::DoNotOptimize(out.body.data());
    }
}
BENCHMARK(buildFixedReply);

void writeSnapshotJson(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        stats::appendStatsJson(out, kSample);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(writeSnapshotJson);

// The quoted form of a typical error message, and of one full of bytes to escape.
void quoteMessage(benchmark::State& state) {
    std::string text =
        state.range(0) == 0
            ? "Get \"https://api.quorbex.net/v2/punishmentstats\": Could not resolve host"
            : std::string("caf\xc3\xa9 \x01\xff\"\\ \xe2\x80\x8b tab\there ") + "\xf0\x9f\x98\x80";
    std::string out;
    for (auto _ : state) {
        out.clear();
        base::appendQuoted(out, text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(quoteMessage)->Arg(0)->Arg(1);

}  // namespace
