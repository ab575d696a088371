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

// A reply whose status line names the refresh it answers, with a small length-framed body.
scriptedReply markedReply(const std::string& status) {
    scriptedReply reply = statusReply("HTTP/1.1 " + status);
    reply.body = {{"unavailable\n"}};
    return reply;
}

// Bytes that follow a complete reply on the kept connection answer no request: the next
// refresh goes over a new connection and gets its own reply, wherever the bytes came (in a
// TLS record of their own, or in the one that ended the reply). Each reply but the last names
// its refresh, so a refresh served another's answer shows.
TEST(upstreamReuse, bytesAfterACompleteReplyAreNoRefreshsAnswer) {
    const stats::PunishmentStats unsolicited{true, 77, 77, 77, 77, 77};
    const stats::PunishmentStats last{true, 3, 3, 3, 3, 3};
    const std::string unsolicitedBody = statsBody(unsolicited);
    const std::string wholeReply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(unsolicitedBody.size()) + "\r\n\r\n" + unsolicitedBody;
    struct testCase {
        const char* name;
        const char* status;  // of the replies that name their refresh
        std::string after;   // what follows each reply
        bool bodyAfter;      // the reply's own body is the bytes after its head (a 304's)
    };
    const testCase cases[] = {
        {"an unsolicited whole reply", "503", wholeReply, false},
        {"a CRLF after every reply", "503", "\r\n", false},
        {"the rest of a body longer than its Content-Length", "503", "and more of it\n", false},
        {"a body sent with a 304", "304", unsolicitedBody, true},
    };
    for (const auto& c : cases) {
        for (bool sameRecord : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (sameRecord ? ", in the reply's last record"
                                                           : ", in a record of its own"));
            testUpstream upstream;
            statsService service(QSTATS_BINARY, upstream.url());
            std::vector<scriptedReply> replies = {markedReply(std::string(c.status) + " reply 1"),
                                                  markedReply(std::string(c.status) + " reply 2"),
                                                  statsReply(last)};
            for (scriptedReply& reply : replies) {
                if (c.bodyAfter && &reply != &replies.back()) {
                    reply.body.clear();
                    reply.declaredLength = c.after.size();
                }
                reply.after = {c.after};
                reply.afterInLastRecord = sameRecord;
                upstream.enqueue(reply);
            }
            // Each refresh comes once the bytes after the reply before it are there.
            expectReply(service, 500,
                        "{\"error\":\"bad status: " + std::string(c.status) + " reply 1\"}\n");
            ASSERT_TRUE(upstream.waitForRepliesWritten(1, 5s));
            expectReply(service, 500,
                        "{\"error\":\"bad status: " + std::string(c.status) + " reply 2\"}\n");
            ASSERT_TRUE(upstream.waitForRepliesWritten(2, 5s));
            expectReply(service, 200, statsBody(last) + "\n");
            EXPECT_EQ(upstream.requestCount(), 3u);
            // What follows a reply in its last record libcurl may drop with that read (a
            // head without a body, a chunked body); what waits on the socket costs the
            // connection.
            if (!sameRecord) {
                EXPECT_EQ(upstream.connectionCount(), 3u);
            }
            EXPECT_TRUE(service.running()) << service.log();
        }
    }
}

}  // namespace
}  // namespace qstats::testing
