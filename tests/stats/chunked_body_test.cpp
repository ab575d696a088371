// Tests for the strict reader of chunked bodies, fed whole and split at every byte.
#include "stats/chunked_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qstats::stats {
namespace {

using namespace std::string_view_literals;

// What the reader made of a body fed in the given pieces.
struct outcome {
    // Joins what every take call returned, so a chunk cut by a split still reads as one string.
    std::string data;
    bool ended = false;
    std::string failure;  // empty: none
    std::string after;    // what it left of the input once the body ended
};

// Feeds the pieces to a single reader, in order. The inner loop ends because take shortens piece,
// the loop's own copy of the view, by what it consumed; one call need not use up the whole piece,
// so it is called until the piece is empty, the body has ended or the reader has failed.
outcome read(const std::vector<std::string_view>& pieces) {
    chunkedBody body;
    outcome out;
    for (std::string_view piece : pieces) {
        while (!piece.empty() && !body.ended() && !body.failure()) out.data += body.take(piece);
        // Once the body has ended, this adds the unread rest of the current piece and then each
        // later piece whole, so the text comes out the same wherever the input was split.
        if (body.ended()) out.after += piece;
    }
    out.ended = body.ended();
    if (body.failure()) out.failure = *body.failure();
    return out;
}

// The body whole, in two pieces split at every byte, and a byte at a time: the reader must
// come to the same outcome each way.
void expectEveryway(std::string_view body, const outcome& want) {
    // Uses EXPECT rather than ASSERT, so one bad way of feeding shows all four differences and the
    // remaining ways still run.
    auto same = [&](const outcome& got, const std::string& how) {
        SCOPED_TRACE(how);
        EXPECT_EQ(got.data, want.data);
        EXPECT_EQ(got.ended, want.ended);
        EXPECT_EQ(got.failure, want.failure);
        EXPECT_EQ(got.after, want.after);
    };
    same(read({body}), "whole");
    // Starts at 1 and stops before the size, so neither piece is empty: the 5 bytes of "0\r\n\r\n"
    // give 4 splits.
    for (std::size_t split = 1; split < body.size(); ++split)
        same(read({body.substr(0, split), body.substr(split)}),
             "split at " + std::to_string(split));
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    same(read(bytes), "a byte at a time");
}

TEST(chunkedBody, readsWellFormedBodies) {
    struct testCase {
        const char* name;
        std::string_view body;
        std::string data;
        // Defaulted so that only a row with bytes behind the body has to name them.
        std::string after = "";
    };
    // Sizes are hexadecimal in either case: A announces 10 bytes and b 11, which with abc make 24
    // bytes of data. In the last row 7 covers "0\r\n\r\n\r\n", so an end marker inside the data
    // must pass through as data.
    const testCase cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"several chunks, upper and lower hex",
         "3\r\nabc\r\nA\r\n0123456789\r\nb\r\n01234567890\r\n"
         "0\r\n\r\n",
         "abc012345678901234567890"},
        {"no chunk before the last", "0\r\n\r\n", ""},
        {"leading zeros, 16 digits", "0000000000000002\r\nab\r\n0\r\n\r\n", "ab"},
        {"blanks after the size", "2 \t \r\nab\r\n0 \r\n\r\n", "ab"},
        {"an extension", "2;name\r\nab\r\n0;last\r\n\r\n", "ab"},
        {"extensions with values and blanks",
         "2 ; a = b ;c=\"x y\";d\r\nab\r\n0;e=\"q\\\"uoted\\\\\"\r\n\r\n", "ab"},
        {"an extension with bytes over 0x7f in quotes", "2;a=\"\xc3\xa9\"\r\nab\r\n0\r\n\r\n",
         "ab"},
        {"trailer lines", "2\r\nab\r\n0\r\nExpires: never\r\nX: \xff\t\r\n\r\n", "ab"},
        {"what follows the end stays", "2\r\nab\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", "ab",
         "HTTP/1.1 200 OK\r\n"},
        {"data that looks like framing", "7\r\n0\r\n\r\n\r\n\r\n0\r\n\r\n", "0\r\n\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectEveryway(c.body, {c.data, true, "", c.after});
    }
}

// Each refused at its first byte out of place, with the data before it given back.
TEST(chunkedBody, refusesEverythingElseAtItsFirstByte) {
    struct testCase {
        const char* name;
        std::string_view body;
        std::string failure;
        std::string data = "";
    };
    // A malformed size line is quoted up to and including the byte that broke it, so "87zz" is
    // reported as "87z". Seventeen digits are too many even though their value is 2, and
    // 8000000000000000 is 2 to the 63rd, one more than a signed 64-bit number holds. The NUL row
    // needs the sv suffix, as a view made from a plain literal would stop at the NUL.
    const testCase cases[] = {
        {"junk after the size", "87zz\r\n", "malformed chunk size line \"87z\""},
        {"a blank and junk", "87 zz\r\n", "malformed chunk size line \"87 z\""},
        {"a tab and junk", "87\tjunk\r\n", "malformed chunk size line \"87\\tj\""},
        {"junk after a later size", "1\r\na\r\n0zz\r\n\r\n", "malformed chunk size line \"0z\"",
         "a"},
        {"no size", "\r\nab\r\n", "malformed chunk size line \"\\r\""},
        {"a sign", "+2\r\nab\r\n", "malformed chunk size line \"+\""},
        {"a hex prefix", "0x2\r\nab\r\n", "malformed chunk size line \"0x\""},
        {"a bare LF after the size", "2\nab\r\n", "malformed chunk size line \"2\\n\""},
        {"a CR alone after the size", "2\r\rab\r\n", "malformed chunk size line \"2\\r\\r\""},
        {"17 digits", "00000000000000002\r\n", "chunk size \"00000000000000002\" too large"},
        {"a size past 63 bits", "8000000000000000\r\n",
         "chunk size \"8000000000000000\" too large"},
        {"';' without a name", "2;\r\nab\r\n", "malformed chunk size line \"2;\\r\""},
        {"'=' without a value", "2;a=\r\nab\r\n", "malformed chunk size line \"2;a=\\r\""},
        {"a name that is no token", "2;a@b\r\n", "malformed chunk size line \"2;a@\""},
        {"two names", "2;a b\r\n", "malformed chunk size line \"2;a b\""},
        {"a quoted string never closed", "2;a=\"b\r\n",
         "malformed chunk size line \"2;a=\\\"b\\r\""},
        {"a control byte in quotes", "2;a=\"\x01\"\r\n",
         "malformed chunk size line \"2;a=\\\"\\x01\""},
        {"junk after a quoted value", "2;a=\"b\"c\r\n",
         "malformed chunk size line \"2;a=\\\"b\\\"c\""},
        {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", "no CRLF after a chunk's data",
         "ab"},
        {"a bare LF after the data", "2\r\nab\n0\r\n\r\n", "no CRLF after a chunk's data", "ab"},
        {"a CR and no LF after the data", "2\r\nab\r0\r\n\r\n", "no CRLF after a chunk's data",
         "ab"},
        {"a bare LF ending the body", "0\r\n\n", "malformed trailer section"},
        {"a NUL in a trailer", "0\r\nX: \0\r\n\r\n"sv, "malformed trailer section"},
        {"a CR alone in a trailer", "0\r\nX: a\rb\r\n\r\n", "malformed trailer section"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last field stays empty although bytes are left unread, since read collects them only
        // after a body that ended.
        expectEveryway(c.body, {c.data, false, c.failure, ""});
    }
}

// The quoted part stops at 64 characters, here "1;" and 62 of the 100 letters, and the dots follow
// the closing quote. The '@' that makes the line malformed lies beyond the cut and is not shown.
TEST(chunkedBody, aLongSizeLineIsShownCut) {
    const std::string line = "1;" + std::string(100, 'a') + "@\r\n";
    const outcome got = read({line});
    EXPECT_EQ(got.failure, "malformed chunk size line \"1;" + std::string(62, 'a') + "\"...");
}

}  // namespace
}  // namespace qstats::stats
