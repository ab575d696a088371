// The HTTP face of the real binary: the router's replies, /health, framing and limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/raw_http.hpp"
#include "support/stats_service.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// One service for the whole suite; its upstream is unreachable, which these tests never need.
class httpFace : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new statsService(QSTATS_BINARY, "https://127.0.0.1:1");
        port_ = service_->port();
    }
    static void TearDownTestSuite() { delete service_; }
    void TearDown() override {
        EXPECT_TRUE(service_->running()) << "the service died: " << service_->log();
    }

    static std::optional<rawReply> get(const std::string& request, bool head = false) {
        return exchange(port_, request, head);
    }

    static inline statsService* service_ = nullptr;
    static inline int port_ = 0;
};

TEST_F(httpFace, healthAnswersEveryMethodWithTheSameBytes) {
    for (std::string method : {"GET", "POST", "DELETE", "PUT", "OPTIONS", "BREW"}) {
        SCOPED_TRACE(method);
        auto reply = get(method +
                         " /health?x=1&y HTTP/1.1\r\nHost: a\r\nX-Odd: 1\r\n"
                         "Content-Length: 5\r\n\r\nhello");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(reply->header("Content-Type"), "application/json");
        EXPECT_EQ(reply->header("Content-Length"), "15");
        EXPECT_FALSE(reply->header("Access-Control-Allow-Origin"));
        EXPECT_TRUE(reply->header("Date"));
        EXPECT_EQ(reply->body, R"({"status":"ok"})");
    }
}

TEST_F(httpFace, headGivesTheHeadersOfGetWithoutABody) {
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
    auto escaped = get("GET //a\"<b>&'?q=<x> HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->status, 301);
    EXPECT_EQ(escaped->header("Location"), "/a\"<b>&'?q=<x>");
    EXPECT_EQ(escaped->body,
              "<a href=\"/a&#34;&lt;b&gt;&amp;&#39;?q=&lt;x&gt;\">Moved Permanently</a>.\n\n");

    auto post = get("POST //health HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 301);
    EXPECT_EQ(post->header("Location"), "/health");
    EXPECT_FALSE(post->header("Content-Type"));
    EXPECT_EQ(post->body, "");

    auto head = get("HEAD //health HTTP/1.1\r\nHost: a\r\n\r\n", true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Type"), "text/html; charset=utf-8");
}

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
        rawConnection c(port_);
        ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
        auto r = c.readReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c.closedByPeer(5s));
    }
    {
        rawConnection c(port_);
        ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\n\r\n"));
        auto r = c.readReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
        EXPECT_TRUE(c.closedByPeer(5s));
    }
    {
        rawConnection c(port_);
        ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        auto r = c.readReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header("Connection"), "keep-alive");
        ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\n\r\n"));
        EXPECT_TRUE(c.readReply());
    }
}

TEST_F(httpFace, headerBlockUpTo1MiBIsAcceptedAndLargerGets431) {
    auto requestWithHeaderOf = [](std::size_t total) {
        std::string start = "GET /health HTTP/1.1\r\nHost: a\r\nX-Big: ";
        std::string end = "\r\n\r\n";
        return start + std::string(total - start.size() - end.size(), 'b') + end;
    };
    {
        rawConnection c(port_);
        ASSERT_TRUE(c.send(requestWithHeaderOf(1000 * 1000)));
        auto r = c.readReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    {
        rawConnection c(port_);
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
        ASSERT_TRUE(c.send("POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 8388608\r\n\r\n" +
                           std::string(1 << 20, 'x')));
        auto r = c.readReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(c.closedByPeer(5s));
    }
}

TEST_F(httpFace, malformedRequestsAreRefusedAndTheConnectionCloses) {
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

TEST_F(httpFace, absoluteFormTargetsRouteByTheirPath) {
    auto r = get("GET http://example.test/health HTTP/1.1\r\nHost: example.test\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace qstats::testing
