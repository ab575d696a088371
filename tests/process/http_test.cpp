// The HTTP face of the real binary: the router's replies, /health, framing and limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>
#include <cstdio>

#include "support/raw_http.hpp"
#include "support/stats_service.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// One service for the whole suite; its upstream is unreachable, which these tests never need.
class httpFace : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so what the suite shares has to be
    // static. This runs once, before the first test.
    static void SetUpTestSuite() {
        service_ = new statsService(QSTATS_BINARY, "https://127.0.0.1:1");
        port_ = service_->port();
    }
    static void TearDownTestSuite() { delete service_; }
    // Runs after each test, so a crash is reported by the test that caused it and not by the ones
    // that follow.
    void TearDown() override {
        EXPECT_TRUE(service_->running()) << "the service died: " << service_->log();
    }

    // The request is raw text with its own method, so POST and HEAD go through here too. For HEAD,
    // `head` must be true: the reply's Content-Length then announces bytes that do not come.
    static std::optional<rawReply> get(const std::string& request, bool head = false) {
        return exchange(port_, request, head);
    }

    static inline statsService* service_ = nullptr;
    static inline int port_ = 0;
};

// The query, the unknown header and the five-byte body must change nothing, not even for a made-up
// method such as BREW.
TEST_F(httpFace, healthAnswersEveryMethodWithTheSameBytes) {
    for (std::string method : {"GET", "POST", "DELETE", "PUT", "OPTIONS", "BREW"}) {
        SCOPED_TRACE(method);
        auto reply = get(method +
                         " /health?x=1&y HTTP/1.1\r\nHost: a\r\nX-Odd: 1\r\n"
                         "Content-Length: 5\r\n\r\nhello");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(reply->header("Content-Type"), "application/json");
        // The length of {"status":"ok"}: two braces, eight characters of key, a colon and four of
        // value.
        EXPECT_EQ(reply->header("Content-Length"), "15");
        EXPECT_FALSE(reply->header("Access-Control-Allow-Origin"));
        EXPECT_TRUE(reply->header("Date"));
        EXPECT_EQ(reply->body, R"({"status":"ok"})");
    }
}

TEST_F(httpFace, headGivesTheHeadersOfGetWithoutABody) {
    // Both requests go out in one send on one connection, which lets the second reply show where
    // the first one ended. Stray body bytes would stand in front of its status line.
    rawConnection c(port_);
    ASSERT_TRUE(
        c.send("HEAD /health HTTP/1.1\r\nHost: a\r\n\r\nGET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto head = c.readReply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "15");
    EXPECT_EQ(head->header("Content-Type"), "application/json");
    // The next reply follows at once: nothing of a body was sent in between.
    auto next = c.readReply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"status":"ok"})");
}

TEST_F(httpFace, routerAnswersOtherPaths) {
    struct testCase {
        std::string target;
        int status;
        std::string location;
    };
    // A path that is not clean gets a 301 to its clean form with the query kept, though a bare "?"
    // is dropped. "/a/b/../" becomes "/a/" and keeps its last slash. "%68" is an "h", so that path
    // is /health itself, while "%2F" does not count as a separator and gives 404. Dots in a query
    // are left alone.
    const testCase cases[] = {
        {"/", 404, ""},
        {"/health/", 404, ""},
        {"/api/stats/", 404, ""},
        {"/api", 404, ""},
        {"/Health", 404, ""},
        {"/api%2Fstats", 404, ""},
        {"/health%20", 404, ""},
        {"//health", 301, "/health"},
        {"/api/./stats", 301, "/api/stats"},
        {"/x/../health", 301, "/health"},
        {"/api//stats?x=1", 301, "/api/stats?x=1"},
        {"//health?", 301, "/health"},
        {"/a/b/../", 301, "/a/"},
        {"/%68ealth", 200, ""},
        {"/health?x=../..", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = get("GET " + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // The whole reply is checked, body and nosniff header included, so a change of wording in
        // the router shows here.
        if (c.status == 404) {
            EXPECT_EQ(reply->statusLine, "HTTP/1.1 404 Not Found");
            EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(reply->body, "404 page not found\n");
        }
        if (c.status == 301) {
            EXPECT_EQ(reply->statusLine, "HTTP/1.1 301 Moved Permanently");
            EXPECT_EQ(reply->header("Location"), c.location);
            EXPECT_EQ(reply->header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(reply->body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
        }
    }
}

TEST_F(httpFace, redirectBodyIsEscapedAndOnlyForGet) {
    // One target, two kinds of escaping. In the Location the path's quote and angle brackets are
    // percent-encoded, while "&", "'" and the whole query stay as sent. The body then escapes that
    // Location for HTML, so "&" becomes "&amp;" and the query's "<x>" becomes "&lt;x&gt;".
    auto escaped = get("GET //a\"<b>&'?q=<x> HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->status, 301);
    EXPECT_EQ(escaped->header("Location"), "/a%22%3Cb%3E&'?q=<x>");
    EXPECT_EQ(escaped->body,
              "<a href=\"/a%22%3Cb%3E&amp;&#39;?q=&lt;x&gt;\">Moved Permanently</a>.\n\n");

    // For a POST the redirect has only its Location: no body and no type for one.
    auto post = get("POST //health HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 301);
    EXPECT_EQ(post->header("Location"), "/health");
    EXPECT_FALSE(post->header("Content-Type"));
    EXPECT_EQ(post->body, "");

    // HEAD gets the Content-Type that GET would get, though no body follows.
    auto head = get("HEAD //health HTTP/1.1\r\nHost: a\r\n\r\n", true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Type"), "text/html; charset=utf-8");
}

// What a browser makes of `reference` (a Location) relative to `base`: host, pathname,
// search and hash, as Node's WHATWG URL parser resolves them.
std::vector<std::vector<std::string>> resolveLikeABrowser(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    // In hex, no quote, blank or line break in a URL can disturb the input format of one pair per
    // line with a blank between the two.
    auto hex = [](const std::string& bytes) { return boost::algorithm::hex_lower(bytes); };
    tempDir dir;
    std::string input;
    for (const auto& [base, reference] : pairs) input += hex(base) + " " + hex(reference) + "\n";
    auto file = dir.write("pairs", input);
    // The pairs reach node through a file on its standard input, so the shell sees only paths,
    // each in single quotes.
    std::string command =
        std::string("'") + QSTATS_NODE + "' '" + QSTATS_RESOLVE_URL + "' < '" + file.string() + "'";
    std::vector<std::vector<std::string>> rows;
    // When the command cannot be started the result is empty, and the caller's check of the row
    // count fails.
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return rows;
    std::string text;
    char buf[4096];
    // Reads until fread gives 0, so the script has written all its output before pclose waits for
    // it.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    ::pclose(out);
    std::size_t start = 0;
    // Only text ended by a line break becomes a row; an unfinished last line is left out and shows
    // as a missing row.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::vector<std::string> fields;
        std::string line = text.substr(start, end - start);
        // Empty fields are kept, because most redirects have no search or hash: "host", tab, "/p",
        // tab, tab gives four fields, the last two empty. At the last field `tab` is npos, and
        // substr cuts the huge count down to the rest of the line.
        for (std::size_t at = 0;;) {
            std::size_t tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        rows.push_back(std::move(fields));
    }
    return rows;
}

// Bytes that a URI path cannot hold ('\\', which browsers read as '/', '#', quotes and
// brackets) must not let a redirect name another host or cut the path at a fragment: a
// browser resolves every Location to this host and the clean path, which the service then
// answers without a second redirect.
TEST_F(httpFace, redirectsResolveInABrowserToThisHostAndTheCleanPath) {
    ASSERT_TRUE(std::string(QSTATS_NODE).size() > 0)
        << "node not found: scripts/deps.sh installs nodejs";
    struct testCase {
        std::string target;
        std::string path;  // the pathname a browser must resolve the Location to
    };
    // The first target is "//\evil.example", whose clean path is "/\evil.example". Sent like that,
    // a browser would read "/\" as "//" and take the next part as a host, so the backslash must
    // travel as %5C. In "//api/stats" the same would happen to "api" if the double slash stayed,
    // and an unescaped "#" would cut "/health#x" short.
    const testCase cases[] = {
        {"//\\evil.example", "/%5Cevil.example"},
        {"/./\\/evil.example", "/%5C/evil.example"},
        {"/a/..//\\\\evil.example/x", "/%5C%5Cevil.example/x"},
        {"//x\\y?q=\\z", "/x%5Cy"},
        {"//health#x", "/health%23x"},
        {"//%5Cevil.example", "/%5Cevil.example"},
        {"//a\"<>^`{|}[]", "/a%22%3C%3E%5E%60%7B%7C%7D%5B%5D"},
        {"//api/stats", "/api/stats"},
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/";
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& c : cases) {
        auto r = get("GET " + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 301) << c.target;
        // A missing Location becomes an empty reference, which resolves to the base and its path
        // "/". No row expects that path, so the check below fails.
        pairs.emplace_back(base, r->header("Location").value_or(""));
    }
    // One run of node resolves all the pairs. The rows are matched to the cases by position, so
    // their number is checked before any is used.
    auto resolved = resolveLikeABrowser(pairs);
    ASSERT_EQ(resolved.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].target + " -> Location " + pairs[i].second);
        const auto& url = resolved[i];
        // The four fields are host, pathname, search and hash, in that order. The host includes
        // the port.
        ASSERT_EQ(url.size(), 4u) << ::testing::PrintToString(url);
        EXPECT_EQ(url[0], "127.0.0.1:" + std::to_string(port_));
        EXPECT_EQ(url[1], cases[i].path);
        EXPECT_EQ(url[3], "");  // no fragment
        // Asks again as the browser would, with pathname and search. Any status other than 301
        // will do, since most of these paths exist nowhere.
        auto again = get("GET " + url[1] + url[2] + " HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_TRUE(again);
        EXPECT_NE(again->status, 301);
    }
}

// All three requests are sent before any reply is read. Each has a different status, so replies in
// the wrong order would show.
TEST_F(httpFace, keepAliveAndPipelinedRequestsAreAnsweredInOrder) {
    rawConnection c(port_);
    ASSERT_TRUE(
        c.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"
               "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n"
               "GET //health HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        auto r = c.readReply();
        ASSERT_TRUE(r);
        statuses.push_back(r->status);
    }
    EXPECT_THAT(statuses, ::testing::ElementsAre(200, 404, 301));
    // Still open for more.
    ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(c.readReply());
}

TEST_F(httpFace, connectionCloseAndHttp10AreHonoured) {
    {
        // HTTP/1.1 keeps a connection open by default, so here the client's "Connection: close"
        // must both be echoed and be acted on.
        rawConnection c(port_);
        ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
        auto r = c.readReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c.closedByPeer(5s));
    }
    {
        // HTTP/1.0 closes by default: no header asks for it, and the status line answers in the
        // client's version.
        rawConnection c(port_);
        ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\n\r\n"));
        auto r = c.readReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
        EXPECT_TRUE(c.closedByPeer(5s));
    }
    {
        // With keep-alive asked for, the 1.0 connection must stay open. The second request on it
        // proves that, beyond what the header says.
        rawConnection c(port_);
        ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        auto r = c.readReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header("Connection"), "keep-alive");
        ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\n\r\n"));
        EXPECT_TRUE(c.readReply());
    }
}

// A client may shut down its sending side and still read. The service must not take that end for a
// lost connection: it owes a reply to every request it received, and only then closes.
TEST_F(httpFace, aClientThatEndsItsSendingIsAnsweredAndThenClosed) {
    const std::string health = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
    struct testCase {
        int requests;
        bool endBeforeReading;  // the end comes with the requests, or after their replies
    };
    const testCase cases[] = {{1, true}, {3, true}, {1, false}, {3, false}};
    for (const testCase& tc : cases) {
        // A few connections each: the end may reach the service with the requests' bytes
        // or after them.
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::to_string(tc.requests) + " requests, end " +
                         (tc.endBeforeReading ? "first" : "last") + ", round " +
                         std::to_string(round));
            rawConnection c(port_);
            std::string requests;
            for (int i = 0; i < tc.requests; ++i) requests += health;
            ASSERT_TRUE(c.send(requests));
            // Here the end can arrive while all the replies are still owed. In the other rows the
            // connection is idle when it comes.
            if (tc.endBeforeReading) c.shutdownSend();
            for (int i = 0; i < tc.requests; ++i) {
                auto r = c.readReply();
                ASSERT_TRUE(r);
                EXPECT_EQ(r->status, 200);
            }
            if (!tc.endBeforeReading) c.shutdownSend();
            EXPECT_TRUE(c.closedByPeer(5s));
        }
    }
}

TEST_F(httpFace, aReplyLargerThanTheSocketBuffersReachesAReaderThatTakesItsTime) {
    rawConnection c(port_);
    // A 301 to a target of 1000 KiB of quotes, each of them escaped in the reply's body:
    // megabytes, far more than the sockets' buffers hold while nobody reads.
    const std::string query(1000 << 10, '"');
    // 1000 KiB is 1,024,000 bytes, which keeps the whole header block below the 1 MiB (1,048,576
    // bytes) that the service accepts. The small request behind it shows that the connection goes
    // on once the large reply is out.
    ASSERT_TRUE(c.send("GET //health?" + query + " HTTP/1.1\r\nHost: a\r\n\r\n" +
                       "GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The service fills the buffers and waits for room before the reader starts.
    std::this_thread::sleep_for(200ms);
    auto big = c.readReply();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 301);
    EXPECT_EQ(big->header("Location"), "/health?" + query);
    // 4 MiB is 4,194,304 bytes, about 4.1 for each of the 1,024,000 quotes. A body with quotes
    // left as single bytes would reach only about 1 MB and fail.
    EXPECT_GT(big->body.size(), std::size_t{4} << 20);  // read whole: all its Content-Length
    auto next = c.readReply();
    ASSERT_TRUE(next) << "the request pipelined after the large reply was never answered";
    EXPECT_EQ(next->status, 200);
}

TEST_F(httpFace, headerBlockUpTo1MiBIsAcceptedAndLargerGets431) {
    // Builds a request of exactly `total` bytes, request line and final blank line included. The
    // fixed parts take 42 bytes, and a smaller total would wrap the unsigned subtraction.
    auto requestWithHeaderOf = [](std::size_t total) {
        std::string start = "GET /health HTTP/1.1\r\nHost: a\r\nX-Big: ";
        std::string end = "\r\n\r\n";
        return start + std::string(total - start.size() - end.size(), 'b') + end;
    };
    {
        rawConnection c(port_);
        // 1,000,000 bytes, a little under the limit of 1,048,576.
        ASSERT_TRUE(c.send(requestWithHeaderOf(1000 * 1000)));
        auto r = c.readReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    {
        rawConnection c(port_);
        // 4096 bytes over the limit. The result of send is not checked, because the service may
        // answer and close before it has taken everything.
        c.send(requestWithHeaderOf(1024 * 1024 + 4096));
        auto r = c.readReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 431);
        EXPECT_TRUE(c.closedByPeer(5s));
    }
}

TEST_F(httpFace, requestBodiesAreDiscardedSmallKeepsTheConnectionLargeClosesIt) {
    {
        rawConnection c(port_);
        // The body and the next request go out together. If the service dropped one byte too few
        // or too many of the 100,000, the second request would not parse.
        ASSERT_TRUE(c.send("POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" +
                           std::string(100000, 'x') + "GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
        auto first = c.readReply();
        auto second = c.readReply();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->status, 200);
        EXPECT_EQ(second->status, 200);
    }
    {
        rawConnection c(port_);
        // One chunk of five bytes, then the zero chunk and the blank line that end the body. The
        // GET starts directly after them, so the second 200 shows that the end was found exactly.
        ASSERT_TRUE(
            c.send("POST /health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5\r\nhello\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
        auto first = c.readReply();
        auto second = c.readReply();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(second->status, 200);
    }
    {
        // 8 MiB announced: answered, then the connection goes instead of reading it all.
        rawConnection c(port_);
        // Only 1 MiB of the announced 8 follows, so the 200 cannot depend on the whole body having
        // arrived.
        ASSERT_TRUE(c.send("POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 8388608\r\n\r\n" +
                           std::string(1 << 20, 'x')));
        auto r = c.readReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(c.closedByPeer(5s));
    }
}

// After a request that cannot be parsed there is no telling where the next one starts, so a
// refusal has to end the connection as well.
TEST_F(httpFace, malformedRequestsAreRefusedAndTheConnectionCloses) {
    // "*" is a target for OPTIONS only, "%zz" is not a percent escape, and two Content-Length
    // fields that differ leave the body's length open. Versions 1.2 and 2.0 are refused, while
    // other tests here show 1.0 and 1.1 accepted.
    const std::pair<std::string, int> cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\nBad Header\r\n\r\n", 400},
        {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"GET /he%zzlth HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"GET /health HTTP/1.2\r\nHost: a\r\n\r\n", 400},
        {"GET /health HTTP/2.0\r\nHost: a\r\n\r\n", 400},
    };
    for (const auto& [bad, status] : cases) {
        SCOPED_TRACE(bad);
        rawConnection c(port_);
        ASSERT_TRUE(c.send(bad));
        auto r = c.readReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, status);
        EXPECT_TRUE(c.closedByPeer(5s));
    }
}

// What a proxy in front may take for one request with a body, but a parser that is not
// careful takes for two: each is refused with one 400 and the connection closed, so the
// request inside it is never answered.
TEST_F(httpFace, aBodyWhoseLengthCannotBeKnownGetsOne400AndTheConnectionCloses) {
    const std::string inner = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
    // Some rows name a coding other than chunked, or chunked twice or not last. One adds a
    // Content-Length that fits the body exactly and must still not be believed. The last two are
    // about form: a value folded onto the next line, and a blank before the colon.
    const std::string fields[] = {
        "Transfer-Encoding: gzip",
        "Transfer-Encoding: identity",
        "Transfer-Encoding: chunked, gzip",
        "Transfer-Encoding: chunked, chunked",
        "Transfer-Encoding: foo",
        "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(inner.size()),
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity",
        "Transfer-Encoding:\r\n chunked",
        "Transfer-Encoding : chunked",
    };
    for (const auto& field : fields) {
        SCOPED_TRACE(field);
        rawConnection c(port_, 3s);
        ASSERT_TRUE(c.send("POST /health HTTP/1.1\r\nHost: a\r\n" + field + "\r\n\r\n" + inner));
        // Everything up to the close is read as one text, so a second reply would show wherever it
        // came. The search for it below starts at offset 1 to pass over the first status line.
        std::string all = c.readToClose();
        EXPECT_THAT(all, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
        EXPECT_THAT(all, HasSubstr("\r\nConnection: close\r\n"));
        // One reply only: nothing of the body was answered.
        EXPECT_EQ(all.find("HTTP/1.", 1), std::string::npos) << all;
    }
}

// The form that clients send to a proxy, with scheme and host in the request line. Only the path
// after the host decides the route.
TEST_F(httpFace, absoluteFormTargetsRouteByTheirPath) {
    auto r = get("GET http://example.test/health HTTP/1.1\r\nHost: example.test\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep freed memory aside, so resident size says little there.
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

// After an answered request that announced a chunked body, a client sends chunk framing
// that never ends: one chunk extension, a chunk-size line or a trailer section. The
// service keeps only what its bound allows and then closes the connection.
TEST(httpBounds, endlessChunkFramingIsNotKeptAndTheConnectionCloses) {
    // 64 MiB, or 1024 blocks of the 64 KiB that each case repeats. Reaching it means that the
    // service never closed.
    constexpr std::size_t kMaxSend = 64 << 20;
    constexpr long kMaxGrowthKiB = 16 * 1024;
    statsService service(QSTATS_BINARY, "https://127.0.0.1:1");
    const int port = service.port();
    // One answered request before the measurement, so memory taken on first use is already part of
    // the baseline.
    ASSERT_TRUE(exchange(port, "GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
    const long before = residentKiB(service.pid()).value_or(0);

    struct testCase {
        const char* name;
        std::string start;  // after the header
        std::string endless;
    };
    // Each row stops at a point where the parser waits for an end that never comes. The zeros
    // matter in the second: the size stays 0 however long the line grows, so a check of the value
    // alone would not stop it.
    const testCase cases[] = {
        {"chunk extension", "1;ext=", std::string(64 << 10, 'e')},
        {"chunk-size line", "", std::string(64 << 10, '0')},
        {"trailer", "0\r\nX-Trailer: ", std::string(64 << 10, 't')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rawConnection conn(port, 5s);
        ASSERT_TRUE(conn.send(
            "POST /health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start));
        // The 200 comes while the body is still open, so all that follows meets a service that is
        // only discarding.
        auto reply = conn.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        // The loop below ends at the first send that fails, which is how the close is noticed, or
        // at the cap. Bytes count once send has accepted them, so some may still have been in the
        // socket buffers.
        std::size_t sent = 0;
        while (sent < kMaxSend && conn.send(c.endless)) sent += c.endless.size();
        // The baseline is the same for all three cases and a peak does not fall, so a later figure
        // includes the growth of the earlier ones.
        const long growth = peakResidentKiB(service.pid()).value_or(kMaxGrowthKiB) - before;
        std::printf(
            "[ figure   ] %s: %zu KiB taken before the service closed, peak RSS growth %ld KiB\n",
            c.name, sent >> 10, growth);
        EXPECT_LT(sent, kMaxSend) << "the service kept reading";
        if (kResidentSizeMeaningful) {
            EXPECT_LT(growth, kMaxGrowthKiB);
        }
        EXPECT_TRUE(service.running()) << "the service died: " << service.log();
    }
}

}  // namespace
}  // namespace qstats::testing
