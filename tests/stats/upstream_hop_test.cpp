// Tests for the reading of one upstream reply from the lines and pieces libcurl hands over.
#include "stats/upstream_hop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qstats::stats {
namespace {

// Writes down what the hop passes on, in order: "head 200 200 OK", "body <bytes>".
struct loggingSink : responseSink {
    bool onHead(int status, std::string_view text) override {
        events.push_back("head " + std::to_string(status) + " " + std::string(text));
        return wantBody;
    }
    bool onBody(std::string_view chunk) override {
        events.push_back("body " + std::string(chunk));
        return true;
    }
    bool wantBody = true;
    std::vector<std::string> events;
};

// Feeds `lines` (each a header line without its CR LF, "" for a blank one) as libcurl's header
// callback would, up to the one at which the hop ends the transfer; then `body`, whatever the
// hop said, where libcurl would have stopped. How many lines were taken.
std::size_t feed(upstreamHop& hop, const std::vector<std::string>& lines,
                 const std::vector<std::string>& body = {}) {
    std::size_t taken = 0;
    for (const std::string& line : lines) {
        ++taken;
        if (!hop.takeHeaderLine(line + "\r\n")) break;
    }
    for (const std::string& chunk : body) hop.takeBody(chunk);
    return taken;
}

// A 200 with `fields`, then `body`, which holds "{}": the sink gets the head and "{}", or, when
// `refusal` is not empty, the hop refuses the reply with it at a field and the sink sees nothing.
void expectFieldsTakenOrRefused(const std::vector<std::string>& fields, const std::string& body,
                                const std::string& refusal) {
    SCOPED_TRACE(::testing::PrintToString(fields));
    loggingSink sink;
    upstreamHop hop(sink);
    std::vector<std::string> lines = {"HTTP/1.1 200 OK"};
    lines.insert(lines.end(), fields.begin(), fields.end());
    lines.push_back("");
    const std::size_t taken = feed(hop, lines, {body});
    if (refusal.empty()) {
        EXPECT_EQ(taken, lines.size());
        EXPECT_FALSE(hop.refusal());
        EXPECT_EQ(sink.events, (std::vector<std::string>{"head 200 200 OK", "body {}"}));
        return;
    }
    EXPECT_LT(taken, lines.size());
    ASSERT_TRUE(hop.refusal());
    EXPECT_EQ(*hop.refusal(), refusal);
    EXPECT_TRUE(sink.events.empty());
    EXPECT_FALSE(hop.takeHeaderLine("\r\n"));
}

TEST(upstreamHop, passesOnTheFinalHeadOnceAndOnlyItsBody) {
    struct testCase {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> body;
        std::vector<std::string> events;
        bool stopped;
    };
    const testCase cases[] = {
        {"a 200",
         {"HTTP/1.1 200 OK", "Content-Length: 2", ""},
         {"{}"},
         {"head 200 200 OK", "body {}"},
         false},
        {"interim replies first",
         {"HTTP/1.1 100 Continue", "", "HTTP/1.1 103 Early Hints", "Link: </x>", "",
          "HTTP/1.1 200 OK", ""},
         {"{}"},
         {"head 200 200 OK", "body {}"},
         false},
        // libcurl ends the header at a 101 it did not ask for and hands over what follows as
        // body: the JSON, or a whole reply.
        {"a 101 with a record after it",
         {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", ""},
         {"{\"success\":true}"},
         {"head 101 101 Switching Protocols"},
         true},
        {"a 101, then a whole 200 reply",
         {"HTTP/1.1 101 Switching Protocols", ""},
         {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
         {"head 101 101 Switching Protocols"},
         true},
        {"a body before any head", {"HTTP/1.1 100 Continue"}, {"{}"}, {}, false},
        {"a status line among the trailers",
         {"HTTP/1.1 200 OK", "", "HTTP/1.1 500 Oops", ""},
         {"{}"},
         {"head 200 200 OK", "body {}"},
         false},
        {"a redirect's body is no one's",
         {"HTTP/1.1 302 Found", "Location: /next", ""},
         {"moved"},
         {},
         false},
        {"a 302 without a Location is an answer",
         {"HTTP/1.1 302 Found", ""},
         {"moved"},
         {"head 302 302 Found", "body moved"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loggingSink sink;
        upstreamHop hop(sink);
        feed(hop, c.lines, c.body);
        EXPECT_EQ(sink.events, c.events);
        EXPECT_EQ(hop.stopped(), c.stopped);
        EXPECT_FALSE(hop.refusal());
    }
}

// The transfer of a 101 ends at its head, which costs its connection, even when the sink
// would take a body.
TEST(upstreamHop, aSwitchingProtocolsHeadEndsTheTransferWhateverTheSinkSays) {
    for (bool wantBody : {true, false}) {
        SCOPED_TRACE(wantBody);
        loggingSink sink;
        sink.wantBody = wantBody;
        upstreamHop hop(sink);
        EXPECT_TRUE(hop.takeHeaderLine("HTTP/1.1 101 Switching Protocols\r\n"));
        EXPECT_TRUE(hop.takeHeaderLine("Upgrade: websocket\r\n"));
        EXPECT_FALSE(hop.takeHeaderLine("\r\n"));
        hop.takeBody("{}");
        EXPECT_TRUE(hop.stopped());
        EXPECT_FALSE(hop.headDelivered());
        EXPECT_EQ(sink.events, std::vector<std::string>{"head 101 101 Switching Protocols"});
    }
}

TEST(upstreamHop, contentLengthFieldsMustGiveOneDecimalValue) {
    struct testCase {
        std::vector<std::string> fields;  // the reply's header fields
        std::string refusal;              // empty: the head goes to the sink
    };
    const testCase cases[] = {
        {{"Content-Length: 7"}, ""},
        {{"Content-Length: 7", "content-length:7"}, ""},
        {{"Content-Length: 7, 7"}, ""},
        {{"Content-Length:  7 ,\t7 "}, ""},
        {{"Content-Length: 99999999999999999999", "Content-Length: 99999999999999999999"}, ""},
        {{"Content-Length: 5", "Content-Length: 7"},
         R"(conflicting Content-Length values "5" and "7")"},
        {{"Content-Length: 7", "X-Other: 1", "CONTENT-LENGTH: 5"},
         R"(conflicting Content-Length values "7" and "5")"},
        {{"Content-Length: 5, 7"}, R"(conflicting Content-Length values "5" and "7")"},
        {{"Content-Length: 7", "Content-Length: 7, 07"},
         R"(conflicting Content-Length values "7" and "07")"},
        {{"Content-Length: 7x"}, R"(invalid Content-Length "7x")"},
        {{"Content-Length: -7"}, R"(invalid Content-Length "-7")"},
        {{"Content-Length:"}, R"(invalid Content-Length "")"},
        {{"Content-Length: 7,"}, R"(invalid Content-Length "7,")"},
        {{"Content-Length: 7", "Content-Length: , 7"}, R"(invalid Content-Length ", 7")"},
        {{"Content-Length: \x01"}, R"(invalid Content-Length "\x01")"},
        {{"Content-Length: 7\r8"}, R"(invalid Content-Length "7\r8")"},
    };
    for (const auto& c : cases) expectFieldsTakenOrRefused(c.fields, "{}", c.refusal);
}

// An interim reply's fields are its own; so are a redirect's, which are checked all the same.
TEST(upstreamHop, contentLengthCountsWithinOneHeaderBlock) {
    {
        loggingSink sink;
        upstreamHop hop(sink);
        feed(hop, {"HTTP/1.1 103 Early Hints", "Content-Length: 0", "", "HTTP/1.1 200 OK",
                   "Content-Length: 2", ""});
        EXPECT_FALSE(hop.refusal());
        EXPECT_EQ(sink.events, std::vector<std::string>{"head 200 200 OK"});
    }
    {
        loggingSink sink;
        upstreamHop hop(sink);
        feed(hop,
             {"HTTP/1.1 302 Found", "Location: /x", "Content-Length: 0", "Content-Length: 3", ""});
        ASSERT_TRUE(hop.refusal());
        EXPECT_FALSE(hop.redirect());
    }
}

TEST(upstreamHop, transferEncodingMaySayChunkedOnceAndWithoutAContentLength) {
    struct testCase {
        std::vector<std::string> fields;  // the reply's header fields
        std::string refusal;              // empty: the head goes to the sink
    };
    const std::string kTwice = "Transfer-Encoding applies chunked more than once";
    const testCase cases[] = {
        {{"Transfer-Encoding: chunked"}, ""},
        {{"transfer-encoding:CHUNKED "}, ""},
        {{"Transfer-Encoding: , chunked,"}, ""},
        {{"Transfer-Encoding: chunked, chunked"}, kTwice},
        {{"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, kTwice},
        {{"Transfer-Encoding: identity", "Transfer-Encoding: chunked"},
         R"(unsupported transfer coding "identity")"},
        {{"Transfer-Encoding: gzip, chunked"}, R"(unsupported transfer coding "gzip")"},
        {{"Transfer-Encoding: chunked, gzip"}, R"(unsupported transfer coding "gzip")"},
        {{"Transfer-Encoding: chunked;q=1"}, R"(unsupported transfer coding "chunked;q=1")"},
        {{"Transfer-Encoding: chunked", "Content-Length: 9"},
         "both Transfer-Encoding and Content-Length"},
        {{"Content-Length: 9", "Transfer-Encoding: chunked"},
         "both Transfer-Encoding and Content-Length"},
    };
    for (const auto& c : cases)
        expectFieldsTakenOrRefused(c.fields, "2\r\n{}\r\n0\r\n\r\n", c.refusal);
}

// A chunked body comes as it travelled; the sink gets its data, and its framing is read to
// the end whoever wants the data: a 503's that the sink stopped at, a redirect's.
TEST(upstreamHop, aChunkedBodyIsReadStrictlyWhetherTheSinkWantsItOrNot) {
    struct testCase {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> body;
        std::vector<std::string> events;
        std::string refusal;  // empty: none
        bool overran = false;
    };
    const std::string kChunked = "Transfer-Encoding: chunked";
    const std::string kJunk = R"(malformed chunk size line "2z")";
    const testCase cases[] = {
        {"data in pieces",
         {"HTTP/1.1 200 OK", kChunked, ""},
         {"2\r\n{", "}\r\n0\r", "\n\r\n"},
         {"head 200 200 OK", "body {", "body }"},
         ""},
        {"junk after a size",
         {"HTTP/1.1 200 OK", kChunked, ""},
         {"1\r\n{\r\n2zz\r\n"},
         {"head 200 200 OK", "body {"},
         kJunk},
        {"junk in a 503's body",
         {"HTTP/1.1 503 Busy", kChunked, ""},
         {"2zz\r\n"},
         {"head 503 503 Busy"},
         kJunk},
        {"junk in a redirect's body",
         {"HTTP/1.1 302 Found", "Location: /x", kChunked, ""},
         {"2zz\r\n"},
         {},
         kJunk},
        {"bytes after the body's end",
         {"HTTP/1.1 200 OK", kChunked, ""},
         {"2\r\n{}\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"},
         {"head 200 200 OK", "body {}"},
         "",
         true},
        {"an interim reply's coding is its own",
         {"HTTP/1.1 100 Continue", kChunked, "", "HTTP/1.1 200 OK", "Content-Length: 2", ""},
         {"{}"},
         {"head 200 200 OK", "body {}"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loggingSink sink;
        sink.wantBody = !c.lines.front().starts_with("HTTP/1.1 503");
        upstreamHop hop(sink);
        ASSERT_EQ(feed(hop, c.lines), c.lines.size());
        bool taken = true;
        for (const std::string& piece : c.body) taken = hop.takeBody(piece);
        EXPECT_EQ(sink.events, c.events);
        EXPECT_EQ(taken, c.refusal.empty());
        EXPECT_EQ(hop.refusal().value_or(""), c.refusal);
        EXPECT_EQ(hop.overran(), c.overran);
    }
}

// Also an interim-looking code run into what follows: libcurl reads "100x" as a 100 and
// frames the next head by its own fields, where a final head with no code would leave those
// fields unread here. A final "200x" is a bad status that both read alike.
TEST(upstreamHop, aMalformedStatusLineIsRefused) {
    for (std::string line :
         {"HTTP/1.1 20 OK", "HTTP/1.1 100x Continue", "HTTP/1.1 101x", "HTTP/1.1 199: Info"}) {
        SCOPED_TRACE(line);
        loggingSink sink;
        upstreamHop hop(sink);
        EXPECT_EQ(feed(hop, {line, "", "HTTP/1.1 200 OK", ""}, {"{}"}), 1u);
        ASSERT_TRUE(hop.refusal());
        EXPECT_EQ(*hop.refusal(), "malformed status line \"" + line + "\"");
        EXPECT_TRUE(sink.events.empty());
    }
}

// Keeps the retry fields it was given, and how often.
struct retrySink : loggingSink {
    void onRetryFields(const retryFields& fields) override {
        ++told;
        got = fields;
    }
    int told = 0;
    retryFields got;
};

// Only the final head's Retry-After and Date reach the sink: an interim reply's and a
// redirect's are their own. Repeated fields are joined, so that no reading takes one of them.
TEST(upstreamHop, passesOnTheFinalHeadsRetryFieldsBoundedAndJoined) {
    const std::string longest(kMaxRetryFieldBytes, '9');
    struct testCase {
        const char* name;
        std::vector<std::string> lines;
        std::string retryAfter;
        std::string date;
    };
    const testCase cases[] = {
        {"a 429 with both",
         {"HTTP/1.1 429 Too Many Requests", "retry-AFTER:  60 \t",
          "Date: Thu, 24 Dec 2026 10:25:55 GMT", ""},
         "60",
         "Thu, 24 Dec 2026 10:25:55 GMT"},
        {"none", {"HTTP/1.1 503 Service Unavailable", ""}, "", ""},
        {"sent twice", {"HTTP/1.1 429 x", "Retry-After: 60", "Retry-After: 5", ""}, "60, 5", ""},
        {"an interim reply's are not the final one's",
         {"HTTP/1.1 103 Early Hints", "Retry-After: 60", "Date: x", "", "HTTP/1.1 429 x", ""},
         "",
         ""},
        {"a field whose name only begins the same",
         {"HTTP/1.1 429 x", "Retry-After-X: 60", ""},
         "",
         ""},
        {"as long as a value is kept",
         {"HTTP/1.1 429 x", "Retry-After: " + longest, ""},
         longest,
         ""},
        {"longer", {"HTTP/1.1 429 x", "Retry-After: 9" + longest, "Date: d", ""}, "", "d"},
        {"longer once joined",
         {"HTTP/1.1 429 x", "Retry-After: " + longest.substr(2), "Retry-After: 9", ""},
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        retrySink sink;
        upstreamHop hop(sink);
        feed(hop, c.lines);
        EXPECT_EQ(sink.told, 1);
        EXPECT_EQ(sink.got.retryAfter, c.retryAfter);
        EXPECT_EQ(sink.got.date, c.date);
    }
    // A redirect is no answer of the sink's; what follows it is a new reply with fields of its
    // own.
    retrySink sink;
    upstreamHop redirect(sink);
    feed(redirect, {"HTTP/1.1 302 Found", "Location: /x", "Retry-After: 60", ""});
    EXPECT_TRUE(redirect.redirect());
    EXPECT_EQ(sink.told, 0);
}

}  // namespace
}  // namespace qstats::stats
