// The port setting as a number, for the listener and for the liveness probe.
#include "http/port.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/ascii.hpp"
#include "base/number.hpp"

namespace qstats::http {

// Converts an all-digit port directly and hands other colon-free text to getaddrinfo, so a numeric
// port needs no service lookup; serveOn calls it before it opens a socket.
base::fallible<std::uint16_t> resolvePort(std::string_view port) {
    std::string address = ":" + std::string(port);
    if (port.find(':') != std::string_view::npos)
        return base::fail("address " + address + ": too many colons in address");
    // all_of is true for an empty range, so the empty check sends an empty port to the lookup
    // instead of the number parser.
    if (!port.empty() && std::all_of(port.begin(), port.end(), base::isDigit)) {
        // All digits: a number, or one too large for any port.
        const std::optional<unsigned long> value = base::parseNumber<unsigned long>(port);
        // The range check must precede the cast, which would wrap 70000 to 4464. 0 passes, and
        // serveOn then lets the system pick.
        if (!value || *value > 65535) return base::fail("address " + address + ": invalid port");
        return static_cast<std::uint16_t>(*value);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service(port);
    // c_str() ends at the first NUL, so without this test "http\0x" would be looked up as "http".
    if (service.find('\0') != std::string::npos ||
        ::getaddrinfo(nullptr, service.c_str(), &hints, &found) != 0 || !found)
        return base::fail("lookup tcp/" + service + ": unknown port");
    std::uint16_t number = 0;
    if (found->ai_family == AF_INET6)
        number = ntohs(reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_port);
    else
        number = ntohs(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_port);
    ::freeaddrinfo(found);
    return number;
}

}  // namespace qstats::http
