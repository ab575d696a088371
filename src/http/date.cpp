// The value of the "Date" reply header.
#include "http/date.hpp"

#include <cstdio>

namespace qstats::http {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::size_t formatInto(char (&buf)[32], std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                          utc.tm_hour, utc.tm_min, utc.tm_sec);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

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
