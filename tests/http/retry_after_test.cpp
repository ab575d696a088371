// The "Retry-After" field: delta-seconds, dates against the reply's Date or the arrival, the cap.
#include "http/retry_after.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qstats::http {
namespace {

using namespace std::chrono_literals;

// Checks retryAfterDelay through a table of field values, each paired with the reply's Date and
// the wait expected for it. The arrival time and the cap are constants handed in on every call, so
// one row differs from the next only in its two strings. An empty optional means no wait, and the
// last test moves the cap itself to see where that boundary lies.
constexpr auto kCap = 300s;
// 2026-12-24 10:25:55 UTC, when the reply came by our clock.
constexpr std::chrono::sys_seconds kArrival{1798107955s};

TEST(retryAfterDelay, readsSecondsOrADateAndAsksForNoWaitWhenItCannotTell) {
    struct testCase {
        const char* name;
        std::string value;
        std::string date;  // the reply's Date field
        // No row expects 0s: a delay of zero and a date already reached both come back as nullopt,
        // so a caller only has to ask whether a wait is present.
        std::optional<std::chrono::seconds> wait;
    };
    // In the 90 s row, 10:27:25 less the Date's 10:25:55 gives 90 s. Measured from kArrival, a
    // year later, the same date would be long past and give nullopt, so the row shows which clock
    // was used. The 400 nines fit no integer type, yet must still end at the cap instead of being
    // refused or wrapping round.
    const testCase cases[] = {
        {"seconds", "60", "", 60s},
        {"one second", "1", "", 1s},
        {"leading zeros", "0060", "", 60s},
        {"the cap itself", "300", "", 300s},
        {"past the cap", "301", "", kCap},
        {"a day", "86400", "", kCap},
        {"more digits than any clock holds", std::string(400, '9'), "", kCap},
        {"zero", "0", "", std::nullopt},
        {"zeros", "000", "", std::nullopt},
        // A date is read against the reply's Date: the sender's clock, here a year behind ours.
        {"a date 90 s after the reply's Date", "Wed, 24 Dec 2025 10:27:25 GMT",
         "Wed, 24 Dec 2025 10:25:55 GMT", 90s},
        {"the same with a day name that is not the date's", "Sun, 24 Dec 2025 10:27:25 GMT",
         "Wed, 24 Dec 2025 10:25:55 GMT", std::nullopt},
        {"the Date in another form", "Wed, 24 Dec 2025 10:27:25 GMT", "Wed Dec 24 10:25:55 2025",
         90s},
        {"a date a day after the reply's Date", "Thu, 25 Dec 2025 10:25:55 GMT",
         "Wed, 24 Dec 2025 10:25:55 GMT", kCap},
        {"a date equal to the reply's Date", "Wed, 24 Dec 2025 10:25:55 GMT",
         "Wed, 24 Dec 2025 10:25:55 GMT", std::nullopt},
        {"a date before the reply's Date", "Wed, 24 Dec 2025 10:25:54 GMT",
         "Wed, 24 Dec 2025 10:25:55 GMT", std::nullopt},
        // Without a Date it can read, against the arrival.
        {"a date 2 s after the arrival", "Thu, 24 Dec 2026 10:25:57 GMT", "", 2s},
        {"the same with a Date that is no date", "Thu, 24 Dec 2026 10:25:57 GMT", "yesterday", 2s},
        {"a date in the past", "Sun, 06 Nov 1994 08:49:37 GMT", "", std::nullopt},
        {"the arrival's own second", "Thu, 24 Dec 2026 10:25:55 GMT", "", std::nullopt},
        {"an RFC 850 date", "Thursday, 24-Dec-26 10:26:55 GMT", "", 60s},
        {"an asctime date", "Thu Dec 24 10:26:55 2026", "", 60s},
        // Malformed: no wait, as without the field.
        {"empty", "", "", std::nullopt},
        {"a word", "soon", "", std::nullopt},
        {"negative", "-5", "", std::nullopt},
        {"signed", "+5", "", std::nullopt},
        {"a fraction", "1.5", "", std::nullopt},
        {"an exponent", "1e3", "", std::nullopt},
        {"hexadecimal", "0x3c", "", std::nullopt},
        {"with a unit", "60s", "", std::nullopt},
        {"blank around it", " 60", "", std::nullopt},
        {"two fields joined", "60, 60", "", std::nullopt},
        {"two dates joined", "Thu, 24 Dec 2026 10:26:55 GMT, Thu, 24 Dec 2026 10:26:55 GMT", "",
         std::nullopt},
        {"a date with a zone", "Thu, 24 Dec 2026 10:26:55 +0000", "", std::nullopt},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(retryAfterDelay(c.value, c.date, kArrival, kCap), c.wait);
    }
}

TEST(retryAfterDelay, aCapOfZeroHonoursNothing) {
    // Capping 60 s at 0 s leaves zero, which is reported as nullopt like any other zero wait, not
    // as an optional holding 0s.
    EXPECT_EQ(retryAfterDelay("60", "", kArrival, 0s), std::nullopt);
    // One second is the smallest whole cap that still lets a wait through.
    EXPECT_EQ(retryAfterDelay("60", "", kArrival, 1s), 1s);
}

}  // namespace
}  // namespace qstats::http
