// The listening side of the HTTP server: the socket(s), the accept loops, the I/O threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "http/router.hpp"

namespace qstats::http {

// Turns the port setting into a number: a decimal port or a service name that the
// system's service table resolves. Fails with a text naming the address and the cause.
base::fallible<std::uint16_t> resolvePort(std::string_view port);

// Listens on ":<port>" (every local IPv4 and IPv6 address) and serves `router` on one I/O
// thread per CPU, each with its own listening socket (SO_REUSEPORT) and event loop.
// Does not return while serving; returns the error when listening fails or when
// accepting fails for a reason that is not temporary (out of descriptors, say, is
// temporary: it is logged and retried after a growing pause). Call once per process.
base::fallible<void> listenAndServe(std::string_view port, const routeTable& router);

}  // namespace qstats::http
