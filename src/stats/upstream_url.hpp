// The upstream's URLs: the base URL the service is given, and where a redirect may lead.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qstats::stats {

// The upstream API's base URL unless the service is told otherwise.
inline constexpr std::string_view kDefaultApiUrl = "https://api.quorbex.net";

// Checks that `url` is an absolute https:// URL with a host, usable as the upstream base
// URL (a path prefix is allowed; no query or fragment). Returns the URL without a
// trailing slash, or an error saying what is wrong with it. Any thread.
base::fallible<std::string> parseApiUrl(std::string_view url);

// Whether both are https URLs that lead to the same host (compared without regard to case)
// and port (443 when none is given): where a redirect may take the key. Any thread.
bool sameHttpsOrigin(std::string_view a, std::string_view b);

}  // namespace qstats::stats
