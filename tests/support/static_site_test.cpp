// The static site's mapping from request paths to files: nothing outside its directory; and
// what it says when it cannot listen.
#include "support/static_site.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/temp_dir.hpp"

namespace qstats::testing {
namespace {

// Builds a small tree with a file just outside the site root, then asks siteFile() about a table
// of request targets and compares each answer with the expected path or with no file at all. A
// second test starts two sites on one port and checks the exact text of the failure. The path test
// calls the mapping directly and opens no socket, while the port test relies on its first site
// staying alive as the second is constructed.
TEST(staticSite, servesPlainNamesUnderItsRootOnly) {
    tempDir parent;
    const auto root = parent.path() / "site";
    std::filesystem::create_directories(root / "sub");
    // This file really exists one level above the root, so a refusal of /../secret.txt comes from
    // the path rule and not from a missing file.
    parent.write("secret.txt", "outside");
    parent.write("site/index.html", "<p>");
    parent.write("site/quorbex-stats.js", "export {}");
    parent.write("site/.env", "QUORBEX_API_KEY=x");
    parent.write("site/sub/index.html", "<p>");

    struct testCase {
        const char* target;
        const char* file;  // under root; nullptr when nothing may be served
    };
    const testCase cases[] = {
        {"/", "index.html"},
        {"/?src=x", "index.html"},
        {"/index.html", "index.html"},
        {"/quorbex-stats.js?v=2", "quorbex-stats.js"},
        {"/sub/", "sub/index.html"},
        {"/sub", nullptr},  // a directory, not a file
        {"/missing.js", nullptr},
        {"/../secret.txt", nullptr},
        {"/sub/../../secret.txt", nullptr},
        {"/%2e%2e/secret.txt", nullptr},
        {"/.env", nullptr},
        {"//index.html", nullptr},
        {"/sub//index.html", nullptr},
        {"/sub\\..\\..\\secret.txt", nullptr},
        {"index.html", nullptr},
        {"http://127.0.0.1/index.html", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto file = siteFile(root, c.target);
        if (c.file) {
            // Ends the test when there is no file, since the next line dereferences the optional.
            ASSERT_TRUE(file);
            EXPECT_EQ(*file, root / c.file);
        } else {
            EXPECT_FALSE(file) << *file;
        }
    }
}

TEST(staticSite, aTakenPortFailsWithOneLineNamingTheAddressAndTheCall) {
    tempDir root;
    staticSite first(root.path());
    try {
        // The port is still held by `first`, so this constructor has to throw.
        staticSite second(root.path(), static_cast<std::uint16_t>(first.port()));
        ADD_FAILURE() << "a second site listened on port " << second.port();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                             ": bind: Address already in use");
    }
}

}  // namespace
}  // namespace qstats::testing
