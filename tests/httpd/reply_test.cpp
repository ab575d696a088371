// The reply writer and its wire form.
#include "httpd/reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qstats::httpd {
namespace {

// The wire form, the head and a prebuilt body joined, with "*" for the Date value.
std::string wire(replyWriter& w, wireOptions options = {}) {
    wireReply out;
    options.date = "*";
    w.serialize(out, options);
    return out.head + std::string(out.body);
}

TEST(replyWriter, setHeaderReplacesAndHeadersAfterTheFirstWriteAreNotSent) {
    replyWriter w;
    w.setHeader("Content-Type", "a");
    w.setHeader("content-type", "b");
    w.write("body");
    w.setHeader("X-Late", "1");
    w.writeHeader(500);
    EXPECT_EQ(wire(w),
              "HTTP/1.1 200 OK\r\ncontent-type: b\r\nDate: *\r\nContent-Length: 4\r\n\r\nbody");
}

TEST(replyWriter, framingDependsOnVersionHeadAndKeepAlive) {
    replyWriter w;
    w.write("12345");
    EXPECT_EQ(wire(w, {.version = 11, .headRequest = true, .keepAlive = true, .date = {}}),
              "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(wire(w, {.version = 11, .headRequest = false, .keepAlive = false, .date = {}}),
              "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 5\r\nConnection: close\r\n\r\n12345");
    EXPECT_EQ(
        wire(w, {.version = 10, .headRequest = false, .keepAlive = true, .date = {}}),
        "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n12345");
    EXPECT_EQ(wire(w, {.version = 10, .headRequest = false, .keepAlive = false, .date = {}}),
              "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 5\r\n\r\n12345");
}

TEST(replyWriter, handlerFramingHeadersAreReplacedByTheRealOnes) {
    replyWriter w;
    w.setHeader("Content-Length", "99");
    w.setHeader("Connection", "upgrade");
    w.setHeader("Date", "yesterday");
    w.write("x");
    EXPECT_EQ(wire(w), "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 1\r\n\r\nx");
}

TEST(replyWriter, plainTextErrorReply) {
    replyWriter w;
    w.setHeader("Content-Length", "3");
    w.setHeader("Content-Type", "application/json");
    replyError(w, 500, R"({"error":"x"})");
    EXPECT_EQ(wire(w),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 14\r\n\r\n"
              "{\"error\":\"x\"}\n");
}

// One fixed reply as a request of the given form gets it, on the wire.
struct fixedCase {
    const fixedHead* head;
    std::string_view body;
    std::string_view date;
    unsigned version = 11;
    bool keepAlive = true;
    bool headRequest = false;
};

std::string fixedWire(wireReply& out, const fixedCase& c) {
    replyWriter w;
    w.writeFixed(*c.head, c.body);
    out.clear();
    w.serialize(out, {.version = c.version,
                      .headRequest = c.headRequest,
                      .keepAlive = c.keepAlive,
                      .date = c.date});
    return out.head + std::string(out.body);
}

// What the reply must be, spelled out field by field.
std::string expectedWire(const fixedCase& c) {
    std::string wire = c.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    wire += c.head->text();
    wire += "Date: " + std::string(c.date) + "\r\n";
    wire += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    if (!c.keepAlive && c.version >= 11) wire += "Connection: close\r\n";
    if (c.keepAlive && c.version < 11) wire += "Connection: keep-alive\r\n";
    wire += "\r\n";
    if (!c.headRequest) wire += c.body;
    return wire;
}

// A thread's one wireReply keeps the whole wire form of its recent fixed replies: each must
// still be what the request's form, its second and the body's bytes of the moment make it.
TEST(wholeReplies, aKeptReplyChangesWithTheSecondTheBodyAndTheRequestsForm) {
    const fixedHead json(200, {{"Content-Type", "application/json"}});
    const fixedHead cors(
        200, {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}});
    // A snapshot's body, rewritten in place below: a new snapshot may lie where the old one
    // did, with a body of the same length.
    std::string snapshot = R"({"total":1})";
    const std::string_view body = snapshot;
    const std::string_view one = "Sat, 02 Jan 2027 10:00:00 GMT";
    const std::string_view two = "Sat, 02 Jan 2027 10:00:01 GMT";
    const std::vector<std::pair<std::string, fixedCase>> steps = {
        {"first", {&cors, body, one}},
        {"kept", {&cors, body, one}},
        {"other head", {&json, "{}", one}},
        {"first again", {&cors, body, one}},
        {"next second", {&cors, body, two}},
        {"clock stepped back", {&cors, body, one}},
        {"HTTP/1.0 keep-alive", {&cors, body, one, 10, true}},
        {"HTTP/1.0", {&cors, body, one, 10, false}},
        {"close", {&cors, body, one, 11, false}},
        {"HEAD", {&cors, body, one, 11, true, true}},
        {"other head, HTTP/1.0", {&json, "{}", one, 10, false}},
        {"first, after more forms than are kept", {&cors, body, one}},
        {"empty body", {&json, "", one}},
    };
    wireReply thread;
    for (const auto& [name, c] : steps) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fixedWire(thread, c), expectedWire(c));
    }
    snapshot = R"({"total":2})";
    EXPECT_EQ(fixedWire(thread, {&cors, body, one}), expectedWire({&cors, body, one}))
        << "a new body in the old one's place";
    snapshot = R"({"total":10})";
    const fixedCase longer{&cors, snapshot, one};
    EXPECT_EQ(fixedWire(thread, longer), expectedWire(longer));
}

// Past the limit the body goes as it lies, with its owner; the head is made per reply.
TEST(wholeReplies, aLargeBodyIsSentWhereItLies) {
    const fixedHead json(200, {{"Content-Type", "application/json"}});
    auto owner = std::make_shared<std::string>(wholeReplies::kBodyLimit + 1, 'x');
    for (std::size_t size : {wholeReplies::kBodyLimit, wholeReplies::kBodyLimit + 1}) {
        SCOPED_TRACE(size);
        std::string_view body = std::string_view(*owner).substr(0, size);
        replyWriter w;
        w.writeFixed(json, body, owner);
        wireReply out;
        w.serialize(out, {.date = "*"});
        const bool whole = size <= wholeReplies::kBodyLimit;
        EXPECT_EQ(out.body.data() == body.data(), !whole);
        EXPECT_EQ(out.owner == owner, !whole);
        EXPECT_EQ(out.head + std::string(out.body), expectedWire({&json, body, "*"}));
    }
}

TEST(replyWriter, nothingWrittenIsAnEmpty200) {
    replyWriter w;
    EXPECT_EQ(wire(w), "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace qstats::httpd
