// The value of the "Date" reply header.
#include "http/date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

namespace qstats::http {
namespace {

TEST(formatDate, isAnImfFixdate) {
    EXPECT_EQ(formatDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(formatDate(1798107955), "Thu, 24 Dec 2026 10:25:55 GMT");
}

// The thread's cached text is the current second's, also once the second has turned.
TEST(currentDate, isTheCurrentSecond) {
    auto expectCurrent = [] {
        const std::time_t before = std::time(nullptr);
        const std::string date(currentDate());
        const std::time_t after = std::time(nullptr);
        EXPECT_TRUE(date == formatDate(before) || date == formatDate(after)) << date;
    };
    expectCurrent();
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    expectCurrent();
}

}  // namespace
}  // namespace qstats::http
