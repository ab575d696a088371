// The value of the "Date" reply header.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qstats::http {

// A clock of whole seconds since the Unix epoch. A plain function rather than an interface:
// every reply reads it, and a call through a pointer needs no object and no virtual call.
using secondsClock = std::time_t (*)();

// The system's clock, as std::time reads it.
std::time_t systemSeconds();

// The Date text of one thread (an I/O thread keeps one), formatted at most once per second of its
// clock: the text changes once a second and every reply needs it. Any second the clock reads, an
// earlier one included (a clock stepped back), gets its own text. Used by one thread; not
// thread-safe.
class dateCache {
public:
    explicit dateCache(secondsClock clock = systemSeconds) : clock_(clock) {}
    dateCache(const dateCache&) = delete;
    dateCache& operator=(const dateCache&) = delete;

    // The clock's current second as an IMF-fixdate ("Mon, 21 Dec 2026 08:25:55 GMT"); the
    // view stays valid until the next call.
    std::string_view now();

private:
    secondsClock clock_;
    bool formatted_ = false;
    std::time_t formattedAt_ = 0;
    char text_[32] = {};
    std::size_t length_ = 0;
};

// `when` as an IMF-fixdate. Pure; any thread.
std::string formatDate(std::time_t when);

// The moment an HTTP-date names (RFC 9110 5.6.7), in any of its three forms: the IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37
// GMT") and asctime's ("Sun Nov  6 08:49:37 1994"). Nothing when `text` is none of them
// exactly: a name of another case, a field out of range (a 31 April, hour 24), a day name
// that is not that date's, anything before or after. The RFC 850 form's two-digit year is the
// one of that century which is at most 50 years after `reference`, as the RFC asks. Pure;
// any thread.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text,
                                                      std::chrono::sys_seconds reference);

}  // namespace qstats::http
