// The port setting as a number, for the listener and for the liveness probe.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace qstats::http {

// Turns the port setting into a number: a decimal port or a service name that the
// system's service table resolves. Fails with a text naming the address and the cause
// ("address :70000: invalid port", "lookup tcp/name: unknown port"). Any thread.
base::fallible<std::uint16_t> resolvePort(std::string_view port);

}  // namespace qstats::http
