// Tests for the upstream's URLs: the base URL setting and the origins a redirect may reach.
#include "stats/upstream_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qstats::stats {
namespace {

TEST(parseApiUrl, acceptsHttpsBaseUrlsOnly) {
    struct testCase {
        std::string_view url;
        std::string_view want;  // empty: refused
        // Read only for a refused row; an accepted row leaves it empty.
        std::string_view error = "";
    };
    const testCase cases[] = {
        {"https://api.example", "https://api.example"},
        {"https://api.example/", "https://api.example"},
        {"https://staging.example/api//", "https://staging.example/api"},
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
        {"https://[::1]:8443/p", "https://[::1]:8443/p"},
        {"HTTPS://Api.Example", "HTTPS://Api.Example"},
        {"ftp://x", "", "not an https:// URL: \"ftp://x\""},
        {"http://api.example", "", "not an https:// URL: \"http://api.example\""},
        {"https:api.example", "", "not an https:// URL: \"https:api.example\""},
        {"not a url", "", "not a valid URL: \"not a url\""},
        {"", "", "not a valid URL: \"\""},
        {"https://", "", "no host in URL: \"https://\""},
        {"https://:443/", "", "no host in URL: \"https://:443/\""},
        {"https://h:0", "", "bad port in URL: \"https://h:0\""},
        {"https://h:65536", "", "bad port in URL: \"https://h:65536\""},
        {"https://h:/", "", "bad port in URL: \"https://h:/\""},
        {"https://h?x=1", "", "query not allowed in URL: \"https://h?x=1\""},
        {"https://h/?", "", "query not allowed in URL: \"https://h/?\""},
        {"https://h/#top", "", "fragment not allowed in URL: \"https://h/#top\""},
        {"https://user:pw@h", "", "user information is not allowed in the URL"},
        {"https://@h", "", "user information is not allowed in the URL"},
        // Where the URL is shown, its user information is not.
        {"http://user:pw@h", "", "not an https:// URL: \"http://***@h\""},
        {"https://us er:p w@h", "", "not a valid URL: \"https://***@h\""},
        {"https://user:pw@h:0", "", "user information is not allowed in the URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = parseApiUrl(c.url);
        if (c.want.empty()) {
            // ASSERT ends the test on a wrong verdict, because the next line reads the side of the
            // result that would then not exist. A wrong text only fails an EXPECT, so the later
            // rows still run.
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error().message, c.error);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, c.want);
        }
    }
}

// A redirect to anywhere but the start's host and port would carry the key there.
TEST(sameHttpsOrigin, isTheSameHostAndPortOverHttps) {
    struct testCase {
        std::string_view a, b;
        bool same;
    };
    // A missing port equals :443, and host case does not count. The ".evil" row shares its whole
    // beginning with the first URL, so comparing prefixes would not do, and two equal texts that
    // are not URLs still give false.
    const testCase cases[] = {
        {"https://api.example/v2/x", "https://api.example/other?q", true},
        {"https://api.example", "HTTPS://API.Example:443/", true},
        {"https://127.0.0.1:8443/a", "https://127.0.0.1:8443/b", true},
        {"https://api.example", "https://api.example:8443", false},
        {"https://api.example", "https://api.example.evil/", false},
        {"https://api.example", "https://user@other.example/", false},
        {"https://api.example", "http://api.example/", false},
        {"https://api.example", "/relative", false},
        {"https://api.example", "https://api.example:0/", false},
        {"not a url", "not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " -> " + std::string(c.b));
        EXPECT_EQ(sameHttpsOrigin(c.a, c.b), c.same);
    }
}

}  // namespace
}  // namespace qstats::stats
