// Tests for the host name lookup that a caller waits for no longer than it can afford.
#include "stats/host_lookup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/silent_name_server.hpp"

namespace qstats::stats {
namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

TEST(hostLookup, numericAddressesAreTakenAsTheyStandAndNamesFromTheSystem) {
    for (std::string address : {"127.0.0.1", "::1", "10.1.2.3"}) {
        SCOPED_TRACE(address);
        hostLookup lookup(address);
        auto found = lookup.addresses(100ms);
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(*found, std::vector<std::string>{address});
    }
    // From /etc/hosts: IPv4 first, as hiredis would connect.
    hostLookup localhost("localhost");
    auto found = localhost.addresses(1s);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_FALSE(found->empty());
    EXPECT_EQ(found->front(), "127.0.0.1");
    // A second wait looks the name up again: the first one's answer was taken.
    auto again = localhost.addresses(1s);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *found);
}

// With a name server that never answers, each wait ends at its limit, the lookup running on
// behind it, where getaddrinfo waited the resolver's 5 s.
TEST(hostLookup, aNameServerThatNeverAnswersCostsEachWaitItsLimitAlone) {
    testing::silentNameServer silent;
    if (!silent.available()) GTEST_SKIP() << silent.why();
    // In a child of its own: the test process keeps its resolver.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        if (!testing::useResolvConf(silent.resolvConf().c_str())) ::_exit(2);
        std::string out;
        {
            hostLookup lookup("redis.silent.test");
            for (int wait = 0; wait < 2; ++wait) {
                const auto start = steadyClock::now();
                auto found = lookup.addresses(200ms);
                const auto took = steadyClock::now() - start;
                out += (found ? std::string("found") : found.error().message) + " in " +
                       std::to_string(took / 1ms) + " ms\n";
            }
        }  // gone while its lookup runs
        out += "done\n";
        (void)::write(report[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string got;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    unsigned longest = 0;
    int waits = 0;
    std::size_t at = 0;
    for (std::size_t end; (end = got.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = got.substr(at, end - at);
        if (line == "done") break;
        ++waits;
        SCOPED_TRACE(line);
        EXPECT_THAT(line,
                    ::testing::StartsWith("lookup redis.silent.test: no answer within 200 ms in "));
        unsigned ms = 0;
        std::sscanf(line.c_str() + line.rfind(" in ") + 4, "%u", &ms);
        longest = std::max(longest, ms);
    }
    EXPECT_EQ(waits, 2) << got;
    EXPECT_THAT(got, ::testing::EndsWith("done\n"));
    EXPECT_GE(longest, 200u);
    EXPECT_LT(longest, 2000u) << got;
}

}  // namespace
}  // namespace qstats::stats
