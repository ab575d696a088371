// The Redis setting: what it reads, what it refuses, and that no error shows the password.
#include "stats/redis_url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qstats::stats {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs tables of URL strings through parseRedisUrl, one of accepted settings and one of refused
// ones. An accepted URL must give the expected endpoint, which then goes through describeEndpoint
// to check the text that names it without user or password. A refused one must give a message that
// holds a known fragment and not the password.
TEST(redisUrl, readsEachPartAndFillsInTheDefaults) {
    struct testCase {
        std::string url;
        std::string host;
        std::uint16_t port;
        std::string user;
        std::string password;
        int database;
        std::string described;
    };
    // A missing port becomes 6379 and a missing database 0, also when only the slash is there.
    // Percent escapes come out decoded, so p%40ss%3Aw0rd is read as p@ss:w0rd. An IPv6 host loses
    // its brackets in host and has them again in the description, which shows a database only when
    // it is not 0.
    const testCase cases[] = {
        {"redis://127.0.0.1:6380", "127.0.0.1", 6380, "", "", 0, "127.0.0.1:6380"},
        {"redis://redis", "redis", 6379, "", "", 0, "redis:6379"},
        {"redis://:p%40ss%3Aw0rd@cache.internal:7000/3", "cache.internal", 7000, "", "p@ss:w0rd", 3,
         "cache.internal:7000/3"},
        {"redis://stats:pw@redis/", "redis", 6379, "stats", "pw", 0, "redis:6379"},
        {"redis://[::1]:6381/0", "::1", 6381, "", "", 0, "[::1]:6381"},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parseRedisUrl(c.url);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->user, c.user);
        EXPECT_EQ(parsed->password, c.password);
        EXPECT_EQ(parsed->database, c.database);
        EXPECT_EQ(describeEndpoint(*parsed), c.described);
    }
}

// The ports 0 and 65536 lie just outside the usable range of 1 to 65535. A lone user counts as a
// possible password as well, so its refusal must not quote it either.
TEST(redisUrl, refusesWhatItCannotUseWithoutShowingThePassword) {
    struct testCase {
        std::string url;
        std::string error;
    };
    // Each holds the password "hunter2", where a careless message would quote it.
    const testCase cases[] = {
        {"hunter2", "not a URL of the form"},
        {"http://:hunter2@h:6379", "not a URL of the form"},
        {"redis:hunter2", "not a URL of the form"},
        {"rediss://:hunter2@h:6379", "rediss:// (TLS) is not supported"},
        {"redis://:hunter2@", "no host in the URL"},
        {"redis://:hunter2@h%00x", "bad host in the URL"},
        {"redis://:hunter2@h:0", "bad port in the URL"},
        {"redis://:hunter2@h:65536", "bad port in the URL"},
        {"redis://:hunter2@h:", "bad port in the URL"},
        {"redis://:hunter2@h/x", "the database in the URL must be a number"},
        {"redis://:hunter2@h/-1", "the database in the URL must be a number"},
        {"redis://:hunter2@h/1/2", "the database in the URL must be a number"},
        {"redis://:hunter2@h?db=1", "a query or fragment is not allowed"},
        {"redis://:hunter2@h#x", "a query or fragment is not allowed"},
        {"redis://hunter2@h", "a user without a password"},
        {"redis://:hunter2%zz@h", "not a URL of the form"},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parseRedisUrl(c.url);
        // An accepted URL has to end the test here, since the lines below read error().
        ASSERT_FALSE(parsed);
        EXPECT_THAT(parsed.error().message, HasSubstr(c.error));
        EXPECT_THAT(parsed.error().message, Not(HasSubstr("hunter2")));
    }
}

}  // namespace
}  // namespace qstats::stats
