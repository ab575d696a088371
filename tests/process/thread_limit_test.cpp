// The real binary under a task limit (RLIMIT_NPROC, as TasksMax=, a container's pids limit or
// ulimit -u set it) that leaves it fewer threads than it plans: it serves on the I/O threads
// the system gives, or says in its line why it cannot start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/cpu_limit.hpp"
#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/stats_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;

// A user of this test's own, so that no other process counts against its limit: the kernel
// counts the tasks of a user, and applies the limit to no one with root's privileges.
uid_t testUser() {
    return static_cast<uid_t>(2'000'000'000u + static_cast<unsigned>(::getpid()) % 1'000'000u);
}

// Whether a child can become testUser(): root can, where the user namespace maps that id.
bool canRunAsTestUser() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(::setgid(testUser()) == 0 && ::setuid(testUser()) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A copy of the service that the test user may run: the build tree may lie where only root
// can go (a checkout under /root, whose mode is 0700).
class runnableCopy {
public:
    runnableCopy() : binary_(dir_.path() / "quorbex-stats") {
        namespace fs = std::filesystem;
        fs::copy_file(QSTATS_BINARY, binary_);
        const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
        fs::permissions(dir_.path(), everyone);
        fs::permissions(binary_, everyone);
    }
    std::string binary() const { return binary_.string(); }

private:
    tempDir dir_;
    std::filesystem::path binary_;
};

// The threads of the service with one I/O thread, the test user's tasks once it serves: the
// main thread, the refresh thread, the I/O thread, and any a sanitizer starts.
long tasksWithOneIoThread(const std::string& binary, const testUpstream& upstream) {
    statsService one(binary, upstream.url(),
                     {.openFiles = std::nullopt, .cpus = 1, .user = testUser()});
    auto health = exchange(one.port(), "GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(health && health->status == 200) << one.log();
    return threadCount(one.pid()).value_or(-1);
}

TEST(threadLimit, theServiceStartsWithTheIoThreadsItCanMakeOrSaysWhyItCannot) {
    if (::geteuid() != 0 || !canRunAsTestUser())
        GTEST_SKIP() << "needs root, and a user id of its own to run the service as: the task "
                        "limit binds only a user without privileges";
    if (base::affinityCpus().size() < 2) GTEST_SKIP() << "needs two CPUs for two I/O threads";
    const runnableCopy copy;
    testUpstream upstream;
    const long baseline = tasksWithOneIoThread(copy.binary(), upstream);
    ASSERT_GT(baseline, 2);
    std::printf("[ figure   ] %ld tasks with one I/O thread\n", baseline);

    struct limitCase {
        const char* name;
        long tasks;        // the limit
        std::string line;  // what the service says
        bool serves;
    };
    const std::string refused = "pthread_create: Resource temporarily unavailable";
    const limitCase cases[] = {
        {"no room for the refresh thread", baseline - 2, "server error: refresh thread: " + refused,
         false},
        {"no room for an I/O thread", baseline - 1, "server error: I/O thread: " + refused, false},
        {"room for one I/O thread of the two planned", baseline,
         "http: 1 of 2 I/O threads started: " + refused, true},
    };
    for (const limitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const childLimits limits{.openFiles = std::nullopt,
                                 .cpus = 2,
                                 .tasks = static_cast<rlim_t>(c.tasks),
                                 .user = testUser()};
        if (c.serves) {
            statsService service(copy.binary(), upstream.url(), limits);
            auto health = exchange(service.port(), "GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
            ASSERT_TRUE(health) << service.log();
            EXPECT_EQ(health->status, 200);
            EXPECT_THAT(logMessages(service.log()), ::testing::Contains(c.line));
            EXPECT_EQ(threadCount(service.pid()), c.tasks);
            continue;
        }
        tempDir dir;
        serviceProcess service(
            copy.binary(),
            {{"QUORBEX_API_KEY", kServiceKey}, {"QUORBEX_API_URL", upstream.url()}, {"PORT", "0"}},
            dir.path(), limits);
        EXPECT_EQ(service.waitExit(10s), 1) << service.stderrText();
        std::vector<std::string> lines = logMessages(service.stderrText());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.line);
    }
}

}  // namespace
}  // namespace qstats::testing
