// The "Retry-After" field: how long a reply asks its client to wait before the next request.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qstats::http {

// How long a reply whose Retry-After field holds `value` asks to wait (RFC 9110 10.2.3), at
// most `cap`. `value` is delta-seconds (a number too large for any clock reads as the cap) or
// an HTTP-date (parseHttpDate), less the moment the reply was made: its Date field `date` when
// that is an HTTP-date, since both then come from the sender's clock, and a skew between its
// clock and ours changes nothing (a cache reads Expires against Date the same way); else
// `arrival`, the wall clock when the reply came. Nothing when the value asks for no wait:
// empty, malformed (blanks around it included: the caller gives the field's value without
// them), zero, or a date not after that moment. Pure; any thread.
std::optional<std::chrono::seconds> retryAfterDelay(std::string_view value, std::string_view date,
                                                    std::chrono::sys_seconds arrival,
                                                    std::chrono::seconds cap);

}  // namespace qstats::http
