// The reply writer and its wire form.
#include "http/reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace qstats::http {
namespace {

// The wire form with the Date value masked, which changes every second.
std::string wire(const replyWriter& w, wireOptions options = {}) {
    // The pattern stops at the first carriage return, so only the Date line is masked and the
    // expected strings can compare every other byte exactly, header order included.
    std::string out;
    serializeReply(out, w, options);
    return std::regex_replace(out, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

// Names match without regard to case, and the later call supplies both spelling and value. The
// first write fixes status 200 and the headers, so neither X-Late nor the 500 after it reaches the
// wire.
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
    // A HEAD reply keeps the length of the body it leaves out: 5 for "12345", with nothing after
    // the blank line.
    EXPECT_EQ(wire(w, {.version = 11, .headRequest = true, .keepAlive = true}),
              "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 5\r\n\r\n");
    // Connection is sent only when the choice differs from the version's default: 1.1 stays open
    // unless told to close, 1.0 closes unless told to keep alive.
    EXPECT_EQ(wire(w, {.version = 11, .headRequest = false, .keepAlive = false}),
              "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 5\r\nConnection: close\r\n\r\n12345");
    EXPECT_EQ(
        wire(w, {.version = 10, .headRequest = false, .keepAlive = true}),
        "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n12345");
    EXPECT_EQ(wire(w, {.version = 10, .headRequest = false, .keepAlive = false}),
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
    // The error drops the handler's length and replaces its content type. The text is 13 bytes and
    // gains a newline, hence Content-Length 14.
    replyError(w, 500, R"({"error":"x"})");
    EXPECT_EQ(wire(w),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 14\r\n\r\n"
              "{\"error\":\"x\"}\n");
}

TEST(replyWriter, nothingWrittenIsAnEmpty200) {
    EXPECT_EQ(wire(replyWriter()), "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace qstats::http
