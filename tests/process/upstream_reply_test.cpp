// The real binary against upstream replies that are not what they should be: status lines
// and framing that the service refuses rather than read one way or another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/quote.hpp"
#include "upstream_checks.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;

const std::string kReportedFailure = "quorbex api reported failure";

// The service's reply body for a failed exchange with the error `message`.
std::string errorBody(const std::string& message) {
    return "{\"error\":" + base::quoted(message) + "}\n";
}

// A reply whose body is a complete record that says the upstream failed, which is not cached:
// read, it fails the exchange with kReportedFailure; refused, with `error`.
struct replyCase {
    std::string name;
    scriptedReply reply;
    std::string error;  // empty: the reply is read
};

// Each reply answers one request of its own, in turn: the service's error is the case's, and
// a refused reply costs its connection, while one that is read leaves it for the next.
void expectEachReadOrRefused(testUpstream& upstream, statsService& service,
                             const std::vector<replyCase>& cases) {
    std::size_t connections = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upstream.enqueue(c.reply);
        auto r = exchange(service.port(), kGetStats);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, errorBody(c.error.empty() ? kReportedFailure : c.error));
        EXPECT_EQ(upstream.connectionCount(), connections);
        if (!c.error.empty()) ++connections;
    }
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
    const std::string prefix = "Get " + base::quoted(upstream.url() + "/v2/punishmentstats") + ": ";
    const std::string value = statsBody(stats::PunishmentStats{.Success = false});
    const std::string length = std::to_string(value.size());
    const std::pair<std::vector<std::string>, std::string> fields[] = {
        {{"5", length}, prefix + "conflicting Content-Length values \"5\" and \"" + length + "\""},
        {{length + ", 5"},
         prefix + "conflicting Content-Length values \"" + length + "\" and \"5\""},
        {{length + "x"}, prefix + "invalid Content-Length \"" + length + "x\""},
        {{length, length}, ""},
        {{length + ", " + length}, ""},
    };
    std::vector<replyCase> cases;
    for (const auto& [contentLengths, error] : fields) {
        scriptedReply reply;
        reply.framing = bodyFraming::byHeaders;
        for (const std::string& field : contentLengths)
            reply.headers.emplace_back("Content-Length", field);
        reply.body = {{value}};
        cases.push_back({::testing::PrintToString(contentLengths), reply, error});
    }
    expectEachReadOrRefused(upstream, service, cases);
}

// The request goes out as HTTP/1.1, and only an HTTP/1.1 or HTTP/1.0 status line answers it:
// any other version is refused, and its connection closed.
TEST(upstreamFault, aStatusLineOfAnotherVersionIsRefusedAndCostsTheConnection) {
    testUpstream upstream;
    statsService service(QSTATS_BINARY, upstream.url());
    const std::string prefix = "Get " + base::quoted(upstream.url() + "/v2/punishmentstats") + ": ";
    // libcurl refuses these itself, in its own words.
    const std::string kUnsupported = prefix + "Unsupported HTTP version in response";
    const std::pair<std::string, std::string> lines[] = {
        {"HTTP/x.y 200 OK", prefix + "malformed status line \"HTTP/x.y 200 OK\""},
        {"HTTP/2 200 OK", prefix + "malformed status line \"HTTP/2 200 OK\""},
        {"HTTP/2 200", prefix + "malformed status line \"HTTP/2 200\""},
        {"HTTP/1 200 OK", kUnsupported},
        {"HTTP/12 200 OK", kUnsupported},
        {"HTTP/1.1.1 200 OK", prefix + "Unsupported response code in HTTP response"},
        {"HTTP/3 200 OK", prefix + "Unsupported HTTP version (3.0) in response"},
        {"HTTP/1.1 200 OK", ""},
        {"HTTP/1.0 200 OK", ""},  // last: libcurl closes after an HTTP/1.0 reply itself
    };
    std::vector<replyCase> cases;
    for (const auto& [statusLine, error] : lines) {
        scriptedReply reply = statsReply(stats::PunishmentStats{.Success = false});
        reply.statusLine = statusLine;
        cases.push_back({statusLine, reply, error});
    }
    expectEachReadOrRefused(upstream, service, cases);
}

// A chunked body is read one way only: a chunk size is hex digits, followed by nothing but
// blanks and `;`-led extensions up to its line end, and chunked is the one transfer coding,
// applied once. Anything else fails the exchange and costs its connection.
TEST(upstreamFault, chunkedFramingThatIsNotStrictIsRefusedAndCostsTheConnection) {
    testUpstream upstream;
    statsService service(QSTATS_BINARY, upstream.url());
    const std::string prefix = "Get " + base::quoted(upstream.url() + "/v2/punishmentstats") + ": ";
    const std::string value = statsBody(stats::PunishmentStats{.Success = false});
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", value.size());
    // The value in one chunk whose size line goes on with `afterSize`, then the last chunk,
    // whose size line goes on with `afterLast`.
    auto chunks = [&](const std::string& afterSize, const std::string& afterLast) {
        return hex + afterSize + "\r\n" + value + "\r\n0" + afterLast + "\r\n\r\n";
    };
    auto badSizeLine = [&](const std::string& lineSoFar) {
        return "malformed chunk size line " + base::quoted(hex + lineSoFar);
    };
    const std::string kTwice = prefix + "Transfer-Encoding applies chunked more than once";
    const std::vector<std::string> kChunked = {"chunked"};
    struct framing {
        const char* name;
        std::vector<std::string> transferEncodings;  // one field each
        std::string body;
        std::string error;                    // the service's error text; empty: the reply is read
        const char* contentLength = nullptr;  // a Content-Length field beside them
    };
    const framing framings[] = {
        {"junk after the size", kChunked, chunks("zz", ""), badSizeLine("z")},
        {"a blank and junk after the size", kChunked, chunks(" zz", ""), badSizeLine(" z")},
        {"a tab and junk after the size", kChunked, chunks("\tjunk", ""), badSizeLine("\tj")},
        {"junk after every size", kChunked, chunks("zz", "zz"), badSizeLine("z")},
        {"chunked twice in one field", {"chunked, chunked"}, chunks("", ""), kTwice},
        {"chunked in two fields", {"chunked", "chunked"}, chunks("", ""), kTwice},
        {"identity, then chunked",
         {"identity", "chunked"},
         chunks("", ""),
         prefix + "unsupported transfer coding \"identity\""},
        {"an extension with a value", kChunked, chunks(";name=value", ""), ""},
        {"a blank, then an extension", kChunked, chunks(" ;name", ""), ""},
        {"plain chunks", kChunked, chunks("", ""), ""},
        {"chunked beside a Content-Length", kChunked, chunks("", ""),
         prefix + "both Transfer-Encoding and Content-Length", "5"},
    };
    std::vector<replyCase> cases;
    for (const auto& f : framings) {
        scriptedReply reply;
        reply.framing = bodyFraming::byHeaders;
        for (const std::string& field : f.transferEncodings)
            reply.headers.emplace_back("Transfer-Encoding", field);
        if (f.contentLength) reply.headers.emplace_back("Content-Length", f.contentLength);
        reply.body = {{f.body}};
        cases.push_back({f.name, reply, f.error});
    }
    expectEachReadOrRefused(upstream, service, cases);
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

}  // namespace
}  // namespace qstats::testing
