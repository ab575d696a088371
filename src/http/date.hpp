// The value of the "Date" reply header.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace qstats::http {

// The current time as an IMF-fixdate ("Mon, 21 Dec 2026 08:25:55 GMT"). Formatted at
// most once a second per thread; the view stays valid until the calling thread asks again.
std::string_view currentDate();

// `when` as an IMF-fixdate.
std::string formatDate(std::time_t when);

}  // namespace qstats::http
