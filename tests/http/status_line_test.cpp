// Tests for reading a status line into its code and status text.
#include "http/status_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qstats::http {
namespace {

TEST(parseStatusLine, textIsWhatFollowsTheVersion) {
    struct testCase {
        std::string_view line;
        int code;
        std::string_view text;
    };
    const testCase cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200, "200 OK"},
        {"HTTP/1.1 503 Service Unavailable\r\n", 503, "503 Service Unavailable"},
        {"HTTP/1.1 503 \"x\" \\ \xff \xc3\xa9\tend\r\n", 503, "503 \"x\" \\ \xff \xc3\xa9\tend"},
        {"HTTP/1.1 404 Not  Found \r\n", 404, "404 Not  Found "},
        {"HTTP/1.0 204\r\n", 204, "204"},
        {"HTTP/1.1 299 \r\n", 299, "299 "},
        {"HTTP/1.1 200 OK\n", 200, "200 OK"},
        {"HTTP/1.1 200 OK", 200, "200 OK"},
        // Digits that run into something else are no code: 0, with the text as it came.
        {"HTTP/1.1 200x OK\r\n", 0, "200x OK"},
        {"HTTP/1.1 200OK\r\n", 0, "200OK"},
        {"HTTP/1.1 200\tOK\r\n", 0, "200\tOK"},
        {"HTTP/1.1 200: OK\r\n", 0, "200: OK"},
        {"HTTP/1.1 2000 OK\r\n", 0, "2000 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = parseStatusLine(c.line);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->code, c.code);
        EXPECT_EQ(got->text, c.text);
    }
}

TEST(parseStatusLine, refusesWhatIsNoStatusLine) {
    for (std::string_view line :
         {"", "\r\n", "Content-Length: 3\r\n", "HTTP/1.1\r\n", "HTTP/1.1 20\r\n",
          "HTTP/1.1 2x0 OK\r\n", "HTTP/1.1  200 OK\r\n", "HTTP/ 200 OK\r\n", "http/1.1 200 OK\r\n",
          // Versions other than HTTP/1.0 and HTTP/1.1, well-formed or not.
          "HTTP/x.y 200 OK\r\n", "HTTP/2 200 OK\r\n", "HTTP/2 200\r\n", "HTTP/2 200 \r\n",
          "HTTP/3 204 \r\n", "HTTP/1 200 OK\r\n", "HTTP/12 200 OK\r\n", "HTTP/1.1.1 200 OK\r\n",
          "HTTP/1.2 200 OK\r\n", "HTTP/0.9 200 OK\r\n", "HTTP/1.10 200 OK\r\n"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parseStatusLine(line).has_value());
    }
}

}  // namespace
}  // namespace qstats::http
