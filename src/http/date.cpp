// The value of the "Date" reply header.
#include "http/date.hpp"

#include <array>
#include <cstdio>

namespace qstats::http {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

std::size_t formatInto(char (&buf)[32], std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                          utc.tm_hour, utc.tm_min, utc.tm_sec);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Reads one HTTP-date form from the left. Each step consumes what it matched, or fails and
// leaves the reading failed; the form's fields are checked only at the end.
class dateReader {
public:
    explicit dateReader(std::string_view text) : rest_(text) {}

    dateReader& literal(std::string_view expected) {
        if (!rest_.starts_with(expected)) return fail();
        rest_.remove_prefix(expected.size());
        return *this;
    }
    // Exactly `count` decimal digits.
    dateReader& digits(int count, int& value) {
        value = 0;
        if (rest_.size() < static_cast<std::size_t>(count)) return fail();
        for (int i = 0; i < count; ++i) {
            const char c = rest_[i];
            if (c < '0' || c > '9') return fail();
            value = value * 10 + (c - '0');
        }
        rest_.remove_prefix(count);
        return *this;
    }
    // One of `names`, exactly as written there; its index.
    template <class Names>
    dateReader& name(const Names& names, int& index) {
        for (std::size_t i = 0; i < std::size(names); ++i) {
            const std::string_view n = names[i];
            if (rest_.starts_with(n)) {
                index = static_cast<int>(i);
                rest_.remove_prefix(n.size());
                return *this;
            }
        }
        return fail();
    }
    // "HH:MM:SS".
    dateReader& timeOfDay(int& hour, int& minute, int& second) {
        return digits(2, hour).literal(":").digits(2, minute).literal(":").digits(2, second);
    }
    // Everything read, and every step matched.
    bool complete() const { return ok_ && rest_.empty(); }

private:
    dateReader& fail() {
        ok_ = false;
        rest_ = {};
        return *this;
    }
    std::string_view rest_;
    bool ok_ = true;
};

// The fields of a date as read, checked: a real day, a time of day (a leap second's 60
// included, which counts as the next minute's first), and the day name of that date.
std::optional<std::chrono::sys_seconds> checkedDate(int year, int month, int day, int weekday,
                                                    int hour, int minute, int second) {
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(month + 1),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const sys_days days(date);
    if (std::chrono::weekday(days).c_encoding() != static_cast<unsigned>(weekday))
        return std::nullopt;
    return sys_seconds(days) + hours(hour) + minutes(minute) + seconds(second);
}

// The year of that century that is at most 50 years after `reference`'s.
int fullYear(int twoDigits, std::chrono::sys_seconds reference) {
    using namespace std::chrono;
    const int now = static_cast<int>(year_month_day(floor<days>(reference)).year());
    int year = now - now % 100 + twoDigits;
    if (year > now + 50) year -= 100;
    if (year <= now - 50) year += 100;
    return year;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text,
                                                      std::chrono::sys_seconds reference) {
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (text.size() > 3 && text[3] == ',') {
        // Sun, 06 Nov 1994 08:49:37 GMT
        dateReader r(text);
        r.name(kDays, weekday).literal(", ").digits(2, day).literal(" ").name(kMonths, month);
        r.literal(" ").digits(4, year).literal(" ").timeOfDay(hour, minute, second);
        if (!r.literal(" GMT").complete()) return std::nullopt;
    } else if (text.size() > 3 && text[3] == ' ') {
        // Sun Nov  6 08:49:37 1994: the day is two digits, or a blank and one
        dateReader r(text);
        r.name(kDays, weekday).literal(" ").name(kMonths, month).literal(" ");
        if (text.size() > 8 && text[8] == ' ') {
            r.literal(" ").digits(1, day);
        } else {
            r.digits(2, day);
        }
        r.literal(" ").timeOfDay(hour, minute, second).literal(" ").digits(4, year);
        if (!r.complete()) return std::nullopt;
    } else {
        // Sunday, 06-Nov-94 08:49:37 GMT
        dateReader r(text);
        r.name(kLongDays, weekday).literal(", ").digits(2, day).literal("-").name(kMonths, month);
        r.literal("-").digits(2, year).literal(" ").timeOfDay(hour, minute, second);
        if (!r.literal(" GMT").complete()) return std::nullopt;
        year = fullYear(year, reference);
    }
    return checkedDate(year, month, day, weekday, hour, minute, second);
}

std::string formatDate(std::time_t when) {
    char buf[32];
    return std::string(buf, formatInto(buf, when));
}

std::time_t systemSeconds() {
    return std::time(nullptr);
}

std::string_view dateCache::now() {
    std::time_t second = clock_();
    if (!formatted_ || second != formattedAt_) {
        length_ = formatInto(text_, second);
        formattedAt_ = second;
        formatted_ = true;
    }
    return std::string_view(text_, length_);
}

}  // namespace qstats::http
