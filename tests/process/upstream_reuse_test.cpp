// The real binary keeps its upstream connection from one refresh to the next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/raw_http.hpp"
#include "support/stats_service.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;

const std::string kGetStats = "GET /api/stats HTTP/1.1\r\nHost: a\r\n\r\n";
// A failure is not cached, so every request after one makes a refresh of its own: that is
// how these tests make many refreshes without waiting out the 10 s lifetime of a snapshot.
const std::string kFailure = "{\"error\":\"quorbex api reported failure\"}\n";

// A complete reply whose value says the upstream failed: {"success":false,...}.
scriptedReply failedValue(bodyFraming framing = bodyFraming::contentLength) {
    scriptedReply reply = statsReply(stats::PunishmentStats{.Success = false, .StaffTotal = 7});
    reply.framing = framing;
    return reply;
}

// Asks for the statistics and expects `status` with `body`.
void expectReply(statsService& service, int status, const std::string& body) {
    auto r = exchange(service.port(), kGetStats);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
}

// Each refresh is answered from its value, over the one connection, whatever follows the
// value in its body, as long as the body ends with what came with the value. A body whose
// rest comes later, or never, is answered at once too, and only that one costs its
// connection.
TEST(upstreamReuse, refreshesShareOneConnectionAndNeverWaitForTheRestOfABody) {
    testUpstream upstream;
    statsService service(QSTATS_BINARY, upstream.url());
    scriptedReply trailing = failedValue();
    trailing.body.front().bytes += "\n{\"ignored\":[1,2,3]}";
    scriptedReply pieces = failedValue(bodyFraming::chunked);
    const std::string value = pieces.body.front().bytes;
    pieces.body = {{value.substr(0, 12)}, {value.substr(12), 20ms}};
    scriptedReply interim = failedValue();
    interim.interim = {"HTTP/1.1 100 Continue"};
    const scriptedReply refreshes[] = {
        failedValue(), failedValue(bodyFraming::chunked), trailing, pieces, interim,
        failedValue(), failedValue(bodyFraming::chunked)};
    for (const scriptedReply& reply : refreshes) upstream.enqueue(reply);
    for (std::size_t i = 0; i < std::size(refreshes); ++i) {
        SCOPED_TRACE(i);
        expectReply(service, 500, kFailure);
    }
    EXPECT_EQ(upstream.requestCount(), std::size(refreshes));
    EXPECT_EQ(upstream.connectionCount(), 1u);

    // A service that waited for the rest would keep the connection of the first.
    scriptedReply restLater = failedValue();
    restLater.body.push_back({" ", 1s});
    scriptedReply stalls = failedValue();
    stalls.declaredLength = stalls.body.front().bytes.size() + 1000;
    stalls.ending = bodyEnding::stall;
    scriptedReply stallsChunked = failedValue(bodyFraming::chunked);
    stallsChunked.ending = bodyEnding::stall;
    for (const scriptedReply& reply : {restLater, stalls, stallsChunked}) {
        upstream.enqueue(reply);
        expectReply(service, 500, kFailure);
    }
    // The last refresh succeeds, over the connection that replaced the last stalled one.
    expectReply(service, 200, statsBody(sampleStats()) + "\n");
    EXPECT_EQ(upstream.connectionCount(), 4u);
    EXPECT_TRUE(service.running()) << service.log();
}

TEST(upstreamReuse, anUpstreamThatClosesTheKeptConnectionCostsNoFailedRefresh) {
    testUpstream upstream;
    statsService service(QSTATS_BINARY, upstream.url());
    scriptedReply closing = failedValue();
    closing.ending = bodyEnding::closeWhenIdle;  // closed right after its reply, unannounced
    closing.stallFor = 0ms;
    upstream.enqueue(closing);
    expectReply(service, 500, kFailure);
    ASSERT_TRUE(upstream.waitForClosed(1, 5s));

    expectReply(service, 200, statsBody(sampleStats()) + "\n");
    EXPECT_EQ(upstream.connectionCount(), 2u);
    EXPECT_EQ(upstream.requestCount(), 2u);
    EXPECT_TRUE(service.running()) << service.log();
}

}  // namespace
}  // namespace qstats::testing
