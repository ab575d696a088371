// The connection's protocol core without a socket: replies, their order, and how it ends.
#include "httpd/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace qstats::httpd {
namespace {

using ::testing::ElementsAreArray;

// A parked reply that `write` writes when it is back, counting how often.
class lateReply final : public waitingReply {
public:
    explicit lateReply(std::function<void(replyWriter&)> write, int* writes = nullptr)
        : write_(std::move(write)), writes_(writes) {}

private:
    void wait(resumer) override {}  // the connection's business; the tests go on themselves
    void writeReply(replyWriter& w) override {
        if (writes_) ++*writes_;
        write_(w);
    }
    std::function<void(replyWriter&)> write_;
    int* writes_;
};

std::unique_ptr<waitingReply> lateBody(std::string body, int* writes = nullptr) {
    return std::make_unique<lateReply>([body](replyWriter& w) { w.write(body); }, writes);
}

// One step of the session, the reply's bytes (its head and its prebuilt body) appended to
// `out`.
sessionCore::action step(sessionCore& session, std::string& out) {
    wireReply reply;
    sessionCore::action a = session.next(reply, "Sat, 02 Jan 2027 10:00:00 GMT");
    out.append(reply.head);
    out.append(reply.body);
    return a;
}

routeTable testRouter() {
    routeTable r;
    r.handle("/health", [](replyWriter& w, const requestView&) { w.write("ok"); });
    r.handle("/slow", [](replyWriter& w, const requestView&) {
        w.write("discarded: the parked reply writes the reply");
        w.park(lateBody("late"));
    });
    return r;
}

struct driveOutcome {
    std::vector<std::string> replies;  // status line, "+close" if it carries Connection: close
    std::string end;                   // "close" or "linger"
    int parks = 0;
    std::size_t mostStashed = 0;  // the most the session kept after a feed
};

// Feeds `input` in pieces of `chunk` bytes, then the end of input, and records what happens.
driveOutcome drive(const routeTable& router, const std::string& input, std::size_t chunk,
                   sessionLimits limits = {}, trafficObserver* observer = nullptr) {
    threadRouter routes(router);
    sessionShared shared{.router = routes, .limits = limits, .observer = observer};
    sessionCore session(shared);
    driveOutcome run;
    std::size_t at = 0;
    for (int steps = 0; steps < 100000; ++steps) {
        std::string out;
        switch (step(session, out)) {
            case sessionCore::action::read:
                if (at >= input.size()) {
                    session.endOfInput();
                    break;
                }
                session.feed(std::string_view(input).substr(at, chunk));
                at += chunk;
                run.mostStashed = std::max(run.mostStashed, session.stashedForTest());
                break;
            case sessionCore::action::write: {
                std::string line = out.substr(0, out.find("\r\n"));
                if (out.find("\r\nConnection: close\r\n") != std::string::npos) line += "+close";
                run.replies.push_back(line);
                break;
            }
            case sessionCore::action::park:
                ++run.parks;
                if (!session.parked()) run.end = "parked without a waiting reply";
                break;
            case sessionCore::action::close:
                run.end = "close";
                return run;
            case sessionCore::action::linger:
                run.end = "linger";
                return run;
        }
    }
    ADD_FAILURE() << "the session never ended";
    return run;
}

// An input, the replies it gets (status lines) and how the connection ends.
struct testCase {
    std::string name;
    std::string input;
    std::vector<std::string> replies;
    std::string end;
};

TEST(session, answersInOrderAndEndsAsTheRequestsSayWhateverTheSplit) {
    const std::string get = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::vector<testCase> cases = {
        {"pipelined",
         get + "GET /nope HTTP/1.1\r\n\r\n" + get,
         {"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"},
         "close"},
        {"body then next",
         "POST /health HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + get,
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
         "close"},
        {"chunked body then next",
         "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + get,
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
         "close"},
        {"connection close",
         "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n" + get,
         {"HTTP/1.1 200 OK+close"},
         "close"},
        {"http/1.0", "GET /health HTTP/1.0\r\n\r\n", {"HTTP/1.0 200 OK"}, "close"},
        {"malformed after a good one",
         get + "GARBAGE\r\n\r\n",
         {"HTTP/1.1 200 OK", "HTTP/1.1 400 Bad Request+close"},
         "linger"},
        {"bad target",
         "GET /he%zzlth HTTP/1.1\r\n\r\n",
         {"HTTP/1.1 400 Bad Request+close"},
         "linger"},
        {"cut short in the header",
         "GET /health HTTP/1.1\r\nHo",
         {"HTTP/1.1 400 Bad Request+close"},
         "linger"},
        {"cut short in the body",
         "POST /health HTTP/1.1\r\nContent-Length: 9\r\n\r\nhel",
         {"HTTP/1.1 200 OK"},
         "close"},
        {"body held back for 100-continue",
         "POST /health HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n",
         {"HTTP/1.1 200 OK+close"},
         "linger"},
        {"body too large to discard",
         "POST /health HTTP/1.1\r\nContent-Length: 999999\r\n\r\nxx",
         {"HTTP/1.1 200 OK"},
         "linger"},
        {"parked",
         "GET /slow HTTP/1.1\r\n\r\n" + get,
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
         "close"},
    };
    routeTable router = testRouter();
    for (const auto& c : cases) {
        for (std::size_t chunk = 1; chunk <= c.input.size(); ++chunk) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(chunk));
            driveOutcome run = drive(router, c.input, chunk);
            EXPECT_THAT(run.replies, ElementsAreArray(c.replies));
            EXPECT_EQ(run.end, c.end);
            EXPECT_EQ(run.parks, c.name == "parked" ? 1 : 0);
        }
    }
}

// The session hands a parked reply over, writes it once it is back, and sends what it
// wrote; a pipelined request behind it waits for it.
TEST(session, aParkedReplyIsWrittenOnceItIsBackAndItsReplySent) {
    int writes = 0;
    routeTable router = testRouter();
    router.handle("/counted", [&writes](replyWriter& w, const requestView&) {
        w.setHeader("X-Early", "1");
        w.write("early");
        w.park(lateBody("late", &writes));
    });
    threadRouter routes(router);
    sessionShared shared{.router = routes};
    sessionCore session(shared);
    std::string out;
    ASSERT_EQ(step(session, out), sessionCore::action::read);
    session.feed("GET /counted HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\n\r\n");
    ASSERT_EQ(step(session, out), sessionCore::action::park);
    ASSERT_TRUE(session.parked());
    EXPECT_EQ(writes, 0);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(step(session, out), sessionCore::action::write);
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nlate")) << out;
    EXPECT_EQ(out.find("early"), std::string::npos) << "what the handler wrote was sent";
    EXPECT_EQ(out.find("X-Early"), std::string::npos) << out;
    out.clear();
    ASSERT_EQ(step(session, out), sessionCore::action::write);
    EXPECT_TRUE(out.ends_with("\r\n\r\nok")) << out;
    out.clear();
    EXPECT_EQ(step(session, out), sessionCore::action::read);
    EXPECT_EQ(writes, 1);
}

TEST(session, headerBlockLimitAndHeadReplies) {
    routeTable router = testRouter();
    std::string big =
        "GET /health HTTP/1.1\r\nX-Big: " + std::string(kHeaderLimit, 'b') + "\r\n\r\n";
    driveOutcome refused = drive(router, big, 64 << 10);
    EXPECT_THAT(refused.replies,
                ElementsAreArray({"HTTP/1.1 431 Request Header Fields Too Large+close"}));
    EXPECT_EQ(refused.end, "linger");

    threadRouter routes(router);
    sessionShared shared{.router = routes};
    sessionCore session(shared);
    std::string out;
    ASSERT_EQ(step(session, out), sessionCore::action::read);
    session.feed("HEAD /health HTTP/1.1\r\n\r\n");
    ASSERT_EQ(step(session, out), sessionCore::action::write);
    EXPECT_THAT(out, ::testing::HasSubstr("\r\nContent-Length: 2\r\n"));
    EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
}

// One thread's wireReply serves every reply, as on a connection, and keeps the whole form of
// recent fixed replies: each request of a pipelined batch still gets its own form, and the
// second that the Date says.
TEST(session, fixedRepliesFollowEachRequestsFormAndSecondWhateverTheSplit) {
    static const fixedHead head(200, {{"Content-Type", "application/json"}});
    routeTable router;
    router.handle("/fixed", [](replyWriter& w, const requestView&) { w.writeFixed(head, "{}"); });
    const std::string input =
        "GET /fixed HTTP/1.1\r\n\r\n"
        "GET /fixed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
        "HEAD /fixed HTTP/1.1\r\n\r\n"
        "GET /fixed HTTP/1.1\r\n\r\n"  // a second later
        "GET /fixed HTTP/1.0\r\n\r\n";
    const std::string start = "200 OK\r\nContent-Type: application/json\r\nDate: ";
    const std::string length = "\r\nContent-Length: 2\r\n";
    const std::vector<std::string> expected = {
        "HTTP/1.1 " + start + "one" + length + "\r\n{}",
        "HTTP/1.0 " + start + "one" + length + "Connection: keep-alive\r\n\r\n{}",
        "HTTP/1.1 " + start + "one" + length + "\r\n",
        "HTTP/1.1 " + start + "two" + length + "\r\n{}",
        "HTTP/1.0 " + start + "two" + length + "\r\n{}",
    };
    for (std::size_t chunk = 1; chunk <= input.size(); ++chunk) {
        SCOPED_TRACE(chunk);
        threadRouter routes(router);
        sessionShared shared{.router = routes};
        sessionCore session(shared);
        wireReply thread;
        std::vector<std::string> replies;
        std::size_t at = 0;
        for (int steps = 0; steps < 1000; ++steps) {
            thread.clear();
            auto a = session.next(thread, replies.size() < 3 ? "one" : "two");
            if (a == sessionCore::action::write) {
                replies.push_back(thread.head + std::string(thread.body));
            } else if (a == sessionCore::action::read && at < input.size()) {
                session.feed(std::string_view(input).substr(at, chunk));
                at += chunk;
            } else if (a == sessionCore::action::read) {
                session.endOfInput();
            } else {
                break;
            }
        }
        EXPECT_THAT(replies, ElementsAreArray(expected));
    }
}

// Records what the session tells its observer.
struct recordingObserver final : trafficObserver {
    void connectionAccepted() override {}
    void acceptFailed() override {}
    void connectionClosed() override {}
    void answered(answerId answer, int status) override { answers.emplace_back(answer, status); }
    std::vector<std::pair<answerId, int>> answers;
};

TEST(session, theObserverHearsOfEachRoutedAnswerWithItsFinalStatusWhateverTheSplit) {
    routeTable router = testRouter();
    router.handle("/late", [](replyWriter& w, const requestView&) {
        w.park(std::make_unique<lateReply>([](replyWriter& w) { replyError(w, 503, "later"); }));
    });
    recordingObserver observer;
    const std::string input =
        "GET /late HTTP/1.1\r\n\r\n"  // parked: its status is known once it is written
        "GET /nope HTTP/1.1\r\n\r\n"
        "HEAD //health HTTP/1.1\r\n\r\n"
        "POST /health HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"
        "GARBAGE\r\n\r\n";  // answered 400 by the session itself: not the router's
    const std::vector<std::pair<answerId, int>> expected = {
        {2, 503}, {kNotFoundAnswer, 404}, {kRedirectAnswer, 301}, {0, 200}};
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, input.size()}) {
        SCOPED_TRACE(chunk);
        observer.answers.clear();
        driveOutcome run = drive(router, input, chunk, {}, &observer);
        EXPECT_EQ(run.replies.size(), 5u);
        EXPECT_EQ(observer.answers, expected);
    }
    EXPECT_EQ(router.routePaths(), (std::vector<std::string>{"/health", "/slow", "/late"}));
}

// Requests whose framing a proxy in front could read otherwise than the session: the
// session must refuse them before any reply, so that no part of one is answered as a second
// request; the unambiguous forms next to them are served.
TEST(session, framingThatCanBeReadTwoWaysIsRefusedBeforeAnyReply) {
    const std::string get = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string smuggled = "0\r\n\r\n" + get;  // a body that reads as a request too
    auto post = [](const std::string& fields) {
        return "POST /health HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n";
    };
    const std::vector<std::string> refused = {"HTTP/1.1 400 Bad Request+close"};
    const std::vector<std::string> twice = {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"};
    struct framingCase {
        std::string name;
        std::string input;
        std::vector<std::string> replies;
    };
    const std::vector<framingCase> cases = {
        // The last transfer coding is not chunked: no way to know where the body ends.
        {"gzip", post("Transfer-Encoding: gzip\r\n") + smuggled, refused},
        {"identity", post("Transfer-Encoding: identity\r\n") + smuggled, refused},
        {"chunked, gzip", post("Transfer-Encoding: chunked, gzip\r\n") + smuggled, refused},
        {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n") + smuggled, refused},
        {"unknown coding", post("Transfer-Encoding: xchunked\r\n") + smuggled, refused},
        {"empty coding", post("Transfer-Encoding: \r\n") + smuggled, refused},
        {"gzip with a length", post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n") + smuggled,
         refused},
        {"chunked then gzip",
         post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") + smuggled, refused},
        {"chunked and a length",
         post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + smuggled, refused},
        {"a length and chunked",
         post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + smuggled, refused},
        {"lengths that differ", post("Content-Length: 5, 6\r\n") + "hello" + get, refused},
        // Folded lines, and white space before the colon.
        {"folded field", post("X-A: a\r\n b\r\n") + get, refused},
        {"folded coding", post("Transfer-Encoding:\r\n chunked\r\n") + smuggled, refused},
        {"folded with a tab", post("Content-Length: 0\r\n\t5\r\n") + get, refused},
        {"blank before the colon", post("Transfer-Encoding : chunked\r\n") + smuggled, refused},
        // Unambiguous: chunked last, once, across two fields; equal lengths as a list.
        {"gzip then chunked",
         post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + smuggled, twice},
        {"gzip, chunked", post("Transfer-Encoding: gzip, Chunked\r\n") + smuggled, twice},
        {"equal lengths", post("Content-Length: 5, 5\r\n") + "hello" + get, twice},
        // An HTTP/1.0 sender of a transfer coding may frame it otherwise: served, then closed.
        {"http/1.0 chunked",
         "POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
             smuggled,
         {"HTTP/1.0 200 OK"}},
    };
    routeTable router = testRouter();
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t(1), std::size_t(7), c.input.size()}) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(chunk));
            driveOutcome run = drive(router, c.input, chunk);
            EXPECT_THAT(run.replies, ElementsAreArray(c.replies));
        }
    }
}

// Endless chunk framing after an answered request: what the session keeps stays within the
// discard limit (plus the read in hand), and the connection ends instead.
TEST(session, chunkFramingAndTrailersAreKeptOnlyUpToTheLimit) {
    const sessionLimits limits{.header = 1024, .discard = 256};
    const std::string head = "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string endless(8 << 10, 'e');
    const std::string get = "GET /health HTTP/1.1\r\n\r\n";
    const std::vector<testCase> cases = {
        {"chunk extension", head + "1;x=" + endless, {"HTTP/1.1 200 OK"}, "linger"},
        {"chunk-size line",
         head + "0000" + std::string(8 << 10, '0'),
         {"HTTP/1.1 200 OK"},
         "linger"},
        {"trailer", head + "0\r\nX-T: " + endless, {"HTTP/1.1 200 OK"}, "linger"},
        {"many small chunks",
         head +
             [] {
                 std::string chunks;
                 for (int i = 0; i < 1000; ++i) chunks += "1;e=abcdefgh\r\nx\r\n";
                 return chunks;
             }(),
         {"HTTP/1.1 200 OK"},
         "linger"},
        // Within the limit, extensions and trailers are read through to the next request.
        {"small ones",
         head + "5;a=b;c=\"d\"\r\nhello\r\n0;z\r\nX-T: 1\r\n\r\n" + get,
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
         "close"},
        {"header block",
         "GET /health HTTP/1.1\r\nX-Big: " + endless,
         {"HTTP/1.1 431 Request Header Fields Too Large+close"},
         "linger"},
    };
    routeTable router = testRouter();
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t(1), std::size_t(100), std::size_t(4096)}) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(chunk));
            driveOutcome run = drive(router, c.input, chunk, limits);
            EXPECT_THAT(run.replies, ElementsAreArray(c.replies));
            EXPECT_EQ(run.end, c.end);
            EXPECT_LE(run.mostStashed, std::max(limits.header, limits.discard) + chunk);
        }
    }
}

}  // namespace
}  // namespace qstats::httpd

namespace qstats::httpd {
namespace {

// Requests take their state from the thread's pool and give it back when they end, so
// that a keep-alive connection's requests share one state and an idle session holds none;
// a reused state parses its next request afresh.
TEST(session, requestStatesComeFromThePoolAndGoBackWhenTheRequestEnds) {
    routeTable router;
    router.handle("/echo", [](replyWriter& w, const requestView& r) { w.write(r.target); });
    requestPool pool;
    {
        threadRouter routes(router);
        sessionShared shared{.router = routes, .pool = &pool};
        sessionCore session(shared);
        std::string out;
        ASSERT_EQ(step(session, out), sessionCore::action::read);
        session.feed("GET /echo?a HTTP/1.1\r\nX-Long: " + std::string(2000, 'x') +
                     "\r\n\r\nGET /echo?bb HTTP/1.1\r\n\r\nGET /echo");
        for (const char* target : {"/echo?a", "/echo?bb"}) {
            out.clear();
            ASSERT_EQ(step(session, out), sessionCore::action::write);
            EXPECT_TRUE(out.ends_with(std::string("\r\n\r\n") + target)) << out;
        }
        // The third request is under way: its state is out of the pool.
        ASSERT_EQ(step(session, out), sessionCore::action::read);
        EXPECT_EQ(pool.spareForTest(), 0u);
        session.feed("?c HTTP/1.1\r\n\r\n");
        out.clear();
        ASSERT_EQ(step(session, out), sessionCore::action::write);
        EXPECT_TRUE(out.ends_with("\r\n\r\n/echo?c")) << out;
        EXPECT_EQ(pool.spareForTest(), 1u);
        // A request cut short by the session's end gives its state back too.
        ASSERT_EQ(step(session, out), sessionCore::action::read);
        session.feed("GET /ec");
        EXPECT_EQ(pool.spareForTest(), 0u);
    }
    EXPECT_EQ(pool.spareForTest(), 1u);
}

}  // namespace
}  // namespace qstats::httpd
