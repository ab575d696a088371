// The value of the "Date" reply header: its form, the per-thread text's turn each second, and
// the reading of an HTTP-date that a peer sent.
#include "http/date.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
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

// 2026-12-24 10:25:55 UTC: what the two-digit years of the RFC 850 form are read against.
constexpr std::chrono::sys_seconds kReference{std::chrono::seconds(1798107955)};

TEST(parseHttpDate, readsTheThreeFormsAndRefusesEverythingElse) {
    struct testCase {
        const char* text;
        std::optional<std::time_t> when;
    };
    const testCase cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu Dec 24 10:25:55 2026", 1798107955},
        {"Thu, 31 Dec 2026 23:59:59 GMT", 1798761599},
        {"Tue, 29 Feb 2028 00:00:00 GMT", 1835395200},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        // A leap second is the next minute's first.
        {"Wed, 31 Dec 2008 23:59:60 GMT", 1230768000},
        // RFC 850 years: the latest of that century at most 50 years after the reference.
        {"Thursday, 24-Dec-76 10:25:55 GMT", 3376031155},  // 2076: 50 years on
        {"Saturday, 24-Dec-77 10:25:55 GMT", 251807155},   // 1977, not 2077
        {"Wednesday, 24-Dec-25 10:25:55 GMT", 1766571955},
        // Not quite one of the forms.
        {"", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
        {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
        {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
        {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT, Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
        {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
        {"784111777", std::nullopt},
        // Out of range, or a day name that is not the date's.
        {"Thu, 31 Apr 2026 10:00:00 GMT", std::nullopt},
        {"Sun, 29 Feb 2100 00:00:00 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
        {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Monday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Mon Nov  6 08:49:37 1994", std::nullopt},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parseHttpDate(c.text, kReference);
        ASSERT_EQ(got.has_value(), c.when.has_value());
        if (c.when) {
            EXPECT_EQ(got->time_since_epoch().count(), *c.when);
        }
    }
}

// What the service writes, it reads back: the moments around a year's end, a leap day and the
// last four-digit year.
TEST(parseHttpDate, readsBackWhatFormatDateWrites) {
    for (std::time_t when : {std::time_t{0}, std::time_t{1798761599}, std::time_t{1835395199},
                             std::time_t{951825600}, std::time_t{253402300799}}) {
        SCOPED_TRACE(when);
        auto got = parseHttpDate(formatDate(when), kReference);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->time_since_epoch().count(), when);
    }
}

}  // namespace
}  // namespace qstats::http
