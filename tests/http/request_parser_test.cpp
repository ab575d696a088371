// The request parser: what it keeps of a request line.
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>

namespace qstats::http {
namespace {

namespace bhttp = boost::beast::http;

// A known method's text comes from Beast's table rather than the request's bytes, which are
// gone by the time a handler reads it: it must still be the text as sent, and an unknown
// method (Beast's verbs are case-sensitive) its own copy.
TEST(requestParser, keepsTheMethodAsSentTheTargetAndTheVersion) {
    struct testCase {
        std::string method;
        bhttp::verb verb;
    };
    const testCase cases[] = {
        {"GET", bhttp::verb::get},     {"HEAD", bhttp::verb::head},
        {"POST", bhttp::verb::post},   {"M-SEARCH", bhttp::verb::msearch},
        {"get", bhttp::verb::unknown}, {"FROBNICATE", bhttp::verb::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        std::string target;
        std::string line = c.method + " /api/stats?x=1 HTTP/1.0\r\nHost: a\r\n\r\n";
        requestParser parser(target);
        boost::beast::error_code ec;
        parser.put(boost::asio::buffer(line), ec);
        line.assign(line.size(), '#');  // the parser keeps no view into what it was given
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(parser.is_header_done());
        EXPECT_EQ(parser.method(), c.verb);
        EXPECT_EQ(parser.methodString(), c.method);
        EXPECT_EQ(parser.target(), "/api/stats?x=1");
        EXPECT_EQ(parser.version(), 10u);
    }
}

}  // namespace
}  // namespace qstats::http
