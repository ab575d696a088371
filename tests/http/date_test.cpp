// The value of the "Date" reply header: its form, and the per-thread text's turn each second.
#include "http/date.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace qstats::http {
namespace {

TEST(formatDate, isAnImfFixdateAcrossCalendarEdges) {
    struct instant {
        std::time_t when;
        const char* date;
    };
    const instant cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {1798107955, "Thu, 24 Dec 2026 10:25:55 GMT"},
        {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},  // the year's last second
        {1798761600, "Fri, 01 Jan 2027 00:00:00 GMT"},
        {1835395199, "Mon, 28 Feb 2028 23:59:59 GMT"},
        {1835395200, "Tue, 29 Feb 2028 00:00:00 GMT"},  // a leap day
        {1835481600, "Wed, 01 Mar 2028 00:00:00 GMT"},
        {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},   // divisible by 400: a leap year
        {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},  // divisible by 100 only: none
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},  // past a 32-bit time_t
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const instant& c : cases) {
        SCOPED_TRACE(c.when);
        EXPECT_EQ(formatDate(c.when), c.date);
    }
}

// The clock that a test's dateCache reads: whatever the test set last.
std::time_t fakeSecond = 0;
std::time_t fakeClock() {
    return fakeSecond;
}

// Each reading of the clock gets its own second's text: held within a second, turned at
// the boundary (here a year's), and right again when the clock is stepped back.
TEST(dateCache, turnsWithTheClocksSecond) {
    struct reading {
        std::time_t second;
        const char* date;
    };
    const reading readings[] = {
        {1798761598, "Thu, 31 Dec 2026 23:59:58 GMT"},
        {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
        {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
        {1798761600, "Fri, 01 Jan 2027 00:00:00 GMT"},
        {1798761600, "Fri, 01 Jan 2027 00:00:00 GMT"},
        {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},  // stepped back
        {1835395200, "Tue, 29 Feb 2028 00:00:00 GMT"},  // jumped ahead
    };
    dateCache cache(fakeClock);
    for (const reading& r : readings) {
        SCOPED_TRACE(r.second);
        fakeSecond = r.second;
        EXPECT_EQ(cache.now(), r.date);
    }
}

// A clock whose first reading is the cache's own starting value still gets its text.
TEST(dateCache, formatsTheFirstReadingWhateverItIs) {
    for (std::time_t second : {std::time_t{0}, std::time_t{-1}}) {
        SCOPED_TRACE(second);
        fakeSecond = second;
        dateCache cache(fakeClock);
        EXPECT_EQ(cache.now(), formatDate(second));
    }
}

}  // namespace
}  // namespace qstats::http
