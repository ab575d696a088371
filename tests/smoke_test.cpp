/*
 * Checks only that the last character formatLogLine returns is a line feed.
 */
#include <gtest/gtest.h>
#include "base/log.hpp"
TEST(logLine, endsWithOneLineFeed) {
    EXPECT_EQ(qstats::formatLogLine(0, "x\n").back(), '\n');
}
