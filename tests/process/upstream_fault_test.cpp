// The real binary against an upstream that misbehaves: cut bodies, huge bodies, trickles,
// a TLS handshake that never completes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "support/raw_http.hpp"
#include "support/stats_service.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kGetStats = "GET /api/stats HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kGetHealth = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep freed memory aside (AddressSanitizer's quarantine holds up
// to 256 MiB), so resident size says nothing about the service's own use there.
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

// The service's reply body for a snapshot.
std::string servedBody(const stats::PunishmentStats& stats) {
    return statsBody(stats) + "\n";
}

void expectStillServing(statsService& service) {
    EXPECT_TRUE(service.running()) << "the service died: " << service.log();
    auto health = exchange(service.port(), kGetHealth);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_THAT(service.log(), ::testing::Not(HasSubstr(kServiceKey)));
}

TEST(upstreamFault, aBodyCutShortFailsThatRequestAndTheNextOneTriesAgain) {
    testUpstream upstream;
    statsService service(QSTATS_BINARY, upstream.url());
    const std::string body = statsBody(sampleStats());
    const std::string half = body.substr(0, body.size() / 2);
    struct testCase {
        const char* name;
        bodyFraming framing;
        bodyEnding ending;
        const char* cause;  // the part of the error message that names what happened
    };
    const testCase cases[] = {
        {"reset, length", bodyFraming::contentLength, bodyEnding::reset,
         "Connection reset by peer"},
        {"reset, chunked", bodyFraming::chunked, bodyEnding::reset, "Connection reset by peer"},
        {"close, length", bodyFraming::contentLength, bodyEnding::close, "bytes remaining to read"},
        {"close, chunked", bodyFraming::chunked, bodyEnding::close,
         "outstanding read data remaining"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scriptedReply cut;
        cut.framing = c.framing;
        cut.declaredLength = body.size();
        cut.body = {{half}, {"", 50ms}};
        cut.ending = c.ending;
        upstream.enqueue(cut);
        auto r = exchange(service.port(), kGetStats);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_THAT(r->body, StartsWith("{\"error\":\""));
        EXPECT_THAT(r->body, HasSubstr(c.cause));
    }
    // Nothing of a cut body was kept: the next exchange is a new one, and it succeeds.
    auto r = exchange(service.port(), kGetStats);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, servedBody(sampleStats()));
    EXPECT_EQ(upstream.requestCount(), std::size(cases) + 1);
    expectStillServing(service);
}

// A 200 reply of about 100 MB whose counts come after a long stretch that the reader must
// skip. The service reads it as it streams, so its resident memory barely moves.
TEST(upstreamFault, aHundredMegabyteBodyIsReadInBoundedMemory) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the service reads about 7 MB/s, short of 100 MB in its 10 s;
    // 20 MB leaves room for a busy two-core machine.
    constexpr std::size_t kBodyBytes = 20'000'000;
#elif defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer 100 MB took 6.9 s of the 10 s on a two-core CI machine, and
    // 57 MB was all it read in 10 s with that machine's cores shared twice over.
    constexpr std::size_t kBodyBytes = 40'000'000;
#else
    constexpr std::size_t kBodyBytes = 100'000'000;
#endif
    constexpr long kMaxGrowthKiB = 16 * 1024;
    const stats::PunishmentStats counts{true, 11, 22, 33, 44, 55};
    const std::string record = statsBody(counts);  // {"success":true,...}
    const std::string rest = record.substr(1);     // "success":true,...}
    struct testCase {
        const char* name;
        std::vector<bodyPiece> body;
    };
    const testCase cases[] = {
        {"an unknown array of numbers first",
         {{"{\"padding\":["}, {"0,", 0ms, kBodyBytes / 2}, {"0]," + rest}}},
        {"white space first", {{"{"}, {" \t\r\n", 0ms, kBodyBytes / 4}, {rest}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testUpstream upstream;
        // A fresh service each time: the first success is cached for 10 s.
        statsService service(QSTATS_BINARY, upstream.url());
        // A failed exchange first, so that the TLS and HTTP machinery is warm when measured.
        upstream.enqueue(statusReply("HTTP/1.1 503 Service Unavailable"));
        auto warm = exchange(service.port(), kGetStats);
        ASSERT_TRUE(warm);
        ASSERT_EQ(warm->status, 500);

        scriptedReply huge;
        huge.framing = bodyFraming::chunked;
        huge.body = c.body;
        upstream.enqueue(huge);
        const long before = residentKiB(service.pid()).value_or(0);
        auto r = exchange(service.port(), kGetStats);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->body, servedBody(counts));
        // The peak since start-up bounds the peak of this exchange from above.
        const long growth = peakResidentKiB(service.pid()).value_or(kMaxGrowthKiB) - before;
        std::printf("[ figure   ] %s: peak RSS growth %ld KiB\n", c.name, growth);
        if (kResidentSizeMeaningful) {
            EXPECT_LT(growth, kMaxGrowthKiB);
        }
        expectStillServing(service);
    }
}

TEST(upstreamFault, aBodyTrickledAByteAtATimeWithinTheLimitIsRead) {
    testUpstream upstream;
    statsService service(QSTATS_BINARY, upstream.url());
    const stats::PunishmentStats counts{true, 1, 2, 3, 4, 5};
    scriptedReply trickle;
    trickle.framing = bodyFraming::chunked;
    for (char c : statsBody(counts)) trickle.body.push_back({std::string(1, c), 15ms});
    upstream.enqueue(trickle);
    auto r = exchange(service.port(), kGetStats);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, servedBody(counts));
    expectStillServing(service);
}

// A status line is a 200 only with exactly those three digits, then a blank or its end. Each
// reply here carries a good record, which must not become a snapshot.
TEST(upstreamFault, aStatusCodeThatIsNotExactly200IsABadStatus) {
    testUpstream upstream;
    statsService service(QSTATS_BINARY, upstream.url());
    struct testCase {
        std::string statusLine;
        std::string body;  // the service's reply body
    };
    const testCase cases[] = {
        {"HTTP/1.1 200x OK", "{\"error\":\"bad status: 200x OK\"}\n"},
        {"HTTP/1.1 200OK", "{\"error\":\"bad status: 200OK\"}\n"},
        {"HTTP/1.1 200\tOK", "{\"error\":\"bad status: 200\\tOK\"}\n"},
        {"HTTP/1.1 200: OK", "{\"error\":\"bad status: 200: OK\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statusLine);
        scriptedReply reply = statsReply();
        reply.statusLine = c.statusLine;
        upstream.enqueue(reply);
        auto r = exchange(service.port(), kGetStats);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, c.body);
    }
    // The same record under a proper status line, with and without a reason phrase.
    for (std::string statusLine : {"HTTP/1.1 200", "HTTP/1.1 200 Fine"}) {
        SCOPED_TRACE(statusLine);
        testUpstream fine;
        statsService fresh(QSTATS_BINARY, fine.url());
        scriptedReply reply = statsReply();
        reply.statusLine = statusLine;
        fine.enqueue(reply);
        auto r = exchange(fresh.port(), kGetStats);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->body, servedBody(sampleStats()));
    }
    expectStillServing(service);
}

// A 101 was never asked for: it is a final status that is not 200, and the connection it came
// on no longer speaks HTTP, so nothing after it is read as a reply or a body. A fresh service
// for each case: a snapshot made from what follows a 101 would answer the next ones.
TEST(upstreamFault, aSwitchingProtocolsReplyIsABadStatusAndCostsItsConnection) {
    const stats::PunishmentStats counts{true, 101, 101, 101, 101, 101};
    scriptedReply framed = statsReply(counts);
    framed.statusLine = "HTTP/1.1 101 Switching Protocols";
    scriptedReply unframed = framed;
    unframed.headers.emplace_back("Upgrade", "websocket");
    unframed.framing = bodyFraming::byHeaders;
    scriptedReply beforeAReply = statsReply(counts);
    beforeAReply.interim = {"HTTP/1.1 101 Switching Protocols"};
    struct testCase {
        const char* name;
        scriptedReply reply;
    };
    const testCase cases[] = {
        {"a record with a length", framed},
        {"a record without a length", unframed},
        {"a whole 200 reply", beforeAReply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testUpstream upstream;
        statsService service(QSTATS_BINARY, upstream.url());
        upstream.enqueue(c.reply);
        auto r = exchange(service.port(), kGetStats);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, "{\"error\":\"bad status: 101 Switching Protocols\"}\n");
        EXPECT_TRUE(upstream.waitForClosed(1, 5s)) << "the 101's connection stays open";

        r = exchange(service.port(), kGetStats);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->body, servedBody(sampleStats()));
        EXPECT_EQ(upstream.connectionCount(), 2u);
        expectStillServing(service);
    }
}

// Content-Length fields that give two values leave the reply without a trusted end: it is
// refused, and its connection closed; the same value given twice is the one length. Each body
// is a complete value that says the upstream failed, which is not cached, so that every
// request makes an exchange.
TEST(upstreamFault, conflictingContentLengthValuesAreRefusedAndCostTheConnection) {
    testUpstream upstream;
    statsService service(QSTATS_BINARY, upstream.url());
    const std::string url = upstream.url() + "/v2/punishmentstats";
    const std::string value = statsBody(stats::PunishmentStats{.Success = false});
    const std::string length = std::to_string(value.size());
    const std::string kFailure = "{\"error\":\"quorbex api reported failure\"}\n";
    const std::string kRefusedPrefix = "{\"error\":\"Get \\\"" + url + "\\\": ";
    struct testCase {
        std::vector<std::string> contentLengths;  // one field each
        std::string body;                         // the service's reply body
        bool keeps;                               // the connection serves the next request
    };
    const testCase cases[] = {
        {{"5", length},
         kRefusedPrefix + "conflicting Content-Length values \\\"5\\\" and \\\"" + length +
             "\\\"\"}\n",
         false},
        {{length + ", 5"},
         kRefusedPrefix + "conflicting Content-Length values \\\"" + length +
             "\\\" and \\\"5\\\"\"}\n",
         false},
        {{length + "x"},
         kRefusedPrefix + "invalid Content-Length \\\"" + length + "x\\\"\"}\n",
         false},
        {{length, length}, kFailure, true},
        {{length + ", " + length}, kFailure, true},
    };
    std::size_t connections = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.contentLengths));
        scriptedReply reply;
        reply.framing = bodyFraming::byHeaders;
        for (const std::string& field : c.contentLengths)
            reply.headers.emplace_back("Content-Length", field);
        reply.body = {{value}};
        upstream.enqueue(reply);
        auto r = exchange(service.port(), kGetStats);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(upstream.connectionCount(), connections);
        if (!c.keeps) ++connections;
    }
    expectStillServing(service);
}

// libcurl refuses a response header line over 100 KiB; the reply says so, not that memory
// ran out.
TEST(upstreamFault, aHeaderLineOverTheLimitIsReportedAsTooLarge) {
    testUpstream upstream;
    statsService service(QSTATS_BINARY, upstream.url());
    const std::string url = upstream.url() + "/v2/punishmentstats";
    const std::string longText(150 << 10, 'a');
    scriptedReply longField = statsReply();
    longField.headers.emplace_back("X-Long", longText);
    scriptedReply longReason = statsReply();
    longReason.statusLine = "HTTP/1.1 200 " + longText;
    for (const scriptedReply& reply : {longField, longReason}) {
        upstream.enqueue(reply);
        auto r = exchange(service.port(), kGetStats);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, "{\"error\":\"Get \\\"" + url +
                               "\\\": response header line too large (over 102400 bytes)\"}\n");
    }
    expectStillServing(service);
}

// The one test here that waits out the service's 10 s limit on an exchange.
TEST(upstreamFault, aHandshakeThatNeverCompletesFailsAtTheLimitWhileHealthAnswers) {
    testUpstream upstream({.stallHandshake = true});
    statsService service(QSTATS_BINARY, upstream.url());
    auto stats =
        std::async(std::launch::async, [&] { return exchange(service.port(), kGetStats); });
    int healthAnswers = 0;
    while (stats.wait_for(200ms) != std::future_status::ready && healthAnswers < 100) {
        auto health = exchange(service.port(), kGetHealth);
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        ++healthAnswers;
    }
    auto r = stats.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    const std::string url = upstream.url() + "/v2/punishmentstats";
    EXPECT_THAT(r->body, StartsWith("{\"error\":\"Get \\\"" + url + "\\\": "));
    // libcurl's text for the timeout: the transfer's check, or the handshake's if it saw the
    // deadline first (a busy machine).
    EXPECT_THAT(r->body, AnyOf(HasSubstr("timed out after"), HasSubstr("SSL connection timeout")));
    // /health kept answering the whole time (a 200 ms pace over about 10 s).
    EXPECT_GE(healthAnswers, 20);
    EXPECT_EQ(upstream.connectionCount(), 1u);
    expectStillServing(service);
}

}  // namespace
}  // namespace qstats::testing
