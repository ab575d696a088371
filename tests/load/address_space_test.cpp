// The real binary under an address-space cap (RLIMIT_AS), with many connections at once: an
// allocation that fails ends the connection that made it, and the others are served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/open_files.hpp"
#include "support/raw_http.hpp"
#include "support/stats_service.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kGetStats = "GET /api/stats HTTP/1.1\r\nHost: a\r\n\r\n";

// 10,000 connections at once, each with a statistics request, answered from the snapshot
// that a first request had fetched: with glibc's arenas, one for each thread that allocates,
// allocations fail and their connections close while the others are answered; with the
// service's own cap on the arenas, every one is answered.
TEST(addressSpace, underACapAFailedAllocationClosesOnlyItsConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory counts against the cap";
#endif
    constexpr int kConnections = 10000;
    constexpr rlim_t kCap = 256 << 20;
    ASSERT_GE(base::raiseOpenFileLimit().value_or(0), rlim_t(kConnections + 500))
        << "open-file limit too low";
    struct arenaCase {
        const char* name;
        std::map<std::string, std::string> env;
        bool allAnswered;
    };
    const arenaCase cases[] = {
        {"an arena for each thread", {{"MALLOC_ARENA_MAX", "64"}}, false},
        {"the service's own arena cap", {}, true},
    };
    const std::string statsBodyLine = statsBody(sampleStats()) + "\n";
    for (const arenaCase& c : cases) {
        SCOPED_TRACE(c.name);
        testUpstream upstream;
        // Four I/O threads, the refresh thread and the main one, whatever this machine has.
        statsService service(QSTATS_BINARY, upstream.url(),
                             {.openFiles = std::nullopt, .cpus = 4, .addressSpaceBytes = kCap},
                             c.env);
        auto first = exchange(service.port(), kGetStats);
        ASSERT_TRUE(first && first->status == 200) << service.log();

        std::vector<std::unique_ptr<rawConnection>> clients;
        clients.reserve(kConnections);
        for (int i = 0; i < kConnections; ++i) {
            try {
                clients.push_back(std::make_unique<rawConnection>(service.port(), 20s));
            } catch (const std::runtime_error&) {
                break;  // the service is gone: said below
            }
            if (!clients.back()->send(kGetStats)) break;
        }
        int answered = 0, closed = 0;
        for (auto& client : clients) {
            if (auto r = client->readReply()) {
                EXPECT_EQ(r->status, 200);
                EXPECT_EQ(r->body, statsBodyLine);
                ++answered;
            } else {
                ++closed;
            }
        }
        std::printf("[ figure   ] %s, under %llu MiB: %d of %d answered, %d closed\n", c.name,
                    static_cast<unsigned long long>(kCap >> 20), answered, kConnections, closed);
        ASSERT_TRUE(service.running()) << service.log();
        EXPECT_THAT(service.log(), Not(HasSubstr("terminate")));
        if (c.allAnswered) {
            EXPECT_EQ(answered, kConnections);
        }
        // Serving goes on, for new connections too, once the others have gone.
        clients.clear();
        auto after = exchange(service.port(), kGetStats);
        ASSERT_TRUE(after) << service.log();
        EXPECT_EQ(after->status, 200);
        EXPECT_EQ(upstream.requestCount(), 1u);
        EXPECT_TRUE(service.running()) << service.log();
    }
}

}  // namespace
}  // namespace qstats::testing
