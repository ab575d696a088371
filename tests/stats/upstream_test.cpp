// Tests for the upstream client against the local TLS test upstream.
#include "stats/upstream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_upstream.hpp"

namespace qstats::stats {
namespace {

using namespace std::chrono_literals;
using namespace qstats::testing;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kTimeout = 5s;  // far beyond any exchange here that should succeed
constexpr auto kShortTimeout = 300ms;
constexpr std::string_view kKey = "k3y-0123456789abcdef";
constexpr std::string_view kPath = "/v2/punishmentstats";

// Takes what the client reports; stops at onHead when `wantBody` is false, and after the
// first chunk that brings the body to `wantBytes` or more. Counts what arrives after it said
// stop, which should be nothing.
struct recordingSink : responseSink {
    bool onHead(int s, std::string_view text) override {
        ++heads;
        status = s;
        statusText = std::string(text);
        stopped = !wantBody;
        return wantBody;
    }
    bool onBody(std::string_view chunk) override {
        if (stopped) {
            lateBytes += chunk.size();
            return false;
        }
        body += chunk;
        stopped = body.size() >= wantBytes;
        return !stopped;
    }

    bool wantBody = true;
    std::size_t wantBytes = std::string::npos;
    int heads = 0;
    int status = 0;
    std::string statusText;
    std::string body;
    bool stopped = false;
    std::size_t lateBytes = 0;
};

std::string getPrefix(const std::string& url) {
    return "Get \"" + url + "\": ";
}

class upstreamClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("no_proxy", "*", 1);  // a proxy from the environment has no business here
        ::unsetenv("SSL_CERT_DIR");
        ::setenv("SSL_CERT_FILE", testUpstream::caFile().c_str(), 1);
    }

    base::fallible<void> get(const std::string& url, recordingSink& sink,
                             std::chrono::nanoseconds timeout = kTimeout) {
        upstreamClient client(timeout);
        return client.get(url, kKey, sink);
    }
};

TEST_F(upstreamClientTest, sendsTheKeyOnceWithItsBytesUnchanged) {
    testUpstream upstream;
    upstreamClient client(kTimeout);
    const std::string keys[] = {
        std::string(kKey), "  padded key\t", "   ", "", "k\x01\x7f\xff\xc3\xa9",
    };
    for (const std::string& key : keys) {
        SCOPED_TRACE("key \"" + key + "\"");
        recordingSink sink;
        auto got = client.get(upstream.url() + std::string(kPath), key, sink);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(sink.status, 200);

        auto seen = upstream.requests();
        ASSERT_FALSE(seen.empty());
        const recordedRequest& r = seen.back();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, kPath);
        std::string line = "\r\nApi-Key: " + key + "\r\n";
        std::size_t at = r.head.find(line);
        EXPECT_NE(at, std::string::npos) << r.head;
        EXPECT_EQ(r.head.find(line, at + 1), std::string::npos) << r.head;
        EXPECT_EQ(r.values("api-key").size(), 1u);
        EXPECT_EQ(r.values("User-Agent"),
                  std::vector<std::string>{"quorbex-stats/" QSTATS_VERSION});
        for (const auto& [name, value] : r.headers) {
            EXPECT_THAT((std::vector<std::string>{"Host", "User-Agent", "Accept", "Api-Key"}),
                        ::testing::Contains(name));
        }
    }
}

TEST_F(upstreamClientTest, reportsTheStatusLineAfterTheVersion) {
    struct testCase {
        scriptedReply reply;
        int status;
        std::string text;
    };
    const std::string odd = "503 \"Over\" \\ \xff caf\xc3\xa9\tnow";
    scriptedReply interim = statsReply();
    interim.interim = {"HTTP/1.1 100 Continue", "HTTP/1.1 103 Early Hints\r\nLink: </x>"};
    const testCase cases[] = {
        {statsReply(), 200, "200 OK"},
        {statusReply("HTTP/1.1 204 No Content"), 204, "204 No Content"},
        {statusReply("HTTP/1.1 " + odd), 503, odd},
        {statusReply("HTTP/1.0 404"), 404, "404"},
        {statusReply("HTTP/1.1 302 Found"), 302, "302 Found"},  // no Location: an answer
        {statusReply("HTTP/1.1 304 Not Modified", {{"Location", "/elsewhere"}}), 304,
         "304 Not Modified"},
        {interim, 200, "200 OK"},
    };
    testUpstream upstream;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        upstream.enqueue(c.reply);
        recordingSink sink;
        auto got = get(upstream.url(), sink);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(sink.heads, 1);
        EXPECT_EQ(sink.status, c.status);
        EXPECT_EQ(sink.statusText, c.text);
    }
}

TEST_F(upstreamClientTest, deliversTheWholeBodyInEveryFraming) {
    const std::vector<bodyPiece> pieces = {{"{\"success\":"}, {"true,", 20ms}, {"\"x\":1}", 20ms}};
    testUpstream upstream;
    for (bodyFraming framing :
         {bodyFraming::contentLength, bodyFraming::chunked, bodyFraming::closeDelimited}) {
        SCOPED_TRACE(static_cast<int>(framing));
        scriptedReply reply;
        reply.body = pieces;
        reply.framing = framing;
        upstream.enqueue(reply);
        recordingSink sink;
        auto got = get(upstream.url(), sink);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(sink.body, "{\"success\":true,\"x\":1}");
    }
}

// A body that never ends: the client may only return at once if it stopped reading.
scriptedReply endlessBody(std::string first) {
    scriptedReply reply = statsReply();
    reply.body = {{std::move(first)}};
    reply.declaredLength = 100000;
    reply.ending = bodyEnding::stall;
    return reply;
}

TEST_F(upstreamClientTest, sinkThatStopsEndsTheExchangeWithoutReadingOn) {
    testUpstream upstream;
    {
        upstream.enqueue(endlessBody("{\"success\":true}"));
        recordingSink sink;
        sink.wantBody = false;
        auto got = get(upstream.url(), sink);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(sink.heads, 1);
        EXPECT_EQ(sink.body, "");
    }
    {
        upstream.enqueue(endlessBody("{\"success\":true}"));
        recordingSink sink;
        sink.wantBytes = 1;
        auto got = get(upstream.url(), sink);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(sink.body, "{\"success\":true}");
    }
}

TEST_F(upstreamClientTest, bodyCutShortFailsWithTheCauseAlone) {
    struct testCase {
        bodyEnding ending;
        std::string cause;  // libcurl's text for it
    };
    const testCase cases[] = {
        {bodyEnding::reset, "Recv failure: Connection reset by peer"},
        {bodyEnding::close, "transfer closed with 489 bytes remaining to read"},
    };
    testUpstream upstream;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        scriptedReply reply = statsReply();
        // The pause lets the first piece reach the client before the connection goes.
        reply.body = {{"{\"success\":"}, {"", 100ms}};
        reply.declaredLength = 500;
        reply.ending = c.ending;
        upstream.enqueue(reply);
        recordingSink sink;
        auto got = get(upstream.url(), sink);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(sink.heads, 1);
        EXPECT_EQ(sink.body, "{\"success\":");
        EXPECT_EQ(got.error().message, c.cause);
    }
}

TEST_F(upstreamClientTest, certificateThatDoesNotFitIsRefused) {
    for (certKind kind : {certKind::untrustedCa, certKind::wrongHost}) {
        SCOPED_TRACE(static_cast<int>(kind));
        testUpstream upstream({.cert = kind});
        recordingSink sink;
        std::string url = upstream.url() + std::string(kPath);
        auto got = get(url, sink);
        ASSERT_FALSE(got.has_value());
        EXPECT_THAT(got.error().message, StartsWith(getPrefix(url)));
        EXPECT_THAT(got.error().message, Not(HasSubstr(kKey)));
        EXPECT_EQ(sink.heads, 0);
        EXPECT_EQ(upstream.requestCount(), 0u);
    }
}

TEST_F(upstreamClientTest, trustedRootsComeFromTheEnvironmentAtConstruction) {
    tempDir dir;
    trustedTestCa().writeHashedCert(dir.path());
    struct testCase {
        const char* name;
        const char* certFile;  // nullptr: unset
        const char* certDir;
        bool trusted;
    };
    const std::string file = testUpstream::caFile().string();
    const std::string hashedDir = dir.path().string();
    const testCase cases[] = {
        {"file", file.c_str(), nullptr, true},
        {"dir", nullptr, hashedDir.c_str(), true},
        {"neither: system roots only", nullptr, nullptr, false},
    };
    testUpstream upstream;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.certFile ? ::setenv("SSL_CERT_FILE", c.certFile, 1) : ::unsetenv("SSL_CERT_FILE");
        c.certDir ? ::setenv("SSL_CERT_DIR", c.certDir, 1) : ::unsetenv("SSL_CERT_DIR");
        upstreamClient client(kTimeout);
        ::unsetenv("SSL_CERT_FILE");  // read at construction, not later
        ::unsetenv("SSL_CERT_DIR");
        recordingSink sink;
        auto got = client.get(upstream.url(), kKey, sink);
        EXPECT_EQ(got.has_value(), c.trusted) << (got ? "" : got.error().message);
    }
}

// The error names the call that failed and the system's reason, which libcurl's own text
// leaves out.
TEST_F(upstreamClientTest, unreachablePortFailsWithTheGetPrefixAndTheSystemsReason) {
    const std::string port = std::to_string(freePort());
    std::string url = "https://127.0.0.1:" + port + std::string(kPath);
    recordingSink sink;
    auto got = get(url, sink);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message, StartsWith(getPrefix(url)));
    EXPECT_THAT(got.error().message, HasSubstr("Failed to connect to 127.0.0.1 port " + port));
    EXPECT_THAT(got.error().message, EndsWith(" (connect: Connection refused)"));
}

TEST_F(upstreamClientTest, timeLimitBoundsTheWholeExchange) {
    struct testCase {
        const char* name;
        testUpstreamOptions options;
        scriptedReply reply;
        // The request that fails before its head arrives, named in the error; nullptr when
        // the head arrives and the error is the cause alone.
        const char* failingPath;
    };
    scriptedReply lateHead = statsReply();
    lateHead.headDelay = 3s;
    scriptedReply slowRedirect = statusReply("HTTP/1.1 302 Found", {{"Location", "/again"}});
    slowRedirect.headDelay = 100ms;  // each hop well inside the limit, all of them not
    const testCase cases[] = {
        {"handshake never answered", {.stallHandshake = true}, statsReply(), "/"},
        {"head too late", {}, lateHead, "/"},
        {"redirects add up", {}, slowRedirect, "/again"},
        {"body stalls", {}, endlessBody("{"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testUpstream upstream(c.options);
        upstream.setDefaultReply(c.reply);
        recordingSink sink;
        auto got = get(upstream.url() + "/", sink, kShortTimeout);
        ASSERT_FALSE(got.has_value());
        if (c.failingPath) {
            EXPECT_EQ(sink.heads, 0);
            EXPECT_THAT(got.error().message, StartsWith(getPrefix(upstream.url() + c.failingPath)));
        } else {
            EXPECT_EQ(sink.heads, 1);
            EXPECT_THAT(got.error().message, Not(StartsWith("Get ")));
        }
        // libcurl words the same timeout (CURLE_OPERATION_TIMEDOUT) by whichever check sees
        // the deadline first: the transfer's, or the TLS handshake's on a busy machine.
        EXPECT_THAT(got.error().message,
                    AnyOf(HasSubstr("timed out"), HasSubstr("SSL connection timeout")));
    }
}

TEST_F(upstreamClientTest, redirectOnTheSameHostIsFollowedWithTheKey) {
    testUpstream upstream;
    upstream.enqueue(statusReply("HTTP/1.1 302 Found", {{"Location", "/relative?x=1"}}));
    upstream.enqueue(statusReply(
        "HTTP/1.1 301 Moved Permanently",
        {{"Location", "HTTPS://127.0.0.1:" + std::to_string(upstream.port()) + "/final"}}));
    upstream.enqueue(statsReply());
    recordingSink sink;
    auto got = get(upstream.url() + "/start", sink);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(sink.heads, 1);
    EXPECT_EQ(sink.status, 200);
    EXPECT_EQ(sink.body, statsBody(sampleStats()));

    auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 3u);
    const char* targets[] = {"/start", "/relative?x=1", "/final"};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].target, targets[i]);
        EXPECT_EQ(seen[i].values("Api-Key"), std::vector<std::string>{std::string(kKey)});
    }
}

TEST_F(upstreamClientTest, redirectElsewhereIsRefusedWithoutTheKey) {
    testUpstream upstream;
    testUpstream other;
    const std::string port = std::to_string(upstream.port());
    const std::string targets[] = {
        other.url() + "/x",                 // another port
        upstream.localhostUrl() + "/x",     // another host name, the same server
        "http://127.0.0.1:" + port + "/x",  // not https
        "https://127.0.0.1:443/x",          // the default port is another port
    };
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        std::size_t before = upstream.requestCount();
        upstream.enqueue(statusReply("HTTP/1.1 307 Temporary Redirect", {{"Location", target}}));
        recordingSink sink;
        std::string url = upstream.url() + "/start";
        auto got = get(url, sink);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, getPrefix(url) + "redirect to \"" + target +
                                           "\" refused: not the same https host and port");
        EXPECT_EQ(sink.heads, 0);
        EXPECT_EQ(upstream.requestCount(), before + 1);
    }
    EXPECT_EQ(other.connectionCount(), 0u);
}

TEST_F(upstreamClientTest, followsTenRedirectsButNotEleven) {
    for (int redirects : {10, 11}) {
        SCOPED_TRACE(redirects);
        testUpstream upstream;
        for (int i = 0; i < redirects; ++i) {
            upstream.enqueue(
                statusReply("HTTP/1.1 302 Found", {{"Location", "/r" + std::to_string(i + 1)}}));
        }
        recordingSink sink;
        auto got = get(upstream.url() + "/r0", sink);
        if (redirects == 10) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(sink.status, 200);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message,
                      getPrefix(upstream.url() + "/r10") + "stopped after 10 redirects");
            EXPECT_EQ(sink.heads, 0);
        }
        EXPECT_EQ(upstream.requestCount(), 11u);
    }
}

TEST_F(upstreamClientTest, keyWithLineBreakOrNulIsNeverSent) {
    testUpstream upstream;
    upstreamClient client(kTimeout);
    const std::string keys[] = {"sec\rret", "sec\nret", std::string("sec\0ret", 7), "secret\r\n"};
    for (const std::string& key : keys) {
        recordingSink sink;
        std::string url = upstream.url() + std::string(kPath);
        auto got = client.get(url, key, sink);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message,
                  getPrefix(url) + "invalid header field value for \"Api-Key\"");
        EXPECT_THAT(got.error().message, Not(HasSubstr("sec")));
    }
    EXPECT_EQ(upstream.connectionCount(), 0u);
}

TEST_F(upstreamClientTest, reusesTheConnectionBetweenExchanges) {
    testUpstream upstream;
    upstreamClient client(kTimeout);
    auto exchange = [&](bool wantBody) {
        recordingSink sink;
        sink.wantBody = wantBody;
        auto got = client.get(upstream.url() + std::string(kPath), kKey, sink);
        EXPECT_TRUE(got.has_value()) << got.error().message;
        return sink;
    };
    exchange(true);
    exchange(true);
    EXPECT_EQ(upstream.requestCount(), 2u);
    EXPECT_EQ(upstream.connectionCount(), 1u);

    // A sink that stops before a body that never ends costs the connection, but not the next
    // exchange.
    upstream.enqueue(endlessBody("{"));
    exchange(false);
    recordingSink after = exchange(true);
    EXPECT_EQ(after.body, statsBody(sampleStats()));
    EXPECT_EQ(upstream.connectionCount(), 2u);
}

// What a sink throws inside libcurl's callbacks (out of memory, above all) fails that exchange
// alone, and costs its connection: a throw that unwound through libcurl left the handle added
// to the multi handle, and every exchange after it failed to add it again.
TEST_F(upstreamClientTest, aSinkThatThrowsFailsItsExchangeAndTheClientServesTheNext) {
    enum class step { head, body };
    struct throwingSink : recordingSink {
        step at = step::head;
        bool outOfMemory = true;
        bool onHead(int s, std::string_view text) override {
            if (at == step::head) raise();
            return recordingSink::onHead(s, text);
        }
        bool onBody(std::string_view chunk) override {
            if (at == step::body) raise();
            return recordingSink::onBody(chunk);
        }
        void raise() const {
            if (outOfMemory) throw std::bad_alloc();
            throw std::runtime_error("the sink gave up");
        }
    };
    struct testCase {
        step at;
        bool outOfMemory;
        bool named;  // the text names the URL: the sink has not had the head
        std::string error;
    };
    const testCase cases[] = {
        {step::head, true, true, "out of memory"},
        {step::body, true, false, "out of memory"},
        {step::head, false, true, "the reply's reader failed"},
        {step::body, false, false, "the reply's reader failed"},
    };
    testUpstream upstream;
    upstreamClient client(kTimeout);
    const std::string url = upstream.url() + std::string(kPath);
    // The first exchange connects; each throw costs the connection it came on.
    std::size_t connections = 1;
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.error + (c.at == step::head ? " in onHead" : " in onBody"));
        throwingSink thrower;
        thrower.at = c.at;
        thrower.outOfMemory = c.outOfMemory;
        auto failed = client.get(url, kKey, thrower);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message, c.named ? getPrefix(url) + c.error : c.error);

        recordingSink sink;
        auto got = client.get(url, kKey, sink);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(sink.body, statsBody(sampleStats()));
        ++connections;
        EXPECT_EQ(upstream.connectionCount(), connections);
    }
}

// Once the sink has the whole value, whatever already came with it may end the transfer, and
// the connection then serves the next exchange; where the transfer needs more bytes, the
// exchange ends at once all the same and the next one connects again. A client that waited
// for the rest would keep the connection where the rest comes a second later.
TEST_F(upstreamClientTest, aCompleteValueKeepsTheConnectionWhenWhatCameWithItEndsTheBody) {
    const std::string value = statsBody(sampleStats());
    auto reply = [&](std::vector<bodyPiece> body,
                     bodyFraming framing = bodyFraming::contentLength) {
        scriptedReply r = statsReply();
        r.body = std::move(body);
        r.framing = framing;
        return r;
    };
    auto stalling = [](scriptedReply r, std::optional<std::size_t> declared = std::nullopt) {
        r.declaredLength = declared;
        r.ending = bodyEnding::stall;
        return r;
    };
    scriptedReply interim = reply({{value}});
    interim.interim = {"HTTP/1.1 100 Continue"};
    scriptedReply http10 = reply({{value}});
    http10.statusLine = "HTTP/1.0 200 OK";
    scriptedReply resetAfter = reply({{value}, {"", 50ms}});
    resetAfter.declaredLength = value.size() + 100;
    resetAfter.ending = bodyEnding::reset;
    struct testCase {
        const char* name;
        scriptedReply reply;
        bool keeps;
    };
    const testCase cases[] = {
        {"length-framed, more bytes after the value", reply({{value + " \r\n{\"more\":1}"}}), true},
        {"chunked, the last chunk with the value", reply({{value}}, bodyFraming::chunked), true},
        {"chunked, the value completed by the last piece",
         reply({{value.substr(0, 9)}, {value.substr(9), 20ms}}, bodyFraming::chunked), true},
        {"after an interim reply", interim, true},
        {"length-framed, the rest a second later", reply({{value}, {" ", 1s}}), false},
        {"chunked, the last chunk a second later",
         reply({{value}, {" ", 1s}}, bodyFraming::chunked), false},
        {"length-framed, the rest never comes", stalling(reply({{value}}), value.size() + 100),
         false},
        {"chunked, the last chunk never comes", stalling(reply({{value}}, bodyFraming::chunked)),
         false},
        {"close-delimited", stalling(reply({{value}}, bodyFraming::closeDelimited)), false},
        {"HTTP/1.0, which keeps no connection", http10, false},
        {"reset after the value", resetAfter, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testUpstream upstream;
        upstreamClient client(kTimeout);
        const std::string url = upstream.url() + std::string(kPath);
        upstream.enqueue(c.reply);
        recordingSink sink;
        sink.wantBytes = value.size();
        auto got = client.get(url, kKey, sink);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_THAT(sink.body, StartsWith(value));
        EXPECT_EQ(sink.lateBytes, 0u);

        recordingSink next;
        auto again = client.get(url, kKey, next);
        ASSERT_TRUE(again.has_value()) << again.error().message;
        EXPECT_EQ(next.body, value);
        EXPECT_EQ(upstream.connectionCount(), c.keeps ? 1u : 2u);
    }
}

// A server may close a kept connection whenever it likes (a keep-alive timeout); the next
// exchange then goes over a new one, whether the close came before it or while its request
// waited for a reply. A close that came first waits on the socket (the close_notify, the end
// of the stream), and the client connects anew without sending on the old connection; libcurl
// 7.88 would take it for alive. A close that comes once the request is out ends the read
// before any byte of a reply, and libcurl retries on a fresh connection.
TEST_F(upstreamClientTest, aKeptConnectionThatTheUpstreamClosedIsReplacedWithoutAFailure) {
    struct testCase {
        const char* name;
        std::chrono::milliseconds idle;  // how long after its reply the server closes
        bool closedFirst;                // the next exchange starts once it has closed
    };
    const testCase cases[] = {
        {"closed while idle", 0ms, true},
        {"closed with the next request unanswered", 200ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testUpstream upstream;
        upstreamClient client(kTimeout);
        const std::string url = upstream.url() + std::string(kPath);
        scriptedReply closing = statsReply();
        closing.ending = bodyEnding::closeWhenIdle;
        closing.stallFor = c.idle;
        upstream.enqueue(closing);
        recordingSink first;
        ASSERT_TRUE(client.get(url, kKey, first).has_value());
        if (c.closedFirst) {
            ASSERT_TRUE(upstream.waitForClosed(1, kTimeout));
        }

        recordingSink next;
        auto got = client.get(url, kKey, next);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(next.body, statsBody(sampleStats()));
        EXPECT_EQ(upstream.connectionCount(), 2u);
        EXPECT_EQ(upstream.requestCount(), 2u);  // the unanswered one was never read
    }
}

// Bytes that follow a complete reply answer no request: the next exchange gets its own reply.
// Where they wait on the connection (on its socket, or read into its TLS layer with the end of
// a length-framed body), the next exchange goes over a new one. Each first reply here is
// followed by `after`; the next reply is a 200 with the sample figures, the stray one a 203.
TEST_F(upstreamClientTest, bytesLeftAfterAReplyNeverAnswerTheNextExchange) {
    const std::string value = statsBody(sampleStats());
    const std::string stray = "HTTP/1.1 203 Stray\r\nContent-Length: 2\r\n\r\n{}";
    auto followed = [](scriptedReply reply, std::string after, bool inLastRecord) {
        reply.after = {std::move(after)};
        reply.afterInLastRecord = inLastRecord;
        return reply;
    };
    scriptedReply chunked = statsReply();
    chunked.framing = bodyFraming::chunked;
    scriptedReply notModified = statusReply("HTTP/1.1 304 Not Modified");
    notModified.declaredLength = value.size();  // its body comes as the bytes after it
    scriptedReply oneRecord = statusReply("HTTP/1.1 200 OK");
    oneRecord.declaredLength = value.size();  // its body comes as the bytes after its head
    scriptedReply failing = statusReply("HTTP/1.1 503 Service Unavailable");
    failing.body = {{"try later"}};
    struct testCase {
        const char* name;
        scriptedReply reply;
        bool waits;            // the bytes wait on the connection, which must then go
        bool wantBody = true;  // the sink reads the body, or stops at the head
    };
    const testCase cases[] = {
        {"a whole reply in a record of its own", followed(statsReply(), stray, false), true},
        {"a whole reply after the body, in its record", followed(statsReply(), stray, true), true},
        {"a whole reply after a chunked body", followed(chunked, stray, false), true},
        // libcurl reads a chunked body's last record whole and hands it over, what follows
        // the body's end included.
        {"a whole reply after the last chunk, in its record", followed(chunked, stray, true), true},
        {"a CRLF in a record of its own", followed(statsReply(), "\r\n", false), true},
        {"a CRLF after the body, in its record", followed(statsReply(), "\r\n", true), true},
        {"more body than the Content-Length", followed(statsReply(), " {\"more\":1}", false), true},
        {"a 304's body in a record of its own", followed(notModified, value, false), true},
        // In the head's read: libcurl takes the 304 as bodyless and drops the rest of the read.
        {"a 304's body in the head's record", followed(notModified, value, true), false},
        // libcurl finds more than the Content-Length in one read and closes the connection.
        {"a 200's body and more in the head's record", followed(oneRecord, value + stray, true),
         false},
        {"a reply whose head was all the sink wanted", followed(failing, stray, false), true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testUpstream upstream;
        upstreamClient client(kTimeout);
        const std::string url = upstream.url() + std::string(kPath);
        upstream.enqueue(c.reply);
        recordingSink sink;
        sink.wantBody = c.wantBody;
        sink.wantBytes = value.size();
        ASSERT_TRUE(client.get(url, kKey, sink).has_value());
        ASSERT_TRUE(upstream.waitForRepliesWritten(1, kTimeout));

        recordingSink next;
        auto got = client.get(url, kKey, next);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(next.heads, 1);
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, value);
        EXPECT_EQ(upstream.requestCount(), 2u);
        if (c.waits) {
            EXPECT_EQ(upstream.connectionCount(), 2u);
        }
    }
}

// Replies after which the connection cannot carry another request end the exchange, and the
// connection with it: a 101 that no request asked for (a head, and no body for the sink even
// where it would take one), and Content-Length values that disagree (no response at all).
TEST_F(upstreamClientTest, repliesThatLeaveTheConnectionUnfitCostIt) {
    const std::string length = std::to_string(statsBody(sampleStats()).size());
    scriptedReply switching = statsReply();
    switching.statusLine = "HTTP/1.1 101 Switching Protocols";
    scriptedReply twoLengths = statsReply();
    twoLengths.framing = bodyFraming::byHeaders;
    twoLengths.headers.emplace_back("Content-Length", "2");
    twoLengths.headers.emplace_back("Content-Length", length);
    struct testCase {
        const char* name;
        scriptedReply reply;
        int status;         // of the head the sink gets; 0 for none
        std::string error;  // after the URL's prefix; empty: the exchange succeeds
    };
    const testCase cases[] = {
        {"101", switching, 101, ""},
        {"two lengths", twoLengths, 0,
         "conflicting Content-Length values \"2\" and \"" + length + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testUpstream upstream;
        upstreamClient client(kTimeout);
        const std::string url = upstream.url() + std::string(kPath);
        upstream.enqueue(c.reply);
        recordingSink sink;
        auto got = client.get(url, kKey, sink);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, getPrefix(url) + c.error);
        }
        EXPECT_EQ(sink.heads, c.status ? 1 : 0);
        EXPECT_EQ(sink.status, c.status);
        EXPECT_EQ(sink.body, "");
        EXPECT_TRUE(upstream.waitForClosed(1, kTimeout));

        recordingSink next;
        ASSERT_TRUE(client.get(url, kKey, next).has_value());
        EXPECT_EQ(next.body, statsBody(sampleStats()));
        EXPECT_EQ(upstream.connectionCount(), 2u);
    }
}

}  // namespace
}  // namespace qstats::stats
