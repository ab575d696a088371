// An address to listen on, given as HOST:PORT or as a host alone, and the opener of its
// listening socket.
#include "http/listen_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errno_text.hpp"
#include "base/number.hpp"
#include "base/quote.hpp"

namespace qstats::http {

namespace {

// Callers pass the whole address as `text`, not the part that failed, so the message quotes what
// was given in full.
base::failure badAddress(std::string_view problem, std::string_view text) {
    return base::fail(std::string(problem) + ": " + base::quoted(text));
}

// `port` is the part to parse; `text` is the whole address and serves only the messages.
base::fallible<std::uint16_t> parsePortNumber(std::string_view port, std::string_view text) {
    if (port.empty()) return badAddress("missing port in address", text);
    // Parsed wider than 16 bits so that 65536 is still seen as out of range here; the cast below
    // would turn it into 0. Port 0 is refused as well.
    auto value = base::parseNumber<unsigned>(port);
    if (!value || *value == 0 || *value > 65535) return badAddress("invalid port in address", text);
    return static_cast<std::uint16_t>(*value);
}

// The host inside "[...]": an IPv6 address, which a zone ("%eth0") may follow.
base::fallible<std::string> bracketedHost(std::string_view inside, std::string_view text) {
    std::string host(inside);
    // inet_pton takes no zone, so only the part before '%' is checked: "fe80::1%eth0" is tested as
    // "fe80::1". Without a '%', find gives npos and substr keeps the whole text.
    std::string bare = host.substr(0, host.find('%'));
    in6_addr ignored;
    if (::inet_pton(AF_INET6, bare.c_str(), &ignored) != 1)
        return badAddress("not an IPv6 address in brackets", text);
    // The zone stays in the result, since getaddrinfo needs it to pick the interface of a
    // link-local address.
    return host;
}

// A host outside brackets: an IPv4 address or a name.
base::fallible<std::string> plainHost(std::string_view host, std::string_view text) {
    // An empty host passes both checks and comes back empty, which resolve takes as the wildcard;
    // ":8080" is therefore a valid address.
    if (host.find(':') != std::string_view::npos)
        return badAddress("too many colons in address (an IPv6 address goes in brackets)", text);
    // The explicit length 7 keeps the characters after the embedded NUL in the set; a plain
    // literal would end at it and lose the brackets.
    if (host.find_first_of(std::string_view(" \t\r\n\0[]", 7)) != std::string_view::npos)
        return badAddress("invalid host in address", text);
    return std::string(host);
}

std::string displayName(const listenAddress& address) {
    return addressName(address.host, std::to_string(address.port));
}

// Owns a descriptor until it is handed on.
struct fdGuard {
    // Negative when there is nothing to close, either because socket() failed or because the
    // descriptor was handed on.
    int fd;
    ~fdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

// Sets a socket option that is on or off; false, with errno set, when that fails.
bool setFlag(int fd, int level, int option, bool on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// The first IPv4 address of `host`, else its first, with port 0. Fails with the resolver's
// text: `lookup HOST: Name or service not known`.
base::fallible<sockaddr_storage> lookupHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0 || !found)
        return base::fail("lookup " + host + ": " +
                          (status != 0 ? ::gai_strerror(status) : "no address"));
    const addrinfo* chosen = found;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
    }
    sockaddr_storage storage{};
    // `chosen` points into the resolver's list, so the address must be copied out before the list
    // is freed.
    std::memcpy(&storage, chosen->ai_addr, chosen->ai_addrlen);
    ::freeaddrinfo(found);
    return storage;
}

// The socket address for `address`: the wildcard, or the host looked up.
base::fallible<sockaddr_storage> resolve(const listenAddress& address, std::string_view prefix) {
    // Zeroed first, so the fields not set below, such as the scope id, are 0.
    sockaddr_storage storage{};
    if (address.host.empty()) {
        auto& any = reinterpret_cast<sockaddr_in6&>(storage);
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        any.sin6_port = htons(address.port);
        return storage;
    }
    auto found = lookupHost(address.host);
    if (!found) return base::fail(std::string(prefix) + found.error().message);
    storage = *found;
    // lookupHost leaves the port 0, and its place depends on the family. It is stored in network
    // byte order.
    if (storage.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(storage).sin_port = htons(address.port);
    else
        reinterpret_cast<sockaddr_in6&>(storage).sin6_port = htons(address.port);
    return storage;
}

}  // namespace

// Splits the text into host and port, then checks the host first: with both wrong, the error is
// about the host. For "[::1]:8080", `close` is 4, the host is the three characters "::1" and the
// port is what follows the colon after the bracket.
base::fallible<listenAddress> parseListenAddress(std::string_view text) {
    listenAddress address;
    std::string_view port;
    base::fallible<std::string> host;
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return badAddress("missing ']' in address", text);
        std::string_view rest = text.substr(close + 1);
        if (!rest.starts_with(':')) return badAddress("missing port in address", text);
        host = bracketedHost(text.substr(1, close - 1), text);
        port = rest.substr(1);
    } else {
        // Splits at the last colon, so an unbracketed "::1:80" gives the host "::1", which
        // plainHost then refuses for its colons.
        std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return badAddress("missing port in address", text);
        host = plainHost(text.substr(0, colon), text);
        port = text.substr(colon + 1);
    }
    if (!host) return host.error();
    address.host = std::move(*host);
    auto number = parsePortNumber(port, text);
    if (!number) return number.error();
    address.port = *number;
    return address;
}

// Turns a host without a port into the numeric address it resolves to, or an empty string for an
// empty host, which listenAt binds as the wildcard. An IPv6 result has no brackets; addressName
// adds them for display.
base::fallible<std::string> lookupListenHost(std::string_view text) {
    if (text.empty()) return std::string();
    constexpr std::string_view kPortInHost = "port in host (the port is a setting of its own)";
    base::fallible<std::string> host;
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return badAddress("missing ']' in address", text);
        std::string_view rest = text.substr(close + 1);
        if (rest.starts_with(':')) return badAddress(kPortInHost, text);
        if (!rest.empty()) return badAddress("invalid host in address", text);
        host = bracketedHost(text.substr(1, close - 1), text);
    } else {
        // Exactly one colon looks like HOST:PORT, as in "localhost:80". Two or more, as in "::1",
        // go on to plainHost, whose message asks for brackets.
        if (std::count(text.begin(), text.end(), ':') == 1) return badAddress(kPortInHost, text);
        host = plainHost(text, text);
    }
    if (!host) return host.error();
    auto found = lookupHost(*host);
    if (!found) return found.error();
    char numeric[NI_MAXHOST];
    const socklen_t length =
        found->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // NI_NUMERICHOST formats the address itself instead of looking its name up.
    int status = ::getnameinfo(reinterpret_cast<const sockaddr*>(&*found), length, numeric,
                               sizeof numeric, nullptr, 0, NI_NUMERICHOST);
    if (status != 0) return base::fail("getnameinfo " + *host + ": " + ::gai_strerror(status));
    return std::string(numeric);
}

// Brackets keep an IPv6 host's colons apart from the port's: "::1" and "80" give "[::1]:80", while
// an empty host gives ":80".
std::string addressName(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos)
        return "[" + std::string(host) + "]:" + std::string(port);
    return std::string(host) + ":" + std::string(port);
}

// Leaves -1 in `other`, so only the new object closes the descriptor.
boundListener::boundListener(boundListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      v6_(other.v6_),
      port_(other.port_),
      name_(std::move(other.name_)) {}

boundListener::~boundListener() {
    if (fd_ >= 0) ::close(fd_);
}

// After this the destructor closes nothing; the caller owns the descriptor and must close it.
int boundListener::release() {
    return std::exchange(fd_, -1);
}

base::fallible<boundListener> listenAt(const listenAddress& address, listenOptions options) {
    // Built from the port asked for, before the system has picked one: for port 0 the default name
    // ends in ":0", while the listener's port is the real one.
    std::string name = options.name.empty() ? displayName(address) : std::string(options.name);
    std::string prefix = "listen tcp " + name + ": ";
    auto resolved = resolve(address, prefix);
    if (!resolved) return resolved.error();
    sockaddr_storage& storage = *resolved;

    fdGuard socket{::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    // Only the wildcard falls back; a named IPv6 host fails with the socket error instead.
    if (socket.fd < 0 && errno == EAFNOSUPPORT && address.host.empty()) {
        // No IPv6 on this system: every local IPv4 address instead.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(address.port);
        // bind and the option checks below go by `storage`, so it must change family along with
        // the socket.
        storage = {};
        std::memcpy(&storage, &any, sizeof any);
        socket.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (socket.fd < 0) return base::fail(prefix + "socket: " + base::errnoText(errno));

    // The chain stops at the first failure, so errno is that option's. Turning IPV6_V6ONLY off
    // lets the IPv6 wildcard accept IPv4 clients too. A joining socket needs SO_REUSEPORT before
    // bind, or a port already in use would refuse it.
    if (!setFlag(socket.fd, SOL_SOCKET, SO_REUSEADDR, true) ||
        (storage.ss_family == AF_INET6 && address.host.empty() &&
         !setFlag(socket.fd, IPPROTO_IPV6, IPV6_V6ONLY, false)) ||
        (options.sharing == portSharing::joins &&
         !setFlag(socket.fd, SOL_SOCKET, SO_REUSEPORT, true)))
        return base::fail(prefix + "setsockopt: " + base::errnoText(errno));
    socklen_t length = storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0)
        return base::fail(prefix + "bind: " + base::errnoText(errno));
    // Set only after bind, unlike for `joins`: the bind itself then fails if another listener
    // holds the port, yet sockets that join later can share it.
    if (options.sharing == portSharing::opens &&
        !setFlag(socket.fd, SOL_SOCKET, SO_REUSEPORT, true))
        return base::fail(prefix + "setsockopt SO_REUSEPORT: " + base::errnoText(errno));
    if (::listen(socket.fd, SOMAXCONN) != 0)
        return base::fail(prefix + "listen: " + base::errnoText(errno));
    // The port that the system picked when asked for port 0.
    sockaddr_storage local{};
    // In and out: the buffer's size going in, the address's size coming back.
    socklen_t localLength = sizeof local;
    if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return base::fail(prefix + "getsockname: " + base::errnoText(errno));
    bool v6 = local.ss_family == AF_INET6;
    std::uint16_t port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                                  : reinterpret_cast<const sockaddr_in&>(local).sin_port);
    // Taking the descriptor out of the guard hands it to the listener; every earlier return leaves
    // it there to be closed.
    return boundListener(std::exchange(socket.fd, -1), v6, port, std::move(name));
}

}  // namespace qstats::http
