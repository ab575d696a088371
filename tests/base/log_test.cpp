// The log line format.
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qstats::base {
namespace {

// TZ is process-wide state, so the test unsets it at the end.
TEST(logLine, localTimeStampThenMessageThenOneLineFeed) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::time_t when = 1798107955;  // 2026-12-24 10:25:55 UTC
    EXPECT_EQ(formatLogLine(when, "api listening on :8080"),
              "2026/12/24 10:25:55 api listening on :8080\n");
    // A message that brings its own line feed gets no second one.
    EXPECT_EQ(formatLogLine(when, "ends\n"), "2026/12/24 10:25:55 ends\n");
    EXPECT_EQ(formatLogLine(when, ""), "2026/12/24 10:25:55 \n");
    EXPECT_EQ(formatLogLine(0, "x"), "1970/01/01 00:00:00 x\n");

    ::setenv("TZ", "Asia/Tokyo", 1);  // UTC+9, no daylight saving
    ::tzset();
    // The same instant as above, nine hours on: 10:25:55 becomes 19:25:55.
    EXPECT_EQ(formatLogLine(when, "x"), "2026/12/24 19:25:55 x\n");
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace qstats::base
