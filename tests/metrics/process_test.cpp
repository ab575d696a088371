// The process figures, against what the kernel says of this test process by other means.
#include "metrics/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>

namespace qstats::metrics {
namespace {

// A "Name:   123 kB" line of /proc/self/status, in bytes.
double statusBytes(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(name + ":")) return std::stod(line.substr(name.size() + 1)) * 1024;
    return -1;
}

TEST(processFigures, agreeWithTheKernelsOtherAccounts) {
    processFigures before = readProcessFigures();
    ASSERT_TRUE(before.residentBytes && before.virtualBytes && before.cpuSeconds &&
                before.openFds && before.maxFds);
    EXPECT_NEAR(static_cast<double>(*before.residentBytes), statusBytes("VmRSS"), 4 << 20);
    EXPECT_NEAR(static_cast<double>(*before.virtualBytes), statusBytes("VmSize"), 4 << 20);

    // One more descriptor shows as one more.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    processFigures after = readProcessFigures();
    ::close(fd);
    EXPECT_EQ(*after.openFds, *before.openFds + 1);
    EXPECT_GE(*after.maxFds, *after.openFds);

    // CPU time grows with work: spin for 50 ms of this process's own CPU time (the kernel
    // counts in ticks of 10 ms), however long a busy machine takes to give it that.
    std::clock_t spinFrom = std::clock();
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    volatile unsigned sink = 0;
    while (std::clock() - spinFrom < CLOCKS_PER_SEC / 20 &&
           std::chrono::steady_clock::now() < giveUp)
        sink = sink + 1;
    EXPECT_GT(*readProcessFigures().cpuSeconds, *before.cpuSeconds);
}

TEST(processFigures, theStartTimeIsThisProcesssOwnNotTheFallback) {
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double started = processStartTime(-1);
    // The test binary started moments ago; boot time, a tick count or the fallback would not.
    EXPECT_LE(started, now + 1);
    EXPECT_GT(started, now - 600);
}

}  // namespace
}  // namespace qstats::metrics
