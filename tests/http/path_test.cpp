// Tests for request-target splitting, the clean form of a path and route matching.
#include "http/path.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qstats::http {
namespace {

// True when `part` lies inside the memory of `whole`, as the views of a target must.
bool viewsInto(std::string_view part, std::string_view whole) {
    std::less_equal<const char*> le;
    return le(whole.data(), part.data()) &&
           le(part.data() + part.size(), whole.data() + whole.size());
}

TEST(parseRequestTarget, splitsAcceptedForms) {
    struct testCase {
        std::string_view target;
        std::string_view path;
        std::string_view query;
        bool hasQuery;
    };
    const testCase cases[] = {
        {"/", "/", "", false},
        {"/health", "/health", "", false},
        {"/api/stats?x=1", "/api/stats", "x=1", true},
        {"/x?", "/x", "", true},
        {"/x?a=1?b=2", "/x", "a=1?b=2", true},
        {"/a#b?c", "/a#b", "c", true},
        {"/a?b#c", "/a", "b#c", true},
        {"//health", "//health", "", false},
        {"/a/../b/./c", "/a/../b/./c", "", false},
        {"/%41%2f%2F", "/%41%2f%2F", "", false},
        {"/a?%zz", "/a", "%zz", true},
        {"http://example.test/api/stats?x=1", "/api/stats", "x=1", true},
        {"https://example.test:8443/health", "/health", "", false},
        {"HTTP://example.test/p", "/p", "", false},
        {"HtTpS://example.test/p", "/p", "", false},
        {"http://example.test", "/", "", false},
        {"http://example.test?q", "/", "q", true},
        {"https://example.test:8443", "/", "", false},
        {"http://[::1]:8080/p?", "/p", "", true},
        {"http://h//a", "//a", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto got = parseRequestTarget(c.target);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(got->path, c.path);
        EXPECT_EQ(got->query, c.query);
        EXPECT_EQ(got->hasQuery, c.hasQuery);
        // The connection keeps only the target's text alive, so no view may point elsewhere,
        // not even the "/" that stands in for an empty absolute-form path.
        EXPECT_TRUE(viewsInto(got->path, c.target));
        if (got->hasQuery) {
            EXPECT_TRUE(viewsInto(got->query, c.target));
        }
    }
}

TEST(parseRequestTarget, rejectsOtherFormsAndBadEscapes) {
    const std::string_view cases[] = {
        "",
        "*",
        "example.test:443",
        "health",
        "a/b",
        "?q",
        "#x",
        "ftp://example.test/p",
        "http:/example.test/p",
        "http://",
        "http:///p",
        "https://?q",
        "http://user@example.test/p",
        "/%",
        "/%4",
        "/%zz",
        "/%4g",
        "/%g4",
        "/a%2",
        "/ok/%41/%",
        "/a%?b=1",
        "http://example.test/%x1",
    };
    for (auto target : cases) {
        SCOPED_TRACE(target);
        auto got = parseRequestTarget(target);
        ASSERT_FALSE(got.has_value());
        EXPECT_FALSE(got.error().message.empty());
    }
}

// Beast hands over the target as a view into its read buffer, where more bytes follow; an
// escape cut off by the view's end must not be completed from them.
TEST(parseRequestTarget, stopsAtTheEndOfTheView) {
    constexpr std::string_view kBuffer = "/a%41 HTTP/1.1";
    EXPECT_FALSE(parseRequestTarget(kBuffer.substr(0, 3)).has_value());  // "/a%"
    EXPECT_FALSE(parseRequestTarget(kBuffer.substr(0, 4)).has_value());  // "/a%4"
    auto whole = parseRequestTarget(kBuffer.substr(0, 5));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->path, "/a%41");
    EXPECT_FALSE(pathMatches(std::string_view("/healt%68").substr(0, 8), "/health"));
}

struct cleanCase {
    std::string_view path;
    std::string_view clean;
};

const cleanCase kCleanCases[] = {
    {"", "/"},
    {"/", "/"},
    {"a/b", "/a/b"},
    {"a/", "/a/"},
    {"//health", "/health"},
    {"///", "/"},
    {"/a//b///c", "/a/b/c"},
    {"/api/./stats", "/api/stats"},
    {"/x/../health", "/health"},
    {"/../a", "/a"},
    {"../a", "/a"},
    {"./a", "/a"},
    {".", "/"},
    {"..", "/"},
    {"/..", "/"},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a/"},
    {"/a/..", "/"},
    {"/a/../", "/"},
    {"/a/b/../../..", "/"},
    {"/a/b/c/../../d", "/a/d"},
    {"/a/.", "/a"},
    {"/a/./", "/a/"},
    {"/.", "/"},
    {"/./", "/"},
    {"/a//", "/a/"},
    {"/health/", "/health/"},
    {"/health", "/health"},
    {"/a/.b/..c/.../", "/a/.b/..c/.../"},
    {"/%2e/x/%2E%2E/y", "/%2e/x/%2E%2E/y"},
    {"/a#/../b", "/b"},
};

TEST(cleanPath, producesTheCleanForm) {
    for (const auto& c : kCleanCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(cleanPath(c.path), c.clean);
    }
}

// The router decides with isCleanPath and redirects with cleanPath; if the two disagreed, a
// request would be redirected to itself forever or a dirty path would reach a handler.
TEST(isCleanPath, agreesWithCleanPathOnTheTable) {
    for (const auto& c : kCleanCases) {
        for (auto p : {c.path, c.clean}) {
            SCOPED_TRACE(p);
            EXPECT_EQ(isCleanPath(p), cleanPath(p) == p);
        }
        EXPECT_TRUE(isCleanPath(c.clean)) << c.clean;
    }
}

// Every path up to eight characters over '/', '.', 'a' covers each way slashes and dot
// segments can meet, including the ones nobody thought to write into the table.
TEST(isCleanPath, agreesWithCleanPathOnEveryShortPath) {
    constexpr std::string_view kAlphabet = "/.a";
    constexpr std::size_t kMaxLength = 8;
    std::vector<std::string> paths{""};
    std::size_t checked = 0;
    for (std::size_t length = 0; length <= kMaxLength; ++length) {
        std::vector<std::string> longer;
        for (const auto& p : paths) {
            std::string clean = cleanPath(p);
            ASSERT_EQ(isCleanPath(p), clean == p) << p;
            ASSERT_TRUE(isCleanPath(clean)) << p << " -> " << clean;
            ASSERT_EQ(cleanPath(clean), clean) << p;
            ++checked;
            if (length < kMaxLength) {
                for (char c : kAlphabet) longer.push_back(p + c);
            }
        }
        paths = std::move(longer);
    }
    EXPECT_EQ(checked, 9841u);  // 3^0 + ... + 3^8: every path was visited
}

TEST(pathMatches, comparesDecodedSegments) {
    struct testCase {
        std::string_view raw;
        std::string_view route;
        bool matches;
    };
    const testCase cases[] = {
        {"/health", "/health", true},
        {"/api/stats", "/api/stats", true},
        {"/api/%73tats", "/api/stats", true},
        {"/api/sta%74s", "/api/stats", true},
        {"/%61pi/%73%74%61%74%73", "/api/stats", true},
        {"/", "/", true},
        {"/api/%53tats", "/api/stats", false},  // decodes to "Stats": case counts
        {"/Health", "/health", false},
        {"/api%2Fstats", "/api/stats", false},
        {"/api%2fstats", "/api/stats", false},
        {"%2Fhealth", "/health", false},
        {"/health/", "/health", false},
        {"/health", "/health/", false},
        {"/healt", "/health", false},
        {"/healthz", "/health", false},
        {"/health/x", "/health", false},
        {"/api", "/api/stats", false},
        {"/api/stats/", "/api/stats", false},
        {"", "/health", false},
        {"/", "/health", false},
        {"/health%00", "/health", false},
        {"/health%", "/health", false},
        {"/healt%6", "/health", false},
        {"/healt%zz", "/health", false},
        {"//health", "/health", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.raw) + " vs " + std::string(c.route));
        EXPECT_EQ(pathMatches(c.raw, c.route), c.matches);
    }
}

TEST(encodePathForUri, escapesWhatAUriPathCannotHoldAndNothingElse) {
    struct testCase {
        std::string_view path;
        std::string_view encoded;
    };
    const testCase cases[] = {
        {"/", "/"},
        {"/api/stats", "/api/stats"},
        {"/AZaz09-._~!$&'()*+,;=:@/", "/AZaz09-._~!$&'()*+,;=:@/"},
        {"/\\evil.example", "/%5Cevil.example"},
        {"/health#x", "/health%23x"},
        {"/a\"<>^`{|}[]", "/a%22%3C%3E%5E%60%7B%7C%7D%5B%5D"},
        {"/caf\xc3\xa9/\xff\x80", "/caf%C3%A9/%FF%80"},
        {std::string_view("/\x01\x7f \0", 5), "/%01%7F%20%00"},
        // Escapes stay as they are; a '%' that starts none is escaped itself.
        {"/a%20b/%2e%2E/%5c", "/a%20b/%2e%2E/%5c"},
        {"/100%/%4/%zz", "/100%25/%254/%25zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(encodePathForUri(c.path), c.encoded);
    }
}

}  // namespace
}  // namespace qstats::http
