// The service's settings as the process environment holds them (after the environment file).
#pragma once

#include <string>
#include <string_view>

namespace qstats::front {

// The port the service listens on when PORT is empty or unset.
inline constexpr std::string_view kDefaultPort = "8080";

// The port setting as start-up reads it: PORT's value taken verbatim, or kDefaultPort when
// that is empty. Not checked here: http::resolvePort turns it into a number or an error.
std::string portSetting();

// The variable that names the host the main port listens on.
inline constexpr const char* kListenHostVariable = "QUORBEX_LISTEN_HOST";

// The host setting as start-up reads it: QUORBEX_LISTEN_HOST's value taken verbatim; empty
// (unset too) means every local address. Not checked here: http::lookupListenHost turns it
// into an address or an error.
std::string listenHostSetting();

}  // namespace qstats::front
