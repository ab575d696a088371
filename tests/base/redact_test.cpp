// Tests for taking user information out of error texts.
#include "base/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qstats::base {
namespace {

TEST(redactUserinfo, masksTheUserinfoOfEveryUrlAndKeepsTheRest) {
    struct testCase {
        std::string text;
        std::string redacted;
    };
    const testCase cases[] = {
        {"", ""},
        {"Could not resolve proxy: proxy.example", "Could not resolve proxy: proxy.example"},
        {"Unsupported proxy syntax in 'http://user:pw@proxy.example:99999'",
         "Unsupported proxy syntax in 'http://***@proxy.example:99999'"},
        {"Get \"https://u%40x:p%3Aw@h/x\": redirect to \"https://a@b/c\" refused",
         "Get \"https://***@h/x\": redirect to \"https://***@b/c\" refused"},
        {"socks5h://token@h and ftp://:@h", "socks5h://***@h and ftp://***@h"},
        // No user information: an '@' in the path or after the authority is not one.
        {"https://h/a@b https://h?x@y https://h#@z mail@example.org",
         "https://h/a@b https://h?x@y https://h#@z mail@example.org"},
        {"https://@h", "https://@h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redactUserinfo(c.text), c.redacted);
    }
}

TEST(redactUserinfo, masksTheUserinfoOfSettingsHoweverTheyAreWritten) {
    struct testCase {
        std::string setting;
        std::string text;
        std::string redacted;
    };
    const testCase cases[] = {
        {"http://us er:p w@h:1 ", "in 'http://us er:p w@h:1 '", "in 'http://***@h:1 '"},
        {"http://user:p/w@h:99999", "in 'http://user:p/w@h:99999'", "in 'http://***@h:99999'"},
        {"user:pw@h:99999", "in 'user:pw@h:99999'", "in '***@h:99999'"},
        {"foo://a:b@c@h", "for 'foo://a:b@c@h'", "for 'foo://***@h'"},
        {"http://h:3128", "to http://h:3128 failed", "to http://h:3128 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        std::vector<std::string> settings{c.setting};
        EXPECT_EQ(redactUserinfo(c.text, settings), c.redacted);
    }
}

// Matches that touch are masked one by one: "k3yk3y" turns into six asterisks, three for each.
TEST(redactSecret, masksEveryOccurrenceOfANonBlankSecret) {
    struct testCase {
        std::string text;
        std::string secret;
        std::string redacted;
    };
    const testCase cases[] = {
        {"bad status: 401 key k3y not valid", "k3y", "bad status: 401 key *** not valid"},
        {"k3yk3y and k3y", "k3y", "****** and ***"},
        {"redirect to \"https://h/?key=k3y\" refused", "k3y",
         "redirect to \"https://h/?key=***\" refused"},
        {"no key here", "k3y", "no key here"},
        // A key of blanks, or none, would mask the text's own spacing.
        {"bad status: 503 Service Unavailable", " ", "bad status: 503 Service Unavailable"},
        {"bad status: 503 Service Unavailable", " \t ", "bad status: 503 Service Unavailable"},
        {"bad status: 503 Service Unavailable", "", "bad status: 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redactSecret(c.text, c.secret), c.redacted);
    }
}

// Looser than the rule for URLs in free text: a scheme is skipped if there is one, and everything
// up to the last '@' counts, whatever characters it holds.
TEST(looseUserinfo, isWhatLiesBeforeTheLastAt) {
    EXPECT_EQ(looseUserinfo("http://u:p@h"), "u:p");
    EXPECT_EQ(looseUserinfo("u:p@h"), "u:p");
    // The slash and the first '@' both belong to the result, because only the last '@' ends it.
    EXPECT_EQ(looseUserinfo("http://u:p/q@r@h/x"), "u:p/q@r");
    // Without an '@', or with nothing before it, the result is empty.
    EXPECT_EQ(looseUserinfo("http://h:1"), "");
    EXPECT_EQ(looseUserinfo("http://@h"), "");
    EXPECT_EQ(looseUserinfo(""), "");
}

}  // namespace
}  // namespace qstats::base
