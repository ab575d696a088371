// The connection's protocol core without a socket: replies, their order, and how it ends.
#include "http/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qstats::http {
namespace {

using ::testing::ElementsAreArray;

// Runs the session as a step machine: next() says what it needs, and the test does it by feeding
// bytes, taking a reply, running an offloaded job or stopping. drive() plays the connection's part
// in that loop and boils each reply down to its status line, so whole conversations can be
// compared as lists. The same input is replayed in pieces of different sizes, since the outcome
// must not depend on how the bytes were split. The last test adds an observer to the router and
// checks what it is told along the way.
Router testRouter() {
    Router r;
    r.handle("/health", [](ReplyWriter& w, const Request&) { w.write("ok"); });
    r.handle("/slow", [](ReplyWriter& w, const Request&) {
        w.offload([](ReplyWriter& w) { w.write("late"); });
    });
    return r;
}

struct Outcome {
    std::vector<std::string> replies;  // status line, "+close" if it carries Connection: close
    std::string end;                   // "close" or "linger"
    int offloads = 0;
};

// Feeds `input` in pieces of `chunk` bytes, then the end of input, and records what happens.
Outcome drive(const Router& router, const std::string& input, std::size_t chunk) {
    Session session(router);
    Outcome run;
    std::size_t at = 0;
    // The bound turns a session that keeps asking for steps without ending into a failure instead
    // of a hang.
    for (int steps = 0; steps < 100000; ++steps) {
        std::string out;
        switch (session.next(out)) {
            case Session::Step::read:
                // This check has to come before substr, which throws when its start is past the
                // end. `at` can overshoot: 10 bytes in pieces of 7 move it to 7 and then 14.
                if (at >= input.size()) {
                    session.endOfInput();
                    // Leaves only the switch. The loop goes on because the session may still have
                    // something to say after the end of input, such as the 400 for a header cut
                    // short.
                    break;
                }
                session.feed(std::string_view(input).substr(at, chunk));
                at += chunk;
                break;
            case Session::Step::write: {
                std::string line = out.substr(0, out.find("\r\n"));
                // The leading and trailing line breaks make this match a whole header line and not
                // a part of some other field.
                if (out.find("\r\nConnection: close\r\n") != std::string::npos) line += "+close";
                run.replies.push_back(line);
                break;
            }
            case Session::Step::offload:
                ++run.offloads;
                // The job runs here on the same thread; its reply is not returned by this call but
                // comes out of a later next().
                session.runOffload();
                break;
            case Session::Step::close:
                run.end = "close";
                return run;
            case Session::Step::linger:
                run.end = "linger";
                return run;
        }
    }
    // Reached only when the steps run out, as both ways of ending return from inside the loop.
    // `end` is then still empty, so the caller's comparison fails as well.
    ADD_FAILURE() << "the session never ended";
    return run;
}

TEST(session, answersInOrderAndEndsAsTheRequestsSayWhateverTheSplit) {
    const std::string get = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
    struct Case {
        std::string name;
        std::string input;
        std::vector<std::string> replies;
        std::string end;
    };
    // A request is answered once its header is complete, so the body cut short after 3 of 9 bytes
    // still gets its 200, while the cut header gets a 400. The HTTP/1.0 reply carries no
    // Connection: close although the connection ends. After a request with Connection: close, the
    // GET behind it goes unanswered. The sessions that end in linger are those refused, or those
    // whose unread body is held back or too large to discard.
    const std::vector<Case> cases = {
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
        {"offloaded",
         "GET /slow HTTP/1.1\r\n\r\n" + get,
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
         "close"},
    };
    Router router = testRouter();
    for (const auto& c : cases) {
        // A size of 1 puts a break between every two bytes, even inside a CRLF or a chunk size;
        // the last size delivers the whole input at once.
        for (std::size_t chunk = 1; chunk <= c.input.size(); ++chunk) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(chunk));
            Outcome run = drive(router, c.input, chunk);
            EXPECT_THAT(run.replies, ElementsAreArray(c.replies));
            EXPECT_EQ(run.end, c.end);
            EXPECT_EQ(run.offloads, c.name == "offloaded" ? 1 : 0);
        }
    }
}

TEST(session, headerBlockLimitAndHeadReplies) {
    Router router = testRouter();
    // The filler alone is kHeaderLimit bytes, so the request line and field name around it push
    // the block over the limit.
    std::string big =
        "GET /health HTTP/1.1\r\nX-Big: " + std::string(kHeaderLimit, 'b') + "\r\n\r\n";
    Outcome refused = drive(router, big, 64 << 10);
    EXPECT_THAT(refused.replies,
                ElementsAreArray({"HTTP/1.1 431 Request Header Fields Too Large+close"}));
    EXPECT_EQ(refused.end, "linger");

    // Stepped by hand because drive() keeps only the status line, and this check needs the full
    // reply.
    Session session(router);
    std::string out;
    ASSERT_EQ(session.next(out), Session::Step::read);
    session.feed("HEAD /health HTTP/1.1\r\n\r\n");
    ASSERT_EQ(session.next(out), Session::Step::write);
    // The length is that of the "ok" a GET would receive, while the reply itself must stop at the
    // blank line after the header.
    EXPECT_THAT(out, ::testing::HasSubstr("\r\nContent-Length: 2\r\n"));
    EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
}

// Records what the session tells the router's observer.
struct recordingObserver final : trafficObserver {
    void connectionAccepted() override {}
    void acceptFailed() override {}
    void connectionClosed() override {}
    void answered(answerId answer, int status) override { answers.emplace_back(answer, status); }
    std::vector<std::pair<answerId, int>> answers;
};

TEST(session, theObserverHearsOfEachRoutedAnswerWithItsFinalStatusWhateverTheSplit) {
    Router router = testRouter();
    // Registered after /health and /slow, so its answer id is 2: ids count routes from 0 in the
    // order they were added.
    router.handle("/late", [](ReplyWriter& w, const Request&) {
        w.offload([](ReplyWriter& w) { replyError(w, 503, "later"); });
    });
    recordingObserver observer;
    // The router is given the address of a local, which stays alive through every drive() below.
    router.setObserver(&observer);
    const std::string input =
        "GET /late HTTP/1.1\r\n\r\n"  // offloaded: its status is known once the job has run
        "GET /nope HTTP/1.1\r\n\r\n"
        "HEAD //health HTTP/1.1\r\n\r\n"
        "POST /health HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"
        "GARBAGE\r\n\r\n";  // answered 400 by the session itself: not the router's
    // The offloaded request comes first with its final 503, so it is reported neither early with a
    // provisional status nor after the requests behind it.
    const std::vector<std::pair<answerId, int>> expected = {
        {2, 503}, {kNotFoundAnswer, 404}, {kRedirectAnswer, 301}, {0, 200}};
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, input.size()}) {
        SCOPED_TRACE(chunk);
        // One observer serves all the runs, so answers left from the previous size would spoil the
        // comparison.
        observer.answers.clear();
        Outcome run = drive(router, input, chunk);
        // Five replies against four reported answers: the difference is the session's own 400.
        EXPECT_EQ(run.replies.size(), 5u);
        EXPECT_EQ(observer.answers, expected);
    }
    // Paths come back in registration order, so an answer id can be used as an index into this
    // list.
    EXPECT_EQ(router.routePaths(), (std::vector<std::string>{"/health", "/slow", "/late"}));
}

}  // namespace
}  // namespace qstats::http
