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

std::string_view currentDate() {
    // Every reply needs one and the text changes once a second, so each thread keeps the
    // last one it formatted.
    thread_local std::time_t cachedAt = -1;
    thread_local char cached[32];
    thread_local std::size_t cachedLen = 0;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cachedLen = formatInto(cached, now);
        cachedAt = now;
    }
    return std::string_view(cached, cachedLen);
}

}  // namespace qstats::http
