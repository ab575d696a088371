// The reply writer and its wire form.
#include "httpd/reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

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

TEST(replyWriter, nothingWrittenIsAnEmpty200) {
    replyWriter w;
    EXPECT_EQ(wire(w), "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace qstats::httpd
