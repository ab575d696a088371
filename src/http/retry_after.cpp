// The "Retry-After" field: how long a reply asks its client to wait before the next request.
#include "http/retry_after.hpp"

#include <algorithm>

#include "http/date.hpp"

namespace qstats::http {

namespace {

// delta-seconds: one or more digits. A value past `cap` is the cap, however many digits it has.
std::optional<std::chrono::seconds> deltaSeconds(std::string_view value, std::chrono::seconds cap) {
    if (value.empty()) return std::nullopt;
    std::chrono::seconds::rep n = 0;
    bool past = false;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (past || n > (cap.count() - digit) / 10) {
            past = true;
        } else {
            n = n * 10 + digit;
        }
    }
    return past ? cap : std::chrono::seconds(n);
}

}  // namespace

std::optional<std::chrono::seconds> retryAfterDelay(std::string_view value, std::string_view date,
                                                    std::chrono::sys_seconds arrival,
                                                    std::chrono::seconds cap) {
    if (cap <= std::chrono::seconds(0)) return std::nullopt;
    std::optional<std::chrono::seconds> wait = deltaSeconds(value, cap);
    if (!wait) {
        const std::optional<std::chrono::sys_seconds> until = parseHttpDate(value, arrival);
        if (!until) return std::nullopt;
        const std::chrono::sys_seconds made = parseHttpDate(date, arrival).value_or(arrival);
        wait = *until - made;
    }
    if (*wait <= std::chrono::seconds(0)) return std::nullopt;
    return std::min(*wait, cap);
}

}  // namespace qstats::http
